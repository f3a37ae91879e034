// Reading a batch back: the class method from_bytes, which decodes a byte form into a new
// instance, and to_dict, which shows an instance's batch as plain Python objects.
#include "read_back.hpp"

#include "frame.hpp"
#include "held_buffer.hpp"

#include "bytes_reader.hpp"
#include "diff.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// to_dict in two steps. Native code lays the diff out as a few flat columns (ids as runs of 16
// bytes, numbers as arrays), and a small Python function turns them into the dicts and lists.
// Making a million objects one C call at a time costs about a microsecond each under PyPy's C API
// emulation, where its JIT runs the same loops in Python many times faster; CPython builds them
// about as fast either way. The function runs only builtins on builtin types, so no user code
// runs but what a collection may trigger, which the reading borrow guards against.
// The builtins it uses are bound as its own globals at import, so that a program that later
// rebinds builtins.zip or builtins.range cannot change what to_dict returns.
constexpr char kAssemblerSource[] = R"(
from array import array
from builtins import enumerate, len, range, zip

def split(ids):
    return [ids[at:at + 16] for at in range(0, len(ids), 16)]

def assemble(node_ids, node_bits, sizes, channels, texts, text_ends, deleted_nodes,
             upsert_sources, upsert_lengths, upsert_targets, weights,
             deletion_sources, deletion_lengths, deletion_targets):
    sizes = array("f", sizes).tolist()
    text_ends = array("Q", text_ends).tolist()
    nodes = {}
    text = start = 0
    for index, node in enumerate(split(node_ids)):
        bits = node_bits[index]
        fields = {}
        if bits & 1:
            end = text_ends[text]
            fields["label"] = texts[start:end].decode("utf-8")
            text, start = text + 1, end
        if bits & 2:
            fields["size"] = sizes[index]
        if bits & 4:
            end = text_ends[text]
            fields["url"] = texts[start:end].decode("utf-8")
            text, start = text + 1, end
        if bits & 8:
            fields["red"] = channels[3 * index]
        if bits & 16:
            fields["green"] = channels[3 * index + 1]
        if bits & 32:
            fields["blue"] = channels[3 * index + 2]
        if bits & 64:
            fields["show_label"] = (bits & 128) != 0
        nodes[node] = fields
    targets = split(upsert_targets)
    weights = array("f", weights).tolist()
    edges = {}
    at = 0
    for source, length in zip(split(upsert_sources), array("Q", upsert_lengths).tolist()):
        end = at + length
        edges[source] = {targets[k]: weights[k] for k in range(at, end)}
        at = end
    targets = split(deletion_targets)
    deleted_edges = {}
    at = 0
    for source, length in zip(split(deletion_sources), array("Q", deletion_lengths).tolist()):
        end = at + length
        deleted_edges[source] = targets[at:end]
        at = end
    return {
        "nodes": nodes,
        "deleted_nodes": split(deleted_nodes),
        "edges": edges,
        "deleted_edges": deleted_edges,
    }
)";

// The assembling function, compiled when the module is first imported and kept until the process
// ends, like the class. Borrowed; throws the fault "Python API call failed" if it cannot be made.
PyObject* assembler_cell = nullptr;

PyObject* dict_assembler() {
    if (assembler_cell != nullptr) return assembler_cell;
    const PyRef globals = PyRef::steal(PyDict_New());
    const PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    if (!globals || !builtins ||
        PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0) {
        api_call_failed();
    }
    const PyRef ran =
        PyRef::steal(PyRun_String(kAssemblerSource, Py_file_input, globals.get(), globals.get()));
    PyObject* function = ran ? PyDict_GetItemString(globals.get(), "assemble") : nullptr;
    if (function == nullptr) api_call_failed();
    Py_INCREF(function);
    assembler_cell = function;
    return function;
}

