// Reading a batch back: the class method from_bytes, which decodes a byte form into a new
// instance, and to_dict and to_columns, which show an instance's batch as Python objects.
#include "read_back.hpp"

#include "frame.hpp"
#include "held_buffer.hpp"
#include "platform.hpp"
#include "read_back_columns.hpp"
#include "read_back_dict.hpp"
#include "read_back_layout.hpp"
#include "read_back_python.hpp"

#include "bytes_reader.hpp"
#include "diff.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace vorel::ext {

namespace {

// The bytes of `data`, held until the result goes; empty with the interpreter's exception set
// (TypeError for an object without the buffer protocol, BufferError for one that is not
// contiguous).
std::optional<HeldBuffer> acquire_contiguous(PyObject* data) {
    // Asked with strides, so that contiguity can be checked here: PyPy hands out a strided
    // memoryview's memory as if it were contiguous when asked for a simple buffer, which would
    // read the wrong bytes. Such a buffer is refused as CPython refuses it.
    auto buffer = HeldBuffer::acquire(data, PyBUF_STRIDES);
    if (buffer && !buffer->is_c_contiguous()) {
        PyErr_SetString(PyExc_BufferError, "memoryview: underlying buffer is not C-contiguous");
        return std::nullopt;
    }
    return buffer;
}

}  // namespace

// The class method: decodes first, with no Python object in play, then makes the instance
// through the class's own constructor (so a subclass, where the interpreter allows one, gets an
// instance of itself) and moves the decoded diff in under the writing borrow.
PyObject* from_bytes(PyObject* cls, PyObject* data) noexcept {
    return guard_entry([&]() -> PyObject* {
        std::optional<UuidGraphDiff> decoded;
        {
            const auto buffer = acquire_contiguous(data);
            if (!buffer) return nullptr;
            auto result = graph_diff_from_bytes(buffer->bytes());
            if (auto* error = std::get_if<DecodeError>(&result)) {
                const PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(
                    error->message.data(), static_cast<Py_ssize_t>(error->message.size()),
                    "replace"));
                if (message) PyErr_SetObject(PyExc_ValueError, message.get());
                return nullptr;
            }
            decoded.emplace(std::move(std::get<UuidGraphDiff>(result)));
        }
        PyRef instance = PyRef::steal(PyObject_CallNoArgs(cls));
        if (!instance) return nullptr;
        const PyRef filled = PyRef::steal(
            call_method<Borrow::kWrite>(instance.get(), [&decoded](BufferedGraphDiff& diff) {
                // Whatever a subclass's __init__ may have added goes too.
                diff.replace(std::move(*decoded));
                return std::optional(NoResult{});
            }));
        if (!filled) return nullptr;
        return instance.release();
    });
}

namespace {

// Both reads hold the reading borrow while Python code may run (the functions of
// read_back_python.cpp, and whatever a collection triggers), so that nothing can change the diff
// under them.
template <class Read>
PyObject* read_columns(PyObject* self, Read read) {
    return guard_entry([&]() -> PyObject* {
        PyGraphDiff* graph = pyobject_to_graph_diff(self);
        if (graph == nullptr) return nullptr;
        const auto borrow = DiffBorrow<Borrow::kRead>::take(graph);
        if (!borrow) return nullptr;
        return read(diff_to_columns(borrow->diff()));
    });
}

}  // namespace

PyObject* to_columns(PyObject* self, PyObject*) noexcept {
    return read_columns(self, [](DiffColumns columns) -> PyObject* {
        if constexpr (platform::kReadBackInPython) {
            return columns_to_pycolumns_in_python(std::move(columns));
        } else {
            return columns_to_pycolumns(columns);
        }
    });
}

PyObject* to_dict(PyObject* self, PyObject*) noexcept {
    return read_columns(self, [](DiffColumns columns) -> PyObject* {
        if constexpr (platform::kReadBackInPython) {
            const PyRef pycolumns =
                PyRef::steal(columns_to_pycolumns_in_python(std::move(columns)));
            if (!pycolumns) return nullptr;
            return pycolumns_to_pydict(pycolumns.get());
        } else {
            return columns_to_pydict(columns);
        }
    });
}

void make_dict_assembler() {
    if constexpr (platform::kReadBackInPython) make_python_readers();
}

}  // namespace vorel::ext
