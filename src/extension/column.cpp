// The forms that a column argument of a bulk method may take, and their messages. Accepted, by
// what the column stands for:
//   ids       a buffer of 16-byte ids, as bytes (item size 1, formats 'B', 'b', 'c', '1s':
//             bytes, bytearray, array('B'), numpy uint8 of any shape) or as 16-byte items
//             (formats '16s', '16x': numpy 'S16' and 'V16'); an Arrow column; a list or tuple
//             of bytes.
//   weights   a buffer of float32 ('f') or float64 ('d') in the machine's byte order; an Arrow
//   sizes     column; a list or tuple of numbers (of sizes: or None).
//   channels  a buffer of integers of any width; an Arrow column; a list or tuple of integers
//             or None.
//   flags     a buffer of booleans ('?') or integers; an Arrow column; a list or tuple of
//             booleans or None.
//   texts     an Arrow column; a list or tuple of str or None.
//   updates   a list or tuple of dicts.
// A buffer of any layout is read: a strided one (a column of a 2-D array, Fortran order, a step
// slice) is gathered into C order first; only its format decides. A list or tuple, or an
// instance of a subclass of either, is read by the items it stores: a subclass's __iter__,
// __len__ and __getitem__ are never called. A list is copied into a tuple first, so that Python
// code run while its items are converted (a __float__, a dict key's __eq__) can neither free an
// item in use nor change the length.
#include "column.hpp"

#include "arrow.hpp"
#include "sequence_packer.hpp"

#include <bit>
#include <limits>
#include <string_view>
#include <vector>

namespace vorel::ext {

namespace {

static_assert(std::endian::native == std::endian::little,
              "buffers are read in the machine's byte order, assumed little-endian");

using Element = FlatColumn::Element;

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

// What a column of each kind is expected to be, for the message that refuses another object.
const char* expected_forms(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::kIds:
            return "a buffer of 16-byte ids, an Arrow column or a list or tuple of bytes";
        case ColumnKind::kWeights:
            return "a buffer of float32 or float64, an Arrow column or a list or tuple of numbers";
        case ColumnKind::kUpdates:
            return "a list or tuple of dicts";
        case ColumnKind::kTexts:
            return "an Arrow column of strings or a list or tuple of str or None";
        case ColumnKind::kSizes:
            return "a buffer of float32 or float64, an Arrow column or a list or tuple of numbers "
                   "or None";
        case ColumnKind::kChannels:
            return "a buffer of integers, an Arrow column or a list or tuple of integers or None";
        case ColumnKind::kFlags:
            return "a buffer of booleans or integers, an Arrow column or a list or tuple of bools "
                   "or None";
    }
    return "";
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

// The items of a buffer of any strides, copied in C order (the last index varying fastest).
// Empty, with the interpreter's exception set, if it cannot copy them.
std::optional<std::vector<std::byte>> gather(const Py_buffer& view) {
    std::vector<std::byte> out(static_cast<std::size_t>(view.len));
    if (PyBuffer_ToContiguous(out.data(), const_cast<Py_buffer*>(&view), view.len, 'C') < 0) {
        return std::nullopt;
    }
    return out;
}

// The integer in `item` of a buffer item of `size` bytes, signed or not; an unsigned value
// beyond the int64 range stands as the largest int64, which no attribute accepts either.
std::int64_t load_integer(const std::byte* item, std::size_t size, bool is_signed) {
    switch (size) {
        case 1: {
            std::uint8_t value;
            std::memcpy(&value, item, 1);
            return is_signed ? static_cast<std::int8_t>(value) : value;
        }
        case 2: {
            std::uint16_t value;
            std::memcpy(&value, item, 2);
            return is_signed ? static_cast<std::int16_t>(value) : value;
        }
        case 4: {
            std::uint32_t value;
            std::memcpy(&value, item, 4);
            return is_signed ? static_cast<std::int32_t>(value) : value;
        }
        default: {
            std::uint64_t value;
            std::memcpy(&value, item, 8);
            if (is_signed) return static_cast<std::int64_t>(value);
            return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(value);
        }
    }
}

// Whether `format` is a struct-module integer code, and then whether it is signed.
std::optional<bool> integer_signedness(std::string_view format) {
    if (format.size() != 1) return std::nullopt;
    switch (format.front()) {
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q':
        case 'n':
            return true;
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
        case 'N':
            return false;
        default:
            return std::nullopt;
    }
}

// Adds `note` to `exception` as BaseException.add_note does, where there is no add_note.
void add_note(PyObject* exception, PyObject* note) {
    PyRef notes = PyRef::steal(PyObject_GetAttrString(exception, "__notes__"));
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
        PyErr_Clear();
        notes = PyRef::steal(PyList_New(0));
        if (!notes || PyObject_SetAttrString(exception, "__notes__", notes.get()) < 0) return;
    }
    if (PyList_Check(notes.get())) PyList_Append(notes.get(), note);
}

}  // namespace

