// The module vorel_api: its entry point, the class PyGraphDiff (constructor, deallocation,
// method table) and the method bodies. Each method body is one call of the diff; everything
// around it (argument matching, conversions, receiver, borrow, faults) lives in the files
// beside this one.
#include "args.hpp"
#include "bulk.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "py_ref.hpp"

#include "bytes.hpp"
#include "bytes_reader.hpp"
#include "diff.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorel::ext {

namespace {

// Process-wide cells, each filled at most once and never emptied: the module and the class
// live until the process ends.
PyObject* module_cell = nullptr;
PyObject* class_cell = nullptr;

// ---- Argument descriptions ----
// The parameter names, interned on first use (hence not constants).

InternedStr id_str{"id"};
InternedStr update_str{"update"};
InternedStr from_str{"from"};
InternedStr to_str{"to"};
InternedStr weight_str{"weight"};

constexpr std::array<InternedStr*, 2> kAddNodeParameters{&id_str, &update_str};
constexpr std::array<InternedStr*, 1> kDeleteNodeParameters{&id_str};
constexpr std::array<InternedStr*, 3> kAddEdgeParameters{&from_str, &to_str, &weight_str};
constexpr std::array<InternedStr*, 2> kDeleteEdgeParameters{&from_str, &to_str};

constexpr MethodDescription kAddNode{"PyGraphDiff", "add_node", kAddNodeParameters, 2};
constexpr MethodDescription kDeleteNode{"PyGraphDiff", "delete_node", kDeleteNodeParameters, 1};
constexpr MethodDescription kAddEdge{"PyGraphDiff", "add_edge", kAddEdgeParameters, 3};
constexpr MethodDescription kDeleteEdge{"PyGraphDiff", "delete_edge", kDeleteEdgeParameters, 2};

// ---- Methods ----

PyObject* num_nodes(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kRead>(
            self, [](const UuidGraphDiff& diff) { return std::optional(diff.num_nodes()); });
    });
}

PyObject* num_edges(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kRead>(
            self, [](const UuidGraphDiff& diff) { return std::optional(diff.num_edges()); });
    });
}

PyObject* clear(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kWrite>(self, [](PendingGraphDiff& diff) {
            diff.clear();
            return std::optional(NoResult{});
        });
    });
}

// The measured byte form, or nothing with the exception set: nothing of the encoder's error
// reaches Python.
std::optional<DiffBytes> encode(const UuidGraphDiff& diff) {
    auto prepared = graph_diff_to_bytes(diff);
    if (auto* encoded = std::get_if<DiffBytes>(&prepared)) return std::move(*encoded);
    PyErr_SetString(PyExc_Exception, "Failed to serialize graph diff.");
    return std::nullopt;
}

PyObject* to_bytes(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kRead>(self,
                                          [](const UuidGraphDiff& diff) { return encode(diff); });
    });
}

// Encoding and emptying under one writing borrow: between a to_bytes() and a clear() another
// thread may add changes, which the clear() then drops unsent. The diff is emptied only once the
// bytes object exists, so any failure leaves it as it was.
PyObject* to_bytes_and_clear(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kWrite>(
            self, [](PendingGraphDiff& diff) -> std::optional<PyRef> {
                const auto encoded = encode(diff.settled());
                if (!encoded) return std::nullopt;
                PyRef bytes = PyRef::steal(result_to_python(*encoded));
                diff.clear();
                return bytes;
            });
    });
}

#ifdef PYPY_VERSION
// CPython refuses to copy or pickle an instance, as it cannot see the diff inside. PyPy's
// default reduction rebuilds the instance through the constructor instead, which silently gives
// an empty diff; these two refuse with CPython's texts (its short name for the protocols below 2).
PyObject* reduce_ex(PyObject*, PyObject* protocol) noexcept {
    return guard_entry([&]() -> PyObject* {
        const long number = PyLong_AsLong(protocol);
        if (number == -1 && PyErr_Occurred() != nullptr) return nullptr;
        PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object",
                     number < 2 ? "PyGraphDiff" : kClassFullName);
        return nullptr;
    });
}

PyObject* reduce(PyObject*, PyObject*) noexcept {
    return guard_entry([]() -> PyObject* {
        PyErr_SetString(PyExc_TypeError, "cannot pickle 'PyGraphDiff' object");
        return nullptr;
    });
}

