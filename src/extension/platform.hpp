// Where the interpreters this module builds for (CPython 3.9 to 3.13, PyPy 3.9) differ, each
// difference once and with its reason. The rest of the extension asks these and holds no test of
// the interpreter or its version of its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorel::ext::platform {

#ifdef PYPY_VERSION
inline constexpr bool kIsPyPy = true;
#else
inline constexpr bool kIsPyPy = false;
#endif

// PyPy's default reduction rebuilds an instance through the constructor, silently giving an
// empty diff, where CPython refuses to copy or pickle what it cannot see into.
inline constexpr bool kClassRefusesReduction = kIsPyPy;

// PyPy lets the class be subclassed, even by a class that mixes in a built-in layout, where
// CPython refuses every subclass of a class without Py_TPFLAGS_BASETYPE.
inline constexpr bool kClassChecksSubclasses = kIsPyPy;

// One pass over a small dict's entries beats seven lookups on CPython; PyPy's C view of a dict
// iterates more slowly than it looks up.
inline constexpr bool kScanDictEntries = !kIsPyPy;

// Whether this code runs in a subinterpreter rather than the main interpreter. PyPy has no
// subinterpreters.
inline bool in_subinterpreter() noexcept {
#ifdef PYPY_VERSION
    return false;
#else
    return PyInterpreterState_Get() != PyInterpreterState_Main();
#endif
}

// The two below move the pending exception as one object. CPython 3.12 deprecated the three-part
// PyErr_Fetch/PyErr_Restore for that; PyPy 3.9 and older CPythons have only the three-part form.

// Takes the pending exception out of the interpreter: a new reference to its normalised value,
// or NULL when none was pending.
inline PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
    return PyErr_GetRaisedException();
#else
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
#endif
}

// Makes `exception` (a reference this steals, never NULL) the pending exception again.
inline void set_raised_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// Whether a buffer's memory is laid out C-contiguously. PyPy declares the view parameter
// without const; nothing is written through it.
inline bool is_c_contiguous(const Py_buffer& view) noexcept {
    return PyBuffer_IsContiguous(const_cast<Py_buffer*>(&view), 'C') != 0;
}

}  // namespace vorel::ext::platform
