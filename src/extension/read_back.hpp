// Reading a batch back: from_bytes (a class method), to_dict and to_columns, entries of
// PyGraphDiff's method table.
#pragma once

#include "py_ref.hpp"

namespace vorel::ext {

// PyGraphDiff.from_bytes(data): a new instance of `cls` holding the batch that `data` encodes;
// ValueError naming what is wrong and its byte offset for anything else.
PyObject* from_bytes(PyObject* cls, PyObject* data) noexcept;

// PyGraphDiff.to_dict(): the batch as plain dicts and lists, read under a reading borrow.
PyObject* to_dict(PyObject* self, PyObject*) noexcept;

// PyGraphDiff.to_columns(): the batch as flat bytes columns (and lists of its texts), read under
// a reading borrow.
PyObject* to_columns(PyObject* self, PyObject*) noexcept;

// Makes what the reads need from Python where they make their objects there; called once, when
// the module is first imported. Throws the fault "Python API call failed" if it cannot be made.
void make_dict_assembler();

}  // namespace vorel::ext