// CPython refuses every subclass. PyPy lets the class be subclassed, which is harmless while the
// subclass keeps the record as it is, but it also accepts class M(PyGraphDiff, int), whose
// instances are made by int and laid out as ints; those refuse every method, and the class
// statement itself is refused here, with the text CPython gives for it.
PyObject* init_subclass(PyObject* cls, PyObject* args, PyObject* kwargs) noexcept {
    return guard_entry([&]() -> PyObject* {
        if (!has_graph_diff_layout(reinterpret_cast<PyTypeObject*>(cls))) {
            PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type",
                         kClassFullName);
            return nullptr;
        }
        // super(PyGraphDiff, cls).__init_subclass__(*args, **kwargs), for the classes after
        // this one in the subclass's order.
        PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return nullptr;
        PyRef super = PyRef::steal(PyObject_GetAttrString(builtins.get(), "super"));
        if (!super) return nullptr;
        PyRef parent = PyRef::steal(PyObject_CallFunctionObjArgs(
            super.get(), reinterpret_cast<PyObject*>(graph_diff_class()), cls, nullptr));
        if (!parent) return nullptr;
        PyRef next = PyRef::steal(PyObject_GetAttrString(parent.get(), "__init_subclass__"));
        if (!next) return nullptr;
        return PyObject_Call(next.get(), args, kwargs);
    });
}
#endif

// The four methods below convert their arguments under the writing borrow, so Python code that
// a conversion runs (__float__, __index__, a dict key's __eq__) cannot reach the same diff.
// `body` gets the diff and the matched argument values; it returns NoResult, or nothing with an
// exception set.
template <std::size_t parameter_count, class Body>
PyObject* method_with_arguments(const MethodDescription& method, PyObject* self,
                                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                Body body) noexcept {
    return guard_entry([&]() -> PyObject* {
        std::array<PyObject*, parameter_count> values{};
        if (!parse_arguments(method, args, nargs, kwnames, values)) return nullptr;
        return call_method<Borrow::kWrite>(
            self, [&](PendingGraphDiff& diff) { return body(diff, values); });
    });
}

PyObject* add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    return method_with_arguments<2>(
        kAddNode, self, args, nargs, kwnames,
        [](PendingGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            const auto id = argument("id", pybytes_to_uuid(values[0]));
            if (!id) return std::nullopt;
            auto update = argument("update", pydict_to_node_update(values[1]));
            if (!update) return std::nullopt;
            diff.add_or_update_node(*id, std::move(*update));
            return NoResult{};
        });
}

PyObject* delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return method_with_arguments<1>(
        kDeleteNode, self, args, nargs, kwnames,
        [](PendingGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            const auto id = argument("id", pybytes_to_uuid(values[0]));
            if (!id) return std::nullopt;
            diff.delete_node(*id);
            return NoResult{};
        });
}

PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    return method_with_arguments<3>(
        kAddEdge, self, args, nargs, kwnames,
        [](PendingGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            const auto from = argument("from", pybytes_to_uuid(values[0]));
            if (!from) return std::nullopt;
            const auto to = argument("to", pybytes_to_uuid(values[1]));
            if (!to) return std::nullopt;
            const auto weight = argument("weight", pyobject_to_float32(values[2]));
            if (!weight) return std::nullopt;
            // An endpoint marked for deletion refuses the edge; the caller is not told, so the
            // refusal can wait until the logged edge is applied.
            diff.add_edge(*from, *to, *weight);
            return NoResult{};
        });
}

PyObject* delete_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return method_with_arguments<2>(
        kDeleteEdge, self, args, nargs, kwnames,
        [](PendingGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            const auto from = argument("from", pybytes_to_uuid(values[0]));
            if (!from) return std::nullopt;
            const auto to = argument("to", pybytes_to_uuid(values[1]));
            if (!to) return std::nullopt;
            diff.delete_edge(*from, *to);
            return NoResult{};
        });
}

// ---- Bulk methods ----
// A whole column of ids, weights or updates per argument (see bulk.hpp for the forms). Each
// checks the form of every column in parameter order, then their lengths, then converts every
// item column by column; the diff changes only after all of that has succeeded (buffers, whose
// items cannot fail, go in chunks), in batched operations equal to the single method applied to
// each index in order.

InternedStr ids_str{"ids"};
InternedStr updates_str{"updates"};
InternedStr sources_str{"sources"};
InternedStr targets_str{"targets"};
InternedStr weights_str{"weights"};

