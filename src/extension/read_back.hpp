// Reading a batch back: from_bytes (a class method) and to_dict, entries of PyGraphDiff's method
// table.
#pragma once

#include "py_ref.hpp"

namespace vorel::ext {

// PyGraphDiff.from_bytes(data): a new instance of `cls` holding the batch that `data` encodes;
// ValueError naming what is wrong and its byte offset for anything else.
PyObject* from_bytes(PyObject* cls, PyObject* data) noexcept;

// PyGraphDiff.to_dict(): the batch as plain dicts and lists, read under a reading borrow.
PyObject* to_dict(PyObject* self, PyObject*) noexcept;

// Makes the function that assembles to_dict's objects; called once, when the module is first
// imported. Throws the fault "Python API call failed" if it cannot be made.
void make_dict_assembler();

}  // namespace vorel::ext
