// The Python half of the reads where they make their objects in Python
// (platform::kReadBackInPython): two small functions, compiled once at import.
#pragma once

#include "py_ref.hpp"
#include "read_back_layout.hpp"

namespace vorel::ext {

// Compiles the functions; throws the fault "Python API call failed" if they cannot be made.
void make_python_readers();

// A text column as a list of str, None where absent.
PyRef text_column_to_pylist(const TextColumn& column);

// to_dict's result from to_columns' result. NULL passes on what the function raised: an
// interrupt or a MemoryError while it builds the objects is the caller's to handle.
PyObject* pycolumns_to_pydict(PyObject* columns);

}  // namespace vorel::ext
