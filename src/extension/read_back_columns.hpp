// to_columns' result: the flat columns of a diff as bytes objects, and its texts as lists of str.
#pragma once

#include "py_ref.hpp"
#include "read_back_layout.hpp"

namespace vorel::ext {

// A new dict; throws the fault "Python API call failed" when an object cannot be made.
PyObject* columns_to_pycolumns(const DiffColumns& columns);

}  // namespace vorel::ext
