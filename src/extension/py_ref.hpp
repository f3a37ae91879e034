// Ownership of Python references, made visible at every call site. In this extension a raw
// `PyObject*` is a borrowed reference; an owned one lives in a `PyRef`, made either by `steal`
// (taking over the new reference that an API call returned) or by `borrow` (adding one).
// `InternedStr` is the one kind of reference that is never released: a str made once and kept
// for the rest of the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vorel::ext {

class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        // Dropping the old reference can run arbitrary code, so the new one is in place first.
        PyObject* old = std::exchange(object_, other.release());
        Py_XDECREF(old);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    // Takes over a new reference (or NULL).
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Adds a reference to a borrowed object (or NULL).
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller, who now owns it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

// A str made from static text on first use and kept until the process ends. Interned, so that
// the interpreter's own copy of the same identifier (a keyword name at a call site, a dict key
// written in source) is usually the very same object and compares by pointer.
class InternedStr {
public:
    constexpr explicit InternedStr(const char* text) noexcept : text_(text) {}
    InternedStr(const InternedStr&) = delete;
    InternedStr& operator=(const InternedStr&) = delete;

    // Borrowed reference; NULL with an exception set if the str cannot be made.
    PyObject* get() noexcept {
        if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
        return object_;
    }
    const char* text() const noexcept { return text_; }

private:
    const char* text_;
    PyObject* object_ = nullptr;
};

// The pending exception taken out of the interpreter as its (normalised) value, owned; empty
// when none was pending. The one place that chooses the error-fetch API: CPython 3.12 deprecated
// the three-part PyErr_Fetch/PyErr_Restore for the single exception object, and PyPy 3.9 and
// older CPythons have only the three-part form.
struct FetchedError {
    PyRef value;

    static FetchedError fetch() noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
        return {PyRef::steal(PyErr_GetRaisedException())};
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
        return {PyRef::steal(value)};
#endif
    }
    // Makes it the pending exception again (nothing is set when it is empty).
    void restore() noexcept {
        if (!value) return;
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
        PyErr_SetRaisedException(value.release());
#else
        PyObject* exception = value.release();
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
        Py_INCREF(type);
        PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
    }
};

}  // namespace vorel::ext