std::optional<Column> Column::open(PyObject* value, const char* name, Kind kind) {
    Column column(name, kind);
    if (PyTuple_Check(value) || PyList_Check(value)) {
        if (platform::kPackSequences && (PyTuple_CheckExact(value) || PyList_CheckExact(value))) {
            const auto packed =
                pack_sequence(value, kind, column.flat_, column.packed_, column.buffers_);
            if (!packed) return std::nullopt;
            if (*packed) {
                column.size_ = column.flat_.length;
                return column;
            }
        }
        if (!column.open_sequence(value)) return std::nullopt;
        return column;
    }
    if (kind != Kind::kUpdates && exports_arrow(value)) {
        if (!arrow_to_flat(value, name, kind, column.arrow_owner_, column.flat_)) {
            return std::nullopt;
        }
        column.size_ = column.flat_.length;
        return column;
    }
    if (kind == Kind::kUpdates || kind == Kind::kTexts || !PyObject_CheckBuffer(value)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, not '%.200s'", name,
                     expected_forms(kind), Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    if (!column.open_buffer(value)) return std::nullopt;
    return column;
}

bool Column::open_sequence(PyObject* value) {
    items_ = pylist_or_tuple_to_tuple(value);
    if (!items_) return false;
    size_ = static_cast<std::size_t>(PyTuple_GET_SIZE(items_.get()));
    return true;
}

bool Column::open_buffer(PyObject* value) {
    // Strides and format are asked for so that any layout is read and a foreign format is
    // reported with this module's message rather than refused by the exporter.
    auto buffer = HeldBuffer::acquire(value, PyBUF_RECORDS_RO);
    if (!buffer) return false;
    const Py_buffer& view = buffer->view();
    if (view.suboffsets != nullptr) {
        for (int d = 0; d < view.ndim; ++d) {
            if (view.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_TypeError,
                             "argument '%s': a buffer with indirect dimensions cannot be read",
                             name_);
                return false;
            }
        }
    }
    const auto item_size = static_cast<std::size_t>(view.itemsize);
    const bool order_matters = item_size > 1;
    const auto format = native_format(view, order_matters);
    std::optional<Element> element;
    std::optional<bool> is_signed;  // integers that must be widened
    const char* refusal = nullptr;
    switch (kind_) {
        case Kind::kIds:
            if (format && item_size == 1 &&
                (*format == "B" || *format == "b" || *format == "c" || *format == "1s" ||
                 *format == "s")) {
                element = Element::kId;
            } else if (format && item_size == 16 && (*format == "16s" || *format == "16x")) {
                element = Element::kId;
            } else {
                refusal =
                    "a buffer of ids must hold bytes (item size 1) or 16-byte strings (item "
                    "size 16)";
            }
            break;
        case Kind::kWeights:
        case Kind::kSizes:
            if (format && item_size == 4 && *format == "f") {
                element = Element::kFloat32;
            } else if (format && item_size == 8 && *format == "d") {
                element = Element::kFloat64;
            } else {
                refusal = kind_ == Kind::kWeights ? "a buffer of weights must hold float32 ('f') "
                                                    "or float64 ('d') in native byte order"
                                                  : "a buffer of sizes must hold float32 ('f') "
                                                    "or float64 ('d') in native byte order";
            }
            break;
        case Kind::kChannels:
        case Kind::kFlags:
            if (kind_ == Kind::kFlags && format && item_size == 1 && *format == "?") {
                element = Element::kBool;
            } else if (format && item_size == 1 && *format == "B") {
                element = Element::kUInt8;
            } else if (format && (is_signed = integer_signedness(*format)) &&
                       (item_size == 1 || item_size == 2 || item_size == 4 || item_size == 8)) {
                element = Element::kInt64;
            } else {
                refusal = kind_ == Kind::kChannels
                              ? "a buffer of colour channels must hold integers in native byte "
                                "order"
                              : "a buffer of flags must hold booleans ('?') or integers in "
                                "native byte order";
            }
            break;
        default:
            break;
    }
    if (!element) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': %s, not items of format '%.100s' and size %zd", name_, refusal,
                     format_text(view), view.itemsize);
        return false;
    }
    const std::size_t unit = *element == Element::kId ? 16 : item_size;
    const auto length = static_cast<std::size_t>(view.len);
    // Only ids can fall short: a buffer's length is always a whole number of its items.
    if (length % unit != 0) {
        PyErr_Format(PyExc_ValueError,
                     "argument '%s': a buffer of %zu bytes does not hold a whole number of "
                     "16-byte ids",
                     name_, length);
        return false;
    }
    flat_.element = *element;
    flat_.length = size_ = length / unit;
    if (buffer->is_c_contiguous() && !is_signed) {
        flat_.data = static_cast<const std::byte*>(view.buf);
        buffers_.push_back(std::move(*buffer));
        return true;
    }
    // Gathered, or widened: the copy is the column's own, and the export can go at once.
    auto gathered = gather(view);
    if (!gathered) return false;
    std::vector<std::byte> items = std::move(*gathered);
    if (is_signed) {
        std::vector<std::byte> widened(size_ * sizeof(std::int64_t));
        for (std::size_t i = 0; i < size_; ++i) {
            const std::int64_t number =
                load_integer(items.data() + i * item_size, item_size, *is_signed);
            std::memcpy(widened.data() + i * sizeof number, &number, sizeof number);
        }
        items = std::move(widened);
    }
    flat_.data_storage = std::move(items);
    flat_.data = flat_.data_storage.data();
    return true;
}