// The columns that `assemble` takes. Counts and indices are 64-bit ('Q' arrays), floats 32-bit
// ('f' arrays), in native byte order.
class Columns {
public:
    explicit Columns(const UuidGraphDiff& diff) {
        const auto& nodes = diff.new_or_updated_nodes();
        node_ids_.reserve(nodes.size() * 16);
        sizes_.reserve(nodes.size());
        for (const auto& [id, update] : nodes) {
            add_id(node_ids_, id);
            std::uint8_t bits = 0;
            if (const auto label = update.label()) {
                bits |= 1;
                add_text(*label);
            }
            const auto size = update.size();
            if (size) bits |= 2;
            sizes_.push_back(size.value_or(0.0f));
            if (const auto url = update.url()) {
                bits |= 4;
                add_text(*url);
            }
            const auto red = update.red();
            const auto green = update.green();
            const auto blue = update.blue();
            bits |= (red ? 8 : 0) | (green ? 16 : 0) | (blue ? 32 : 0);
            channels_ += static_cast<char>(red.value_or(0));
            channels_ += static_cast<char>(green.value_or(0));
            channels_ += static_cast<char>(blue.value_or(0));
            if (const auto show_label = update.show_label()) bits |= *show_label ? 64 | 128 : 64;
            node_bits_ += static_cast<char>(bits);
        }
        for (const NodeId& id : diff.deleted_nodes()) add_id(deleted_nodes_, id);
        for (const auto& [from, targets] : diff.edges().new_or_updated_edges()) {
            add_id(upsert_sources_, from);
            upsert_lengths_.push_back(targets.size());
            targets.for_each([this](const NodeId& to, Weight weight) {
                add_id(upsert_targets_, to);
                weights_.push_back(weight);
            });
        }
        for (const auto& [from, targets] : diff.edges().deleted_edges()) {
            add_id(deletion_sources_, from);
            deletion_lengths_.push_back(targets.size());
            targets.for_each([this](const NodeId& to, NoValue) { add_id(deletion_targets_, to); });
        }
    }

    // The plain-object form, a new reference, or NULL with what the assembling function raised;
    // throws the fault when the interpreter cannot make the columns or the function.
    PyObject* assemble() const {
        PyObject* function = dict_assembler();
        const PyRef arguments[] = {
            column_to_pybytes(node_ids_),
            column_to_pybytes(node_bits_),
            column_to_pybytes(sizes_),
            column_to_pybytes(channels_),
            column_to_pybytes(texts_),
            column_to_pybytes(text_ends_),
            column_to_pybytes(deleted_nodes_),
            column_to_pybytes(upsert_sources_),
            column_to_pybytes(upsert_lengths_),
            column_to_pybytes(upsert_targets_),
            column_to_pybytes(weights_),
            column_to_pybytes(deletion_sources_),
            column_to_pybytes(deletion_lengths_),
            column_to_pybytes(deletion_targets_),
        };
        constexpr std::size_t count = std::size(arguments);
        const PyRef tuple = PyRef::steal(PyTuple_New(count));
        if (!tuple) api_call_failed();
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* item = arguments[i].get();
            Py_INCREF(item);
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
        }
        // NULL passes on what the function raised: an interrupt or a MemoryError while it builds
        // the objects is the caller's to handle, not a fault of the module.
        return PyObject_Call(function, tuple.get(), nullptr);
    }

private:
    static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t));
    static_assert(sizeof(float) == 4);

    static void add_id(std::string& column, const NodeId& id) {
        column.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    }
    void add_text(std::string_view text) {
        texts_ += text;
        text_ends_.push_back(texts_.size());
    }
    static PyRef column_to_pybytes(std::string_view data) {
        PyRef object = PyRef::steal(
            PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
        if (!object) api_call_failed();
        return object;
    }
    template <class T>
    static PyRef column_to_pybytes(const std::vector<T>& data) {
        return column_to_pybytes(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(T)));
    }

    std::string node_ids_;
    std::string node_bits_;
    std::vector<float> sizes_;
    std::string channels_;
    std::string texts_;
    std::vector<std::uint64_t> text_ends_;
    std::string deleted_nodes_;
    std::string upsert_sources_;
    std::vector<std::uint64_t> upsert_lengths_;
    std::string upsert_targets_;
    std::vector<float> weights_;
    std::string deletion_sources_;
    std::vector<std::uint64_t> deletion_lengths_;
    std::string deletion_targets_;
};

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

PyObject* to_dict(PyObject* self, PyObject*) noexcept {
    return guard_entry([&]() -> PyObject* {
        PyGraphDiff* graph = pyobject_to_graph_diff(self);
        if (graph == nullptr) return nullptr;
        // The borrow lasts while Python code runs (the assembler, and whatever a collection
        // triggers), so that nothing can change the diff under the walk.
        const auto borrow = DiffBorrow<Borrow::kRead>::take(graph);
        if (!borrow) return nullptr;
        return Columns(borrow->diff()).assemble();
    });
}

void make_dict_assembler() {
    dict_assembler();
}

}  // namespace vorel::ext
