// The Python half of the reads where they make their objects in Python
// (platform::kReadBackInPython): small functions, compiled once at import.
#pragma once

#include "py_ref.hpp"
#include "read_back_layout.hpp"

namespace vorel::ext {

// Compiles the functions; throws the fault "Python API call failed" if they cannot be made.
void make_python_readers();

// to_columns' result, made in Python from views of `columns`. NULL passes on what the functions
// raised: an interrupt or a MemoryError while they build the objects is the caller's to handle.
PyObject* columns_to_pycolumns_in_python(DiffColumns columns);

// to_dict's result from to_columns' result; NULL as above.
PyObject* pycolumns_to_pydict(PyObject* columns);

}  // namespace vorel::ext
