// Compiles the module's one diff instantiation once, for the extension and the tests to share.
#include "diff.hpp"

namespace vorel {

template class GraphDiff<NodeId, NodeUpdate, Weight>;
template class EdgeDiff<NodeId, Weight>;

}  // namespace vorel