constexpr std::array<InternedStr*, 2> kAddNodesParameters{&ids_str, &updates_str};
constexpr std::array<InternedStr*, 1> kDeleteNodesParameters{&ids_str};
constexpr std::array<InternedStr*, 3> kAddEdgesParameters{&sources_str, &targets_str, &weights_str};
constexpr std::array<InternedStr*, 2> kDeleteEdgesParameters{&sources_str, &targets_str};

constexpr MethodDescription kAddNodes{"PyGraphDiff", "add_nodes", kAddNodesParameters, 2};
constexpr MethodDescription kDeleteNodes{"PyGraphDiff", "delete_nodes", kDeleteNodesParameters, 1};
constexpr MethodDescription kAddEdges{"PyGraphDiff", "add_edges", kAddEdgesParameters, 3};
constexpr MethodDescription kDeleteEdges{"PyGraphDiff", "delete_edges", kDeleteEdgesParameters, 2};

using Kind = Column::Kind;

PyObject* add_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    return method_with_arguments<2>(
        kAddNodes, self, args, nargs, kwnames,
        [](PendingGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            const auto ids = Column::open(values[0], "ids", Kind::kIds);
            if (!ids) return std::nullopt;
            const auto updates = Column::open(values[1], "updates", Kind::kUpdates);
            if (!updates || !same_length(*ids, *updates)) return std::nullopt;
            using Entry = NodeUpsert<NodeId, NodeUpdate>;
            const bool done = convert_and_apply<Entry>(
                ids->size(), false,
                [&](std::size_t first, std::span<Entry> chunk) {
                    return ids->read_ids(first, chunk.size(),
                                         [&](std::size_t i, const NodeId& id) {
                                             chunk[i - first].id = id;
                                         }) &&
                           updates->read_updates(first, chunk.size(),
                                                 [&](std::size_t i, NodeUpdate&& update) {
                                                     chunk[i - first].update = std::move(update);
                                                 });
                },
                [&](std::span<Entry> chunk) { diff.settled().add_or_update_nodes(chunk); });
            if (!done) return std::nullopt;
            return NoResult{};
        });
}

PyObject* delete_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return method_with_arguments<1>(
        kDeleteNodes, self, args, nargs, kwnames,
        [](PendingGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            const auto ids = Column::open(values[0], "ids", Kind::kIds);
            if (!ids) return std::nullopt;
            const bool done = convert_and_apply<NodeId>(
                ids->size(), ids->is_buffer(),
                [&](std::size_t first, std::span<NodeId> chunk) {
                    return ids->read_ids(first, chunk.size(), [&](std::size_t i, const NodeId& id) {
                        chunk[i - first] = id;
                    });
                },
                [&](std::span<NodeId> chunk) { diff.settled().delete_nodes(chunk); });
            if (!done) return std::nullopt;
            return NoResult{};
        });
}

PyObject* add_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    return method_with_arguments<3>(
        kAddEdges, self, args, nargs, kwnames,
        [](PendingGraphDiff& diff, const auto& values) -> std::optional<std::size_t> {
            const auto sources = Column::open(values[0], "sources", Kind::kIds);
            if (!sources) return std::nullopt;
            const auto targets = Column::open(values[1], "targets", Kind::kIds);
            if (!targets) return std::nullopt;
            const auto weights = Column::open(values[2], "weights", Kind::kWeights);
            if (!weights || !same_length(*sources, *targets) || !same_length(*sources, *weights)) {
                return std::nullopt;
            }
            using Entry = EdgeUpsert<NodeId, Weight>;
            // The single method keeps its refusals to itself; here they are counted.
            std::size_t refused = 0;
            const bool done = convert_and_apply<Entry>(
                sources->size(),
                sources->is_buffer() && targets->is_buffer() && weights->is_buffer(),
                [&](std::size_t first, std::span<Entry> chunk) {
                    const auto at = [&](std::size_t i) -> Entry& { return chunk[i - first]; };
                    return sources->read_ids(
                               first, chunk.size(),
                               [&](std::size_t i, const NodeId& id) { at(i).from = id; }) &&
                           targets->read_ids(
                               first, chunk.size(),
                               [&](std::size_t i, const NodeId& id) { at(i).to = id; }) &&
                           weights->read_weights(
                               first, chunk.size(),
                               [&](std::size_t i, Weight weight) { at(i).weight = weight; });
                },
                [&](std::span<Entry> chunk) { refused += diff.settled().add_edges(chunk); });
            if (!done) return std::nullopt;
            return refused;
        });
}

