// Placeholder until the encoder lands.
#include "bytes.hpp"

namespace vorel {

std::string node_update_to_json(const NodeUpdate&) { return "{}"; }

std::variant<DiffEncoder, EncodeError> DiffEncoder::prepare(const NodeGraphDiff&) {
    return EncodeError{"not implemented"};
}

void DiffEncoder::write_to(std::byte*) const noexcept {}

std::variant<std::vector<std::byte>, EncodeError> graph_diff_to_bytes(const NodeGraphDiff&) {
    return EncodeError{"not implemented"};
}

}  // namespace vorel
