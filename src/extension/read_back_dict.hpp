// to_dict's result made in C, where the reads make their objects in C
// (platform::kReadBackInPython is false).
#pragma once

#include "py_ref.hpp"
#include "read_back_layout.hpp"

namespace vorel::ext {

// A new dict; throws the fault "Python API call failed" when an object cannot be made.
PyObject* columns_to_pydict(const DiffColumns& columns);

}  // namespace vorel::ext