PyObject* delete_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return method_with_arguments<2>(
        kDeleteEdges, self, args, nargs, kwnames,
        [](PendingGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            const auto sources = Column::open(values[0], "sources", Kind::kIds);
            if (!sources) return std::nullopt;
            const auto targets = Column::open(values[1], "targets", Kind::kIds);
            if (!targets || !same_length(*sources, *targets)) return std::nullopt;
            using Entry = EdgeKey<NodeId>;
            const bool done = convert_and_apply<Entry>(
                sources->size(), sources->is_buffer() && targets->is_buffer(),
                [&](std::size_t first, std::span<Entry> chunk) {
                    const auto at = [&](std::size_t i) -> Entry& { return chunk[i - first]; };
                    return sources->read_ids(
                               first, chunk.size(),
                               [&](std::size_t i, const NodeId& id) { at(i).from = id; }) &&
                           targets->read_ids(
                               first, chunk.size(),
                               [&](std::size_t i, const NodeId& id) { at(i).to = id; });
                },
                [&](std::span<Entry> chunk) { diff.settled().delete_edges(chunk); });
            if (!done) return std::nullopt;
            return NoResult{};
        });
}

// ---- Reading a batch back: from_bytes and to_dict ----

// A buffer held for the duration of a call and released on every path.
class HeldBuffer {
public:
    HeldBuffer() noexcept = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False with the interpreter's exception set (TypeError for an object without the buffer
    // protocol, BufferError for one that is not contiguous).
    bool acquire(PyObject* object) {
        // Asked with strides, so that contiguity can be checked here: PyPy hands out a strided
        // memoryview's memory as if it were contiguous when asked for a simple buffer, which
        // would read the wrong bytes. Such a buffer is refused as CPython refuses it.
        held_ = PyObject_GetBuffer(object, &view_, PyBUF_STRIDES) == 0;
        if (held_ && !PyBuffer_IsContiguous(&view_, 'C')) {
            PyErr_SetString(PyExc_BufferError, "memoryview: underlying buffer is not C-contiguous");
            return false;
        }
        return held_;
    }
    std::span<const std::byte> bytes() const noexcept {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The class method: decodes first, with no Python object in play, then makes the instance
// through the class's own constructor (so a subclass, where the interpreter allows one, gets an
// instance of itself) and moves the decoded diff in under the writing borrow.
PyObject* from_bytes(PyObject* cls, PyObject* data) noexcept {
    return guard_entry([&]() -> PyObject* {
        std::optional<UuidGraphDiff> decoded;
        {
            HeldBuffer buffer;
            if (!buffer.acquire(data)) return nullptr;
            auto result = graph_diff_from_bytes(buffer.bytes());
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
            call_method<Borrow::kWrite>(instance.get(), [&decoded](PendingGraphDiff& diff) {
                diff.clear();  // drops whatever a subclass's __init__ may have logged
                diff.settled() = std::move(*decoded);
                return std::optional(NoResult{});
            }));
        if (!filled) return nullptr;
        return instance.release();
    });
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
            bytes(node_ids_),
            bytes(node_bits_),
            bytes(sizes_),
            bytes(channels_),
            bytes(texts_),
            bytes(text_ends_),
            bytes(deleted_nodes_),
            bytes(upsert_sources_),
            bytes(upsert_lengths_),
            bytes(upsert_targets_),
            bytes(weights_),
            bytes(deletion_sources_),
            bytes(deletion_lengths_),
            bytes(deletion_targets_),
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
    static PyRef bytes(std::string_view data) {
        PyRef object = PyRef::steal(
            PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
        if (!object) api_call_failed();
        return object;
    }
    template <class T>
    static PyRef bytes(const std::vector<T>& data) {
        return bytes(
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

// ---- end of from_bytes and to_dict ----

// The method table stores every function as a PyCFunction; the flags tell the interpreter the
// real signature. The detour through void(*)() keeps the compiler from flagging the cast.
template <class Function>
PyCFunction as_method(Function function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef methods[] = {
    {"num_nodes", as_method(num_nodes), METH_NOARGS, "num_nodes($self)\n--\n\n"},
    {"num_edges", as_method(num_edges), METH_NOARGS, "num_edges($self)\n--\n\n"},
    {"add_node", as_method(add_node), METH_FASTCALL | METH_KEYWORDS,
     "add_node($self, id, update)\n--\n\n"},
    {"delete_node", as_method(delete_node), METH_FASTCALL | METH_KEYWORDS,
     "delete_node($self, id)\n--\n\n"},
    {"add_edge", as_method(add_edge), METH_FASTCALL | METH_KEYWORDS,
     "add_edge($self, from, to, weight)\n--\n\n"},
    {"delete_edge", as_method(delete_edge), METH_FASTCALL | METH_KEYWORDS,
     "delete_edge($self, from, to)\n--\n\n"},
    {"add_nodes", as_method(add_nodes), METH_FASTCALL | METH_KEYWORDS,
     "add_nodes($self, ids, updates)\n--\n\n"},
    {"delete_nodes", as_method(delete_nodes), METH_FASTCALL | METH_KEYWORDS,
     "delete_nodes($self, ids)\n--\n\n"},
    {"add_edges", as_method(add_edges), METH_FASTCALL | METH_KEYWORDS,
     "add_edges($self, sources, targets, weights)\n--\n\n"},
    {"delete_edges", as_method(delete_edges), METH_FASTCALL | METH_KEYWORDS,
     "delete_edges($self, sources, targets)\n--\n\n"},
    {"to_bytes", as_method(to_bytes), METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"clear", as_method(clear), METH_NOARGS, "clear($self)\n--\n\n"},
    {"to_bytes_and_clear", as_method(to_bytes_and_clear), METH_NOARGS,
     "to_bytes_and_clear($self)\n--\n\n"},
#ifdef PYPY_VERSION
    {"__reduce_ex__", as_method(reduce_ex), METH_O, nullptr},
    {"__reduce__", as_method(reduce), METH_NOARGS, nullptr},
    {"__init_subclass__", as_method(init_subclass), METH_CLASS | METH_VARARGS | METH_KEYWORDS,
     nullptr},
#endif
    {"from_bytes", as_method(from_bytes), METH_O | METH_CLASS, "from_bytes($type, data)\n--\n\n"},
    {"to_dict", as_method(to_dict), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Construction and deallocation ----

// A class's name as CPython writes it in the messages below; PyPy names this class without its
// module.
const char* name_in_messages(PyTypeObject* type) noexcept {
    return type == graph_diff_class() ? kClassFullName : type->tp_name;
}

// CPython checks the class given to __new__ before it calls the slot; PyPy passes on whatever
// the caller gave (PyGraphDiff.__new__(int), even PyGraphDiff.__new__(5)), which would then be
// allocated with its own, smaller size. So the slot makes the checks itself, with CPython's
// texts, and also refuses a subclass that PyPy let mix in a built-in layout.
bool is_class_to_make(PyObject* given) {
    if (!PyType_Check(given)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", kClassFullName,
                     name_in_messages(Py_TYPE(given)));
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(given);
    const char* name = name_in_messages(type);
    if (graph_diff_class() == nullptr || !PyType_IsSubtype(type, graph_diff_class())) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", kClassFullName,
                     name, name, kClassFullName);
        return false;
    }
    if (!has_graph_diff_layout(type)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s mixes another built-in layout into %s",
                     kClassFullName, name, name, kClassFullName);
        return false;
    }
    return true;
}

PyObject* graph_diff_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard_entry([&]() -> PyObject* {
        if (!is_class_to_make(reinterpret_cast<PyObject*>(type))) return nullptr;
        const Py_ssize_t given = PyTuple_GET_SIZE(args);
        if (given == 1) {
            PyErr_SetString(PyExc_TypeError,
                            "PyGraphDiff.__new__() takes 0 positional arguments but 1 was given");
            return nullptr;
        }
        if (given > 1) {
            PyErr_Format(PyExc_TypeError,
                         "PyGraphDiff.__new__() takes 0 positional arguments but %zd were given",
                         given);
            return nullptr;
        }
        if (kwargs != nullptr) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            if (PyDict_Next(kwargs, &position, &key, &value)) {
                // Held: rendering the key runs its code, which may empty the dict.
                const PyRef held = PyRef::borrow(key);
                const PyRef text = message_text(held.get());
                if (!text) return nullptr;
                PyErr_Format(PyExc_TypeError,
                             "PyGraphDiff.__new__() got an unexpected keyword argument '%U'",
                             text.get());
                return nullptr;
            }
        }
        PendingGraphDiff diff;  // allocates nothing until the first insertion
        const allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
        PyRef object = PyRef::steal(alloc(type, 0));
        if (!object) return nullptr;
        auto* self = reinterpret_cast<PyGraphDiff*>(object.get());
        std::construct_at(reinterpret_cast<PendingGraphDiff*>(self->diff_storage), std::move(diff));
        self->borrow = 0;
        self->initialised = true;
        return object.release();
    });
}

void graph_diff_dealloc(PyObject* object) noexcept {
    auto* self = reinterpret_cast<PyGraphDiff*>(object);
    PyTypeObject* type = Py_TYPE(object);
    // Only the constructor made a diff here; an instance made without it has none to destroy.
    if (has_graph_diff_layout(type) && self->initialised) {
        // Deallocation has no caller to raise to, so destroying the diff must not throw.
        static_assert(std::is_nothrow_destructible_v<PendingGraphDiff>);
        self->initialised = false;
        std::destroy_at(&self->diff());
    }
    type->tp_free(object);
    // An instance of a class made by PyType_FromSpec holds a reference to its class.
    Py_DECREF(type);
}

// ---- Class and module ----

constexpr char kClassDoc[] =
    "PyGraphDiff"
    "()"
    "\n--\n\n"
    "";

// Borrowed reference to the class, made on first call; NULL with an exception set on failure.
PyObject* get_or_make_class() {
    if (class_cell != nullptr) return class_cell;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_new, reinterpret_cast<void*>(graph_diff_new)},
        {Py_tp_methods, methods},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(graph_diff_dealloc)},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed; without Py_TPFLAGS_HAVE_GC
    // its instances stay out of the cycle collector, which they can be part of no cycle for.
    PyType_Spec spec{
        .name = kClassFullName,
        .basicsize = static_cast<int>(sizeof(PyGraphDiff)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT,
        .slots = slots,
    };
    class_cell = PyType_FromSpec(&spec);
    if (class_cell == nullptr) {
        FetchedError cause = FetchedError::fetch();
        PyRef error = PyRef::steal(PyObject_CallFunction(
            PyExc_RuntimeError, "s", "An error occurred while initializing class PyGraphDiff"));
        if (!error) return nullptr;
        if (cause.value) PyException_SetCause(error.get(), cause.value.release());
        PyErr_SetObject(PyExc_RuntimeError, error.get());
    }
    return class_cell;
}

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vorel_api",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Appends the class's name to the module's __all__ (made if absent) and sets the class as a
// module attribute. False with an exception set on failure.
bool add_class(PyObject* module, PyObject* cls) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (!PyList_Check(all.get())) {
        raise_type_mismatch(all.get(), "PyList");
        return false;
    }
    PyRef name = PyRef::steal(PyUnicode_FromString("PyGraphDiff"));
    if (!name || PyList_Append(all.get(), name.get()) < 0) {
        std::string message = "could not append __name__ to __all__";
        FetchedError error = FetchedError::fetch();
        if (PyRef text = PyRef::steal(error.value ? PyObject_Str(error.value.get()) : nullptr)) {
            if (const char* utf8 = PyUnicode_AsUTF8(text.get())) message.append(": ").append(utf8);
        }
        PyErr_Clear();
        throw Fault(std::move(message));
    }
    return PyObject_SetAttrString(module, "PyGraphDiff", cls) == 0;
}

PyObject* init_module() {
#ifndef PYPY_VERSION
    // The module, its class and the fault class live in process-wide cells and are shared by
    // every import. Objects of one interpreter must not reach another, and a subinterpreter
    // that made them would take them down with it, so only the main interpreter may import.
    // (PyPy has no subinterpreters.)
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "vorel_api can only be imported in the main interpreter, "
                        "not in a subinterpreter");
        return nullptr;
    }
#endif
    if (module_cell != nullptr) {
        Py_INCREF(module_cell);
        return module_cell;
    }
    PyRef module = PyRef::steal(PyModule_Create2(&module_def, 1013));
    if (!module) return nullptr;
    PyObject* cls = get_or_make_class();
    if (cls == nullptr || !add_class(module.get(), cls)) return nullptr;
    dict_assembler();
    module_cell = module.get();
    Py_INCREF(module_cell);
    return module.release();
}

}  // namespace

PyTypeObject* graph_diff_class() noexcept {
    return reinterpret_cast<PyTypeObject*>(class_cell);
}

}  // namespace vorel::ext

PyMODINIT_FUNC PyInit_vorel_api(void) noexcept {
    return vorel::ext::guard_entry([] { return vorel::ext::init_module(); });
}
