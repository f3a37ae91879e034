// The forms that a column argument of a bulk method may take, and their messages. Accepted:
//   ids      a C-contiguous buffer of 16-byte ids, as bytes (item size 1, formats 'B', 'b', 'c'
//            and '1s': bytes, bytearray, array('B'), numpy uint8 of any shape) or as 16-byte
//            items (formats '16s' and '16x': numpy 'S16' and 'V16'); or a list or tuple of bytes.
//   weights  a C-contiguous buffer of float32 ('f') or float64 ('d') in the machine's byte
//            order; or a list or tuple of numbers.
//   updates  a list or tuple of dicts.
// A list or tuple, or an instance of a subclass of either, is read by the items it stores: a
// subclass's __iter__, __len__ and __getitem__ are never called. A list is copied into a tuple
// first, so that Python code run while its items are converted (a __float__, a dict key's
// __eq__) can neither free an item in use nor change the length.
#include "bulk.hpp"

#include <bit>
#include <string_view>

namespace vorel::ext {

namespace {

static_assert(std::endian::native == std::endian::little,
              "float buffers are read in the machine's byte order, assumed little-endian");

// The format without its byte-order or size prefix, when that prefix leaves the items as this
// machine reads them. Empty when the prefix asks for another byte order.
std::optional<std::string_view> native_format(const Py_buffer& view, bool order_matters) {
    std::string_view format = view.format != nullptr ? view.format : "B";
    if (!format.empty()) {
        switch (format.front()) {
            case '@':
            case '=':
            case '<':
                format.remove_prefix(1);
                break;
            case '>':
            case '!':
                if (order_matters) return std::nullopt;
                format.remove_prefix(1);
                break;
            default:
                break;
        }
    }
    return format;
}

const char* format_text(const Py_buffer& view) {
    return view.format != nullptr ? view.format : "B";
}

// TypeError "argument '{name}': {expected}, not '{type}'".
void raise_form(const char* name, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, not '%.200s'", name, expected,
                 Py_TYPE(value)->tp_name);
}

// The items that a list or tuple stores, as an exact tuple that nothing else can change, taken
// without running Python code. A subclass is first copied by its base type's own slicing, which
// reads the storage on both interpreters without consulting the subclass. Reading it directly
// would not do on PyPy: PyList_AsTuple goes through a list subclass's __iter__, and the C view
// of a tuple subclass (the size and items that PyTuple_GET_SIZE and PyTuple_GET_ITEM read) is
// filled from its __len__ and __iter__ when PyPy hands the tuple over. CPython takes the same
// path, for one copy more of a subclass's items.
PyRef pylist_or_tuple_to_tuple(PyObject* value) {
    if (PyTuple_CheckExact(value)) return PyRef::borrow(value);
    if (PyList_CheckExact(value)) return PyRef::steal(PyList_AsTuple(value));
    PyTypeObject* base = PyTuple_Check(value) ? &PyTuple_Type : &PyList_Type;
    const PyRef whole = PyRef::steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!whole) return {};
    PyRef copy = PyRef::steal(base->tp_as_mapping->mp_subscript(value, whole.get()));
    if (!copy || PyTuple_CheckExact(copy.get())) return copy;
    return PyRef::steal(PyList_AsTuple(copy.get()));
}

}  // namespace

std::optional<Column> Column::open(PyObject* value, const char* name, Kind kind) {
    if (PyTuple_Check(value) || PyList_Check(value)) {
        PyRef items = pylist_or_tuple_to_tuple(value);
        if (!items) return std::nullopt;
        Column column(name, Layout::kSequence,
                      static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
        column.items_ = std::move(items);
        return column;
    }
    if (kind == Kind::kUpdates) {
        raise_form(name, "a list or tuple of dicts", value);
        return std::nullopt;
    }
    if (exports_arrow(value)) {
        Column column(name, Layout::kFlat, 0);
        const ColumnKind flat_kind = kind == Kind::kIds ? ColumnKind::kIds : ColumnKind::kWeights;
        if (!arrow_to_flat(value, name, flat_kind, column.flat_owner_, column.flat_)) {
            return std::nullopt;
        }
        column.size_ = column.flat_.length;
        return column;
    }
    if (!PyObject_CheckBuffer(value)) {
        raise_form(name,
                   kind == Kind::kIds ? "a buffer of 16-byte ids or a list or tuple of bytes"
                                      : "a buffer of float32 or float64 or a list or tuple of "
                                        "numbers",
                   value);
        return std::nullopt;
    }
    // Strides and format are asked for so that a non-contiguous or foreign buffer is reported
    // with this module's message rather than refused by the exporter.
    auto buffer = HeldBuffer::acquire(value, PyBUF_RECORDS_RO);
    if (!buffer) return std::nullopt;
    const Py_buffer& view = buffer->view();
    const auto item_size = static_cast<std::size_t>(view.itemsize);
    const auto length = static_cast<std::size_t>(view.len);
    Layout layout = Layout::kSequence;
    if (kind == Kind::kIds) {
        const auto format = native_format(view, false);
        if (format && item_size == 1 &&
            (*format == "B" || *format == "b" || *format == "c" || *format == "1s" ||
             *format == "s")) {
            layout = Layout::kIdBytes;
        } else if (format && item_size == 16 && (*format == "16s" || *format == "16x")) {
            layout = Layout::kIdBytes;
        } else {
            PyErr_Format(PyExc_TypeError,
                         "argument '%s': a buffer of ids must hold bytes (item size 1) or 16-byte "
                         "strings (item size 16), not items of format '%.100s' and size %zd",
                         name, format_text(view), view.itemsize);
            return std::nullopt;
        }
    } else {
        const auto format = native_format(view, true);
        if (format && item_size == 4 && *format == "f") {
            layout = Layout::kFloat32;
        } else if (format && item_size == 8 && *format == "d") {
            layout = Layout::kFloat64;
        } else {
            PyErr_Format(PyExc_TypeError,
                         "argument '%s': a buffer of weights must hold float32 ('f') or float64 "
                         "('d') in native byte order, not items of format '%.100s' and size %zd",
                         name, format_text(view), view.itemsize);
            return std::nullopt;
        }
    }
    if (!buffer->is_c_contiguous()) {
        PyErr_Format(PyExc_TypeError, "argument '%s': the buffer is not C-contiguous", name);
        return std::nullopt;
    }
    const std::size_t unit = layout == Layout::kIdBytes ? NodeId{}.bytes.size() : item_size;
    // Only ids can fall short: a buffer's length is always a whole number of its items.
    if (length % unit != 0) {
        PyErr_Format(PyExc_ValueError,
                     "argument '%s': a buffer of %zu bytes does not hold a whole number of "
                     "16-byte ids",
                     name, length);
        return std::nullopt;
    }
    Column column(name, layout, length / unit);
    column.buffer_.emplace(std::move(*buffer));
    return column;
}

bool same_length(const Column& first, const Column& other) {
    if (first.size() == other.size()) return true;
    PyErr_Format(PyExc_ValueError, "arguments '%s' and '%s' differ in length: %zu and %zu",
                 first.name(), other.name(), first.size(), other.size());
    return false;
}

}  // namespace vorel::ext
