// Where the interpreters this module builds for (CPython 3.9 to 3.13, PyPy 3.9) differ: each
// difference once, named, with its reason. The rest of the extension asks these and holds no test
// of the interpreter or its version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorel::ext::platform {

// The other files ask the named differences below, not this.
#ifdef PYPY_VERSION
inline constexpr bool kIsPyPy = true;
#else
inline constexpr bool kIsPyPy = false;
#endif

// PyPy's default reduction rebuilds an instance as an empty diff; CPython refuses to pickle it.
inline constexpr bool kClassRefusesReduction = kIsPyPy;

// PyPy lets the class be subclassed, even mixed with a built-in layout; CPython refuses them all.
inline constexpr bool kClassChecksSubclasses = kIsPyPy;

// One pass over a dict's entries beats seven lookups on CPython; PyPy iterates its C view slowly.
inline constexpr bool kScanDictEntries = !kIsPyPy;

// PyPy reads a list's items through its C API emulation slowly; its JIT packs a list of plain
// values into flat arrays several times faster (sequence_packer.hpp). CPython reads items fast.
inline constexpr bool kPackSequences = kIsPyPy;

// The reads make their objects in Python from views of flat columns on PyPy, where each object
// made through the C API costs about a microsecond of emulation (a large bytes is copied twice)
// and its JIT runs the same loops many times faster; CPython makes them fastest in C.
inline constexpr bool kReadBackInPython = kIsPyPy;

// Whether this code runs in a subinterpreter rather than the main interpreter.
inline bool in_subinterpreter() noexcept {
#ifdef PYPY_VERSION
    return false;  // PyPy has no subinterpreters
#else
    return PyInterpreterState_Get() != PyInterpreterState_Main();
#endif
}

// take_raised_exception: the pending exception taken out of the interpreter, a new reference to
// its normalised value, or NULL when none was pending. set_raised_exception: makes `exception` (a
// reference it steals, never NULL) the pending exception again.
// CPython 3.12 deprecated PyErr_Fetch/PyErr_Restore; PyPy 3.9 and older CPythons have only those.
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
inline PyObject* take_raised_exception() noexcept {
    return PyErr_GetRaisedException();
}
inline void set_raised_exception(PyObject* exception) noexcept {
    PyErr_SetRaisedException(exception);
}
#else
inline PyObject* take_raised_exception() noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // A normalised exception carries its traceback; set it there, as raising would have.
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}
inline void set_raised_exception(PyObject* exception) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}
#endif

// Whether a buffer's memory is laid out C-contiguously.
// PyPy declares the view parameter without const; nothing is written through it.
inline bool is_c_contiguous(const Py_buffer& view) noexcept {
    return PyBuffer_IsContiguous(const_cast<Py_buffer*>(&view), 'C') != 0;
}

}  // namespace vorel::ext::platform
