// Placeholder until the Arrow reader lands: no column is taken for an Arrow one.
#include "arrow.hpp"

namespace vorel::ext {

bool exports_arrow(PyObject*) {
    return false;
}

bool arrow_to_flat(PyObject*, const char* name, ColumnKind, std::shared_ptr<const void>&,
                   FlatColumn&) {
    PyErr_Format(PyExc_TypeError, "argument '%s': Arrow columns are not read yet", name);
    return false;
}

}  // namespace vorel::ext