bool Column::check() const {
    if (items_ || (kind_ != Kind::kChannels && kind_ != Kind::kFlags)) return true;
    if (flat_.element == Element::kUInt8) return true;
    for (std::size_t index = 0; index < size_; ++index) {
        if (!flat_.is_present(index)) continue;
        const bool valid = kind_ == Kind::kChannels ? flat_channel(index).has_value()
                                                    : flat_flag(index).has_value();
        if (!valid) return false;
    }
    return true;
}

std::optional<std::uint8_t> Column::flat_channel(std::size_t index) const {
    if (flat_.element == Element::kUInt8) return flat_.load<std::uint8_t>(index);
    const auto number = flat_.load<std::int64_t>(index);
    if (number < 0 || number > 255) {
        PyErr_Format(PyExc_OverflowError,
                     "argument '%s', item %zu: out of range integral type conversion attempted",
                     name_, index);
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(number);
}

std::optional<bool> Column::flat_flag(std::size_t index) const {
    const std::int64_t number = flat_.element == Element::kInt64 ? flat_.load<std::int64_t>(index)
                                                                 : flat_.load<std::uint8_t>(index);
    if (number != 0 && number != 1) {
        PyErr_Format(PyExc_ValueError, "argument '%s', item %zu: a flag must be 0 or 1, not %lld",
                     name_, index, static_cast<long long>(number));
        return std::nullopt;
    }
    return number == 1;
}

bool same_length(const Column& first, const Column& other) {
    if (first.size() == other.size()) return true;
    PyErr_Format(PyExc_ValueError, "arguments '%s' and '%s' differ in length: %zu and %zu",
                 first.name(), other.name(), first.size(), other.size());
    return false;
}

void name_item_error(const char* name, std::size_t index, const char* key) {
    FetchedError error = FetchedError::fetch();
    if (!error.value) return;
    const PyRef where = PyRef::steal(
        key != nullptr ? PyUnicode_FromFormat("argument '%s', item %zu, key '%s'", name, index, key)
                       : PyUnicode_FromFormat("argument '%s', item %zu", name, index));
    if (!where) return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.value.get()));
    // These three take their message as their one argument, so they can be made again with
    // the prefix; anything else keeps its own form and gets the words as a note.
    if (type != PyExc_TypeError && type != PyExc_ValueError && type != PyExc_OverflowError) {
        add_note(error.value.get(), where.get());
        PyErr_Clear();  // a failure to add the note leaves the original error standing
        error.restore();
        return;
    }
    const PyRef text = PyRef::steal(PyObject_Str(error.value.get()));
    if (!text) return;
    const PyRef message = PyRef::steal(PyUnicode_FromFormat("%U: %U", where.get(), text.get()));
    if (!message) return;
    const PyRef replacement = PyRef::steal(PyObject_CallOneArg(type, message.get()));
    if (!replacement) return;
    // Setting a cause, even none, would hide the context; only a real one is carried over.
    if (PyObject* cause = PyException_GetCause(error.value.get())) {
        PyException_SetCause(replacement.get(), cause);
    }
    PyErr_SetObject(type, replacement.get());
}

}  // namespace vorel::ext
