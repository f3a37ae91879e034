// Ownership of Python references, made visible at every call site. In this extension a raw
// `PyObject*` is a borrowed reference; an owned one lives in a `PyRef`, made either by `steal`
// (taking over the new reference that an API call returned) or by `borrow` (adding one).
// `InternedStr` is the one kind of reference that is never released: a str made once and kept
// for the rest of the process.
#pragma once

#include "platform.hpp"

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
// when none was pending.
struct FetchedError {
    PyRef value;

    static FetchedError fetch() noexcept {
        return {PyRef::steal(platform::take_raised_exception())};
    }
    // Makes it the pending exception again (nothing is set when it is empty).
    void restore() noexcept {
        if (value) platform::set_raised_exception(value.release());
    }
};

}  // namespace vorel::ext
