// The frame in which every entry from the interpreter runs: the guard that keeps C++ exceptions
// from crossing into Python (a fault becomes the internal-fault exception, running out of
// native memory ends the process), and, for methods, the receiver check, the borrow of the
// wrapped diff, the conversion of the body's result and the release of the borrow on every
// path.
#pragma once

#include "convert.hpp"
#include "py_ref.hpp"

#include "bytes.hpp"
#include "diff.hpp"
#include "diff_buffer.hpp"

#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorel::ext {

// The instance record of PyGraphDiff. No instance dictionary and no weak-reference list: an
// instance holds no Python objects, so it takes no part in cyclic garbage collection either.
//
// The diff lives in raw storage behind a flag, so that the all-zero record is a valid state of
// its own, "not initialised": PyPy hands out zero-filled instances without calling the
// constructor (object.__new__), and zero bytes are not a valid diff. Only the constructor sets
// the flag, once the diff is built; only deallocation destroys the diff, and only when it is set.
struct PyGraphDiff {
    PyObject ob_base;
    // Per-call changes wait in the diff's short buffer; reads see them applied.
    alignas(BufferedGraphDiff) std::byte diff_storage[sizeof(BufferedGraphDiff)];
    // 0: free; n > 0: n reading borrows; -1: one writing borrow.
    Py_ssize_t borrow;
    bool initialised;

    BufferedGraphDiff& diff() noexcept {
        return *std::launder(reinterpret_cast<BufferedGraphDiff*>(diff_storage));
    }
};

inline constexpr const char* kClassFullName = "builtins.PyGraphDiff";
inline constexpr const char* kNotInitialised =
    "PyGraphDiff instance is not initialised: make instances with PyGraphDiff()";

// The class object, or NULL before the module has made it.
PyTypeObject* graph_diff_class() noexcept;

// Whether instances of `type` are laid out as PyGraphDiff records: the class itself, or a
// subclass (PyPy allows them) that adds nothing to the record. PyPy also lets a subclass mix in
// a built-in layout (class M(PyGraphDiff, int)); such a class is a subtype but its instances are
// ints in memory, which only the size tells apart.
bool has_graph_diff_layout(PyTypeObject* type) noexcept;

// A fault inside native code: something that should not happen and is not one of the errors
// that a caller is told about with a fixed message.
class Fault : public std::exception {
public:
    explicit Fault(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] void out_of_native_memory() noexcept;
[[noreturn]] void abort_at_boundary() noexcept;

// Raises the internal-fault exception with `message` as its argument. If even that fails, the
// interpreter's own exception is left set instead.
void raise_fault(std::string_view message);

// Called whenever an entry returns NULL: makes sure an exception is set, and if it is an
// internal fault raised further down (inside Python code that a conversion ran), reports it and
// throws it on as a Fault of this entry.
void settle_error();

// For a failed interpreter call whose result this module cannot do without: prints the
// interpreter's error and throws the fault "Python API call failed".
[[noreturn]] void api_call_failed();

// Runs `source`, Python code that the module carries, in the namespace of a new module `name`
// kept until the process ends, and returns that namespace (borrowed). Its builtins are bound at
// once. A module's namespace rather than a plain dict: PyPy's JIT reads a module's globals as
// constants, and looks each one up in a plain dict on every use, which makes loops several times
// slower. Throws the fault "Python API call failed" if the interpreter cannot run it.
PyObject* run_module_source(const char* name, const char* source);

inline constexpr std::string_view kFaultWithoutMessage = "native code faulted without a message";

// Runs one entry from the interpreter. `body` returns a new reference, or NULL with an exception
// set. Nothing thrown inside gets out.
template <class Body>
PyObject* guard_entry(Body&& body) noexcept {
    try {
        try {
            PyObject* result = std::forward<Body>(body)();
            if (result == nullptr) settle_error();
            return result;
        } catch (const std::bad_alloc&) {
            out_of_native_memory();
        } catch (const std::exception& fault) {
            raise_fault(fault.what());
        } catch (...) {
            raise_fault(kFaultWithoutMessage);
        }
        return nullptr;
    } catch (const std::bad_alloc&) {
        out_of_native_memory();
    } catch (...) {
        // The fault conversion itself failed; nothing is left that could report it to Python.
        abort_at_boundary();
    }
}

// ---- Methods ----------------------------------------------------------------------------

enum class Borrow { kRead, kWrite };

// "No result": the method returns None.
struct NoResult {};

// Holds one borrow of an instance's diff and a reference to the instance for the duration of
// a call; both are given back when it goes, on every path.
template <Borrow mode>
class DiffBorrow {
public:
    // A reading method sees the tables with every buffered change applied; a writing one gets
    // the diff with its buffer.
    using Diff = std::conditional_t<mode == Borrow::kRead, const UuidGraphDiff, BufferedGraphDiff>;

