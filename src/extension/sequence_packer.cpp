// The packers run only builtins on builtin types, bound as their own globals when the module is
// imported, so a program that later rebinds builtins cannot change what they make; no caller
// code runs but what a collection may trigger. Each returns None at the first item it does not
// take, leaving the exact error to the reading that follows.
//
// A packer hands back bytes and arrays. An array is read where its buffer_info() says its
// storage lies, not through a buffer export: PyPy keeps about 30 bytes of every export of its
// own arrays for good, which made every call with a list column leak. Exports of bytes it gives
// back whole.
#include "sequence_packer.hpp"

#include "frame.hpp"

#include <array>
#include <cstdint>

namespace vorel::ext {

namespace {

constexpr char kPackerSource[] = R"(
from array import array
from builtins import OverflowError, UnicodeEncodeError, bytes, float, int, len, range, str, type

def mark_absent(present, count, i):
    # The presence bytes with item i marked absent, made (all present) at the first absent item.
    if present is None:
        present = array("B", [1]) * count
    present[i] = 0
    return present

def ids(items):
    for item in items:
        if type(item) is not bytes or len(item) != 16:
            return None
    return (b"".join(items),)

def numbers(items, may_be_absent):
    count = len(items)
    values = array("d", [0.0]) * count
    present = None
    for i in range(count):
        item = items[i]
        kind = type(item)
        if kind is float:
            values[i] = item
        elif kind is int:
            try:
                values[i] = float(item)
            except OverflowError:
                return None
        elif item is None and may_be_absent:
            present = mark_absent(present, count, i)
        else:
            return None
    return (values, present)

def weights(items):
    return numbers(items, False)

def sizes(items):
    return numbers(items, True)

def channels(items):
    count = len(items)
    values = array("B", [0]) * count
    present = None
    for i in range(count):
        item = items[i]
        if type(item) is int and 0 <= item <= 255:
            values[i] = item
        elif item is None:
            present = mark_absent(present, count, i)
        else:
            return None
    return (values, present)

def flags(items):
    count = len(items)
    values = array("B", [0]) * count
    present = None
    for i in range(count):
        item = items[i]
        if item is True:
            values[i] = 1
        elif item is None:
            present = mark_absent(present, count, i)
        elif item is not False:
            return None
    return (values, present)

def texts(items):
    count = len(items)
    offsets = array("Q", [0]) * (count + 1)
    present = None
    total = 0
    for i in range(count):
        item = items[i]
        if type(item) is str:
            total += len(item)
        elif item is None:
            present = mark_absent(present, count, i)
        else:
            return None
        offsets[i + 1] = total
    given = items if present is None else [item for item in items if item is not None]
    try:
        data = "".join(given).encode("utf-8")
    except UnicodeEncodeError:
        return None
    if len(data) != total:
        # Some text is not ASCII, so its bytes outnumber its characters: count bytes instead.
        total = 0
        for i in range(count):
            item = items[i]
            if item is not None:
                total += len(item.encode("utf-8"))
            offsets[i + 1] = total
    return (data, present, offsets)
)";

// The packer of each kind, in ColumnKind order (none for updates). Borrowed, kept until the
// process ends.
std::array<PyObject*, 7> packers{};

constexpr std::array<const char*, 7> kPackerNames{"ids",   "weights",  nullptr, "texts",
                                                  "sizes", "channels", "flags"};

FlatColumn::Element packed_element(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::kIds:
            return FlatColumn::Element::kId;
        case ColumnKind::kWeights:
        case ColumnKind::kSizes:
            return FlatColumn::Element::kFloat64;
        case ColumnKind::kChannels:
            return FlatColumn::Element::kUInt8;
        case ColumnKind::kFlags:
            return FlatColumn::Element::kBool;
        default:
            return FlatColumn::Element::kText;
    }
}