    // Empty, with RuntimeError set, when a conflicting borrow is active.
    static std::optional<DiffBorrow> take(PyGraphDiff* self) {
        if constexpr (mode == Borrow::kRead) {
            if (self->borrow == -1) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return std::nullopt;
            }
            ++self->borrow;
        } else {
            if (self->borrow != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                return std::nullopt;
            }
            self->borrow = -1;
        }
        return DiffBorrow(self);
    }

    DiffBorrow(DiffBorrow&& other) noexcept
        : self_(std::exchange(other.self_, nullptr)), owner_(std::move(other.owner_)) {}
    DiffBorrow(const DiffBorrow&) = delete;
    DiffBorrow& operator=(const DiffBorrow&) = delete;
    DiffBorrow& operator=(DiffBorrow&&) = delete;
    ~DiffBorrow() {
        if (self_ == nullptr) return;
        if constexpr (mode == Borrow::kRead) {
            --self_->borrow;
        } else {
            self_->borrow = 0;
        }
        // `owner_` goes after this; if it held the last reference the instance is freed then.
    }

    // Applying the buffer can allocate, hence not noexcept.
    Diff& diff() const {
        if constexpr (mode == Borrow::kRead) {
            return self_->diff().view();
        } else {
            return self_->diff();
        }
    }

private:
    explicit DiffBorrow(PyGraphDiff* self) noexcept
        : self_(self), owner_(PyRef::borrow(reinterpret_cast<PyObject*>(self))) {}

    PyGraphDiff* self_;
    PyRef owner_;
};

// The receiver as a PyGraphDiff with its diff in place, or NULL with TypeError set when it is of
// another class or layout, or was never initialised.
PyGraphDiff* pyobject_to_graph_diff(PyObject* receiver);

// Result conversions; each returns a new reference, or throws the fault "Python API call
// failed" when the interpreter cannot make the object.
PyObject* result_to_python(NoResult);
PyObject* result_to_python(std::size_t count);
// Writes the encoding straight into a new bytes object of its exact length.
PyObject* result_to_python(const DiffBytes& encoded);
// A result the body made itself.
inline PyObject* result_to_python(PyRef&& object) noexcept {
    return object.release();
}

// The call frame of a method after its arguments are matched: receiver check, borrow, body,
// conversion of the result, release. `body` takes the borrowed diff and returns an optional
// result; an empty one means that an exception is set (the method's error value).
template <Borrow mode, class Body>
PyObject* call_method(PyObject* receiver, Body&& body) {
    PyGraphDiff* self = pyobject_to_graph_diff(receiver);
    if (self == nullptr) return nullptr;
    auto borrow = DiffBorrow<mode>::take(self);
    if (!borrow) return nullptr;
    auto result = std::forward<Body>(body)(borrow->diff());
    if (!result) return nullptr;
    return result_to_python(std::move(*result));
}

}  // namespace vorel::ext