// Where a packed part lies, and how many items it holds. A bytes object is read through a buffer
// export, which PyPy gives back whole; PyBytes_AS_STRING would make PyPy copy it into a C view
// kept as long as the object (measured: a step of 2 MB in a long run of calls where the export
// left 12 KB). An array is read at the address its buffer_info() gives.
struct Part {
    const std::byte* data = nullptr;
    std::size_t items = 0;
};

std::optional<Part> locate(PyObject* object, std::vector<HeldBuffer>& buffers) {
    if (PyBytes_CheckExact(object)) {
        auto buffer = HeldBuffer::acquire(object, PyBUF_SIMPLE);
        if (!buffer) return std::nullopt;
        const Part part{buffer->bytes().data(), buffer->bytes().size()};
        buffers.push_back(std::move(*buffer));
        return part;
    }
    static InternedStr buffer_info{"buffer_info"};
    const PyRef info = PyRef::steal(PyObject_CallMethodObjArgs(object, buffer_info.get(), nullptr));
    if (!info) return std::nullopt;
    if (!PyTuple_CheckExact(info.get()) || PyTuple_GET_SIZE(info.get()) != 2) api_call_failed();
    void* address = PyLong_AsVoidPtr(PyTuple_GET_ITEM(info.get(), 0));
    const Py_ssize_t items = PyLong_AsSsize_t(PyTuple_GET_ITEM(info.get(), 1));
    if (PyErr_Occurred()) return std::nullopt;
    return Part{static_cast<const std::byte*>(address), static_cast<std::size_t>(items)};
}

}  // namespace

void make_sequence_packers() {
    if (packers[0] != nullptr) return;
    PyObject* globals = run_module_source("vorel_api._packers", kPackerSource);
    for (std::size_t kind = 0; kind < packers.size(); ++kind) {
        if (kPackerNames[kind] == nullptr) continue;
        PyObject* function = PyDict_GetItemString(globals, kPackerNames[kind]);
        if (function == nullptr) api_call_failed();
        Py_INCREF(function);
        packers[kind] = function;
    }
}

std::optional<bool> pack_sequence(PyObject* items, ColumnKind kind, FlatColumn& out, PyRef& parts,
                                  std::vector<HeldBuffer>& buffers) {
    PyObject* packer = packers[static_cast<std::size_t>(kind)];
    if (packer == nullptr) return false;
    PyRef packed = PyRef::steal(PyObject_CallOneArg(packer, items));
    if (!packed) return std::nullopt;
    if (packed.get() == Py_None) return false;
    if (!PyTuple_CheckExact(packed.get())) api_call_failed();
    // (values, present or None, offsets): as many as the kind has.
    std::array<Part, 3> part{};
    std::vector<HeldBuffer> held;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(packed.get()) && i < 3; ++i) {
        PyObject* object = PyTuple_GET_ITEM(packed.get(), i);
        if (object == Py_None) continue;
        auto found = locate(object, held);
        if (!found) return std::nullopt;
        part[static_cast<std::size_t>(i)] = *found;
    }
    out.element = packed_element(kind);
    // The count comes from the packed parts, which must agree with one another: a finalizer run
    // by a collection during the packing may have changed the caller's list.
    const bool texts = out.element == FlatColumn::Element::kText;
    std::size_t count = part[0].items;
    if (kind == ColumnKind::kIds) {
        if (count % 16 != 0) return false;
        count /= 16;
    }
    if (texts) {
        if (part[2].items == 0) return false;
        count = part[2].items - 1;
        const auto* offsets = reinterpret_cast<const std::uint64_t*>(part[2].data);
        if (offsets[count] != part[0].items) return false;
    }
    if (part[1].data != nullptr && part[1].items != count) return false;
    out.length = count;
    out.data = part[0].data;
    out.present = reinterpret_cast<const std::uint8_t*>(part[1].data);
    out.offsets = texts ? reinterpret_cast<const std::uint64_t*>(part[2].data) : nullptr;
    parts = std::move(packed);
    for (auto& buffer : held) buffers.push_back(std::move(buffer));
    return true;
}

}  // namespace vorel::ext
