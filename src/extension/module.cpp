// The module vorel_api: its entry point, the class PyGraphDiff (constructor, deallocation,
// method table) and the bodies of the per-call and bulk methods. Each method body is a call or a
// batch of calls of the diff; everything around it (argument matching, conversions, receiver,
// borrow, faults) lives in the files beside this one, and reading a batch back in read_back.cpp.
#include "args.hpp"
#include "attribute_names.hpp"
#include "bulk.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "platform.hpp"
#include "py_ref.hpp"
#include "read_back.hpp"
#include "sequence_packer.hpp"

#include "bytes.hpp"
#include "diff.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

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
        return call_method<Borrow::kWrite>(self, [](BufferedGraphDiff& diff) {
            diff.clear();
            return std::optional(NoResult{});
        });
    });
}

// The measured byte form, or nothing with the exception set: nothing of the encoder's error
// reaches Python.
std::optional<DiffBytes> graph_diff_to_diff_bytes(const UuidGraphDiff& diff) {
    auto prepared = graph_diff_to_bytes(diff);
    if (auto* encoded = std::get_if<DiffBytes>(&prepared)) return std::move(*encoded);
    PyErr_SetString(PyExc_Exception, "Failed to serialize graph diff.");
    return std::nullopt;
}

PyObject* to_bytes(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kRead>(
            self, [](const UuidGraphDiff& diff) { return graph_diff_to_diff_bytes(diff); });
    });
}

// Encoding and emptying under one writing borrow: between a to_bytes() and a clear() another
// thread may add changes, which the clear() then drops unsent. The diff is emptied only once the
// bytes object exists, so any failure leaves it as it was.
PyObject* to_bytes_and_clear(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kWrite>(
            self, [](BufferedGraphDiff& diff) -> std::optional<PyRef> {
                const auto encoded = graph_diff_to_diff_bytes(diff.view());
                if (!encoded) return std::nullopt;
                PyRef bytes = PyRef::steal(result_to_python(*encoded));
                diff.clear();
                return bytes;
            });
    });
}

// Where the interpreter would copy or pickle an instance into an empty diff
// (platform::kClassRefusesReduction), these two refuse as CPython does, with its texts (its short
// name for the protocols below 2).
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

// Where the interpreter lets the class be subclassed (platform::kClassChecksSubclasses), a
// subclass is harmless while it keeps the record as it is; but class M(PyGraphDiff, int) would
// make instances by int, laid out as ints, which refuse every method. That class statement is
// refused here, with the text CPython gives for a class it cannot subclass.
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

// The four methods below convert their arguments under the writing borrow, so Python code that
// a conversion runs (__float__, __index__, a dict key's __eq__) cannot reach the same diff.
// `body` gets the diff and the matched argument values; it returns NoResult, or nothing with an
// exception set.
template <std::size_t parameter_count, class Body>
PyObject* method_with_arguments(const MethodDescription& method, PyObject* self,
                                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                Body body) noexcept {
    return guard_entry([&]() -> PyObject* {
        std::array<PyObject*, parameter_count> values;
        if (kwnames == nullptr && nargs == parameter_count) {
            // The usual call, every argument by position: nothing to match.
            std::copy_n(args, parameter_count, values.begin());
        } else if (!parse_arguments(method, args, nargs, kwnames, values)) {
            return nullptr;
        }
        return call_method<Borrow::kWrite>(
            self, [&](BufferedGraphDiff& diff) { return body(diff, values); });
    });
}

PyObject* add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    return method_with_arguments<2>(
        kAddNode, self, args, nargs, kwnames,
        [](BufferedGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            NodeId id;
            if (!argument_to_uuid("id", values[0], id)) return std::nullopt;
            auto update = argument("update", pydict_to_node_update(values[1]));
            if (!update) return std::nullopt;
            diff.add_or_update_node(id, std::move(*update));
            return NoResult{};
        });
}

PyObject* delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return method_with_arguments<1>(
        kDeleteNode, self, args, nargs, kwnames,
        [](BufferedGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            NodeId id;
            if (!argument_to_uuid("id", values[0], id)) return std::nullopt;
            diff.delete_node(id);
            return NoResult{};
        });
}

PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    return method_with_arguments<3>(
        kAddEdge, self, args, nargs, kwnames,
        [](BufferedGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            NodeId from;
            NodeId to;
            float weight;
            if (!argument_to_uuid("from", values[0], from) ||
                !argument_to_uuid("to", values[1], to) ||
                !argument_to_float32("weight", values[2], weight)) {
                return std::nullopt;
            }
            // An endpoint marked for deletion refuses the edge; the caller is not told, so the
            // refusal can wait until the buffered edge is applied.
            diff.add_edge(from, to, weight);
            return NoResult{};
        });
}

PyObject* delete_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return method_with_arguments<2>(
        kDeleteEdge, self, args, nargs, kwnames,
        [](BufferedGraphDiff& diff, const auto& values) -> std::optional<NoResult> {
            NodeId from;
            NodeId to;
            if (!argument_to_uuid("from", values[0], from) ||
                !argument_to_uuid("to", values[1], to)) {
                return std::nullopt;
            }
            diff.delete_edge(from, to);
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

// add_nodes takes its updates either as dicts or as one keyword-only column per attribute, in
// the order of NodeAttribute.
constexpr std::array<InternedStr*, 9> kAddNodesParameters{
    &ids_str, &updates_str, &label_str, &url_str,       &size_str,
    &red_str, &green_str,   &blue_str,  &show_label_str};
constexpr std::array<InternedStr*, 1> kDeleteNodesParameters{&ids_str};
constexpr std::array<InternedStr*, 3> kAddEdgesParameters{&sources_str, &targets_str, &weights_str};
constexpr std::array<InternedStr*, 2> kDeleteEdgesParameters{&sources_str, &targets_str};

constexpr MethodDescription kAddNodes{"PyGraphDiff", "add_nodes", kAddNodesParameters, 2, 2, true};
constexpr MethodDescription kDeleteNodes{"PyGraphDiff", "delete_nodes", kDeleteNodesParameters, 1};
constexpr MethodDescription kAddEdges{"PyGraphDiff", "add_edges", kAddEdgesParameters, 3};
constexpr MethodDescription kDeleteEdges{"PyGraphDiff", "delete_edges", kDeleteEdgesParameters, 2};

// A batch for run_batch (bulk.hpp) per bulk method: the diff and the method's columns, what
// fills an entry from them and where the entries go.

using Kind = ColumnKind;

struct NodeUpserts {
    using Entry = NodeUpsert<NodeId, NodeUpdate>;
    static constexpr std::array kColumnKinds{Kind::kIds, Kind::kUpdates};

    BufferedGraphDiff& diff;
    const Column& ids;
    const Column& updates;

    bool fill(std::size_t first, std::span<Entry> chunk) const {
        return ids.read_ids(first, chunk, &Entry::id) &&
               updates.read_updates(first, chunk, &Entry::update);
    }
    void apply(std::span<Entry> chunk) { diff.add_or_update_nodes(chunk); }
    NoResult result() const { return {}; }
};

// add_nodes from attribute columns: the ids, and the attribute columns given, null where not.
struct NodeColumnUpserts {
    using Entry = NodeUpsert<NodeId, NodeUpdate>;

    BufferedGraphDiff& diff;
    const Column& ids;
    const std::array<std::optional<Column>, 7>& attributes;

    bool fill(std::size_t first, std::span<Entry> chunk) const {
        // The scratch entries are reused from chunk to chunk, and an absent value sets nothing.
        for (Entry& entry : chunk) entry.update = NodeUpdate{};
        if (!ids.read_ids(first, chunk, &Entry::id)) return false;
        for (std::size_t a = 0; a < attributes.size(); ++a) {
            if (attributes[a] && !attributes[a]->read_attribute(static_cast<NodeAttribute>(a),
                                                                first, chunk, &Entry::update)) {
                return false;
            }
        }
        return true;
    }
    void apply(std::span<Entry> chunk) { diff.add_or_update_nodes(chunk); }
};

constexpr std::array<Kind, 7> kAttributeKinds{Kind::kTexts,    Kind::kTexts,    Kind::kSizes,
                                              Kind::kChannels, Kind::kChannels, Kind::kChannels,
                                              Kind::kFlags};

// Opens the ids and the attribute columns given (a column of None is one not given), checks
// them as run_batch does, then converts and applies.
std::optional<NoResult> add_node_columns(BufferedGraphDiff& diff,
                                         const std::array<PyObject*, 9>& values) {
    auto ids = Column::open(values[0], ids_str.text(), Kind::kIds);
    if (!ids) return std::nullopt;
    std::array<std::optional<Column>, 7> attributes;
    bool infallible = ids->is_flat();
    for (std::size_t a = 0; a < attributes.size(); ++a) {
        PyObject* value = values[2 + a];
        if (value == nullptr || value == Py_None) continue;
        auto column = Column::open(value, kAddNodesParameters[2 + a]->text(), kAttributeKinds[a]);
        if (!column) return std::nullopt;
        attributes[a].emplace(std::move(*column));
    }
    for (const auto& column : attributes) {
        if (!column) continue;
        if (!same_length(*ids, *column)) return std::nullopt;
        infallible = infallible && column->is_flat();
    }
    if (infallible) {
        for (const auto& column : attributes) {
            if (column && !column->check()) return std::nullopt;
        }
    }
    NodeColumnUpserts batch{diff, *ids, attributes};
    if (!convert_and_apply(batch, ids->size(), infallible)) return std::nullopt;
    return NoResult{};
}

struct NodeDeletions {
    using Entry = NodeId;
    static constexpr std::array kColumnKinds{Kind::kIds};

    BufferedGraphDiff& diff;
    const Column& ids;

    bool fill(std::size_t first, std::span<Entry> chunk) const {
        return ids.read_ids(first, chunk, std::identity{});
    }
    void apply(std::span<Entry> chunk) { diff.delete_nodes(chunk); }
    NoResult result() const { return {}; }
};

struct EdgeUpserts {
    using Entry = EdgeUpsert<NodeId, Weight>;
    static constexpr std::array kColumnKinds{Kind::kIds, Kind::kIds, Kind::kWeights};

    BufferedGraphDiff& diff;
    const Column& sources;
    const Column& targets;
    const Column& weights;
    // The single method keeps its refusals to itself; here they are counted.
    std::size_t refused = 0;

    bool fill(std::size_t first, std::span<Entry> chunk) const {
        return sources.read_ids(first, chunk, &Entry::from) &&
               targets.read_ids(first, chunk, &Entry::to) &&
               weights.read_weights(first, chunk, &Entry::weight);
    }
    void apply(std::span<Entry> chunk) { refused += diff.add_edges(chunk); }
    std::size_t result() const { return refused; }
};

struct EdgeDeletions {
    using Entry = EdgeKey<NodeId>;
    static constexpr std::array kColumnKinds{Kind::kIds, Kind::kIds};

    BufferedGraphDiff& diff;
    const Column& sources;
    const Column& targets;

    bool fill(std::size_t first, std::span<Entry> chunk) const {
        return sources.read_ids(first, chunk, &Entry::from) &&
               targets.read_ids(first, chunk, &Entry::to);
    }
    void apply(std::span<Entry> chunk) { diff.delete_edges(chunk); }
    NoResult result() const { return {}; }
};

template <class Batch>
PyObject* bulk_method(const MethodDescription& method, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return method_with_arguments<Batch::kColumnKinds.size()>(
        method, self, args, nargs, kwnames, [&method](BufferedGraphDiff& diff, const auto& values) {
            return run_batch<Batch>(diff, method.parameters, values);
        });
}

PyObject* add_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    return method_with_arguments<kAddNodesParameters.size()>(
        kAddNodes, self, args, nargs, kwnames,
        [](BufferedGraphDiff& diff,
           const std::array<PyObject*, 9>& values) -> std::optional<NoResult> {
            const bool has_columns =
                std::any_of(values.begin() + 2, values.end(),
                            [](PyObject* value) { return value != nullptr && value != Py_None; });
            // An updates of None goes with columns, as not given; alone, it is refused as
            // before, being no list of dicts.
            if (values[1] != nullptr && !(values[1] == Py_None && has_columns)) {
                if (has_columns) {
                    PyErr_SetString(PyExc_TypeError,
                                    "PyGraphDiff.add_nodes() takes either 'updates' or attribute "
                                    "columns, not both");
                    return std::nullopt;
                }
                static constexpr std::array<InternedStr*, 2> kUpdateParameters{&ids_str,
                                                                               &updates_str};
                return run_batch<NodeUpserts>(diff, kUpdateParameters,
                                              std::array<PyObject*, 2>{values[0], values[1]});
            }
            if (!has_columns) {
                raise_missing_arguments(kAddNodes, values);
                return std::nullopt;
            }
            return add_node_columns(diff, values);
        });
}

PyObject* delete_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return bulk_method<NodeDeletions>(kDeleteNodes, self, args, nargs, kwnames);
}

PyObject* add_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    return bulk_method<EdgeUpserts>(kAddEdges, self, args, nargs, kwnames);
}

PyObject* delete_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return bulk_method<EdgeDeletions>(kDeleteEdges, self, args, nargs, kwnames);
}

// The method table stores every function as a PyCFunction; the flags tell the interpreter the
// real signature. The detour through void(*)() keeps the compiler from flagging the cast.
template <class Function>
PyCFunction function_to_pycfunction(Function function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// An entry of the method table, and whether this interpreter needs it (see platform.hpp).
struct MethodEntry {
    PyMethodDef definition;
    bool needed = true;
};

const MethodEntry method_entries[] = {
    {{"num_nodes", function_to_pycfunction(num_nodes), METH_NOARGS, "num_nodes($self)\n--\n\n"}},
    {{"num_edges", function_to_pycfunction(num_edges), METH_NOARGS, "num_edges($self)\n--\n\n"}},
    {{"add_node", function_to_pycfunction(add_node), METH_FASTCALL | METH_KEYWORDS,
      "add_node($self, id, update)\n--\n\n"}},
    {{"delete_node", function_to_pycfunction(delete_node), METH_FASTCALL | METH_KEYWORDS,
      "delete_node($self, id)\n--\n\n"}},
    {{"add_edge", function_to_pycfunction(add_edge), METH_FASTCALL | METH_KEYWORDS,
      "add_edge($self, from, to, weight)\n--\n\n"}},
    {{"delete_edge", function_to_pycfunction(delete_edge), METH_FASTCALL | METH_KEYWORDS,
      "delete_edge($self, from, to)\n--\n\n"}},
    {{"add_nodes", function_to_pycfunction(add_nodes), METH_FASTCALL | METH_KEYWORDS,
      "add_nodes($self, ids, updates=None, *, label=None, url=None, size=None, red=None, "
      "green=None, blue=None, show_label=None)\n--\n\n"}},
    {{"delete_nodes", function_to_pycfunction(delete_nodes), METH_FASTCALL | METH_KEYWORDS,
      "delete_nodes($self, ids)\n--\n\n"}},
    {{"add_edges", function_to_pycfunction(add_edges), METH_FASTCALL | METH_KEYWORDS,
      "add_edges($self, sources, targets, weights)\n--\n\n"}},
    {{"delete_edges", function_to_pycfunction(delete_edges), METH_FASTCALL | METH_KEYWORDS,
      "delete_edges($self, sources, targets)\n--\n\n"}},
    {{"to_bytes", function_to_pycfunction(to_bytes), METH_NOARGS, "to_bytes($self)\n--\n\n"}},
    {{"clear", function_to_pycfunction(clear), METH_NOARGS, "clear($self)\n--\n\n"}},
    {{"to_bytes_and_clear", function_to_pycfunction(to_bytes_and_clear), METH_NOARGS,
      "to_bytes_and_clear($self)\n--\n\n"}},
    {{"__reduce_ex__", function_to_pycfunction(reduce_ex), METH_O, nullptr},
     platform::kClassRefusesReduction},
    {{"__reduce__", function_to_pycfunction(reduce), METH_NOARGS, nullptr},
     platform::kClassRefusesReduction},
    {{"__init_subclass__", function_to_pycfunction(init_subclass),
      METH_CLASS | METH_VARARGS | METH_KEYWORDS, nullptr},
     platform::kClassChecksSubclasses},
    {{"from_bytes", function_to_pycfunction(from_bytes), METH_O | METH_CLASS,
      "from_bytes($type, data)\n--\n\n"}},
    {{"to_dict", function_to_pycfunction(to_dict), METH_NOARGS, "to_dict($self)\n--\n\n"}},
    {{"to_columns", function_to_pycfunction(to_columns), METH_NOARGS,
      "to_columns($self)\n--\n\n"}},
};

// The method table of the class: the entries this interpreter needs, in order, and after them
// zeros, which end the table. The class points into it until the process ends.
std::array<PyMethodDef, std::size(method_entries) + 1> method_table{};

PyMethodDef* fill_method_table() noexcept {
    auto out = method_table.begin();
    for (const MethodEntry& entry : method_entries) {
        if (entry.needed) *out++ = entry.definition;
    }
    return method_table.data();
}

// ---- Construction and deallocation ----

// A class's name as CPython writes it in the messages below; PyPy names this class without its
// module.
const char* pytype_to_message_name(PyTypeObject* type) noexcept {
    return type == graph_diff_class() ? kClassFullName : type->tp_name;
}

// CPython checks the class given to __new__ before it calls the slot; PyPy passes on whatever
// the caller gave (PyGraphDiff.__new__(int), even PyGraphDiff.__new__(5)), which would then be
// allocated with its own, smaller size. So the slot makes the checks itself, with CPython's
// texts, and also refuses a subclass that PyPy let mix in a built-in layout.
bool is_class_to_make(PyObject* given) {
    if (!PyType_Check(given)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", kClassFullName,
                     pytype_to_message_name(Py_TYPE(given)));
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(given);
    const char* name = pytype_to_message_name(type);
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
                const PyRef text = pyobject_to_message_text(held.get());
                if (!text) return nullptr;
                PyErr_Format(PyExc_TypeError,
                             "PyGraphDiff.__new__() got an unexpected keyword argument '%U'",
                             text.get());
                return nullptr;
            }
        }
        BufferedGraphDiff diff;  // allocates nothing until the first insertion
        const allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
        PyRef object = PyRef::steal(alloc(type, 0));
        if (!object) return nullptr;
        auto* self = reinterpret_cast<PyGraphDiff*>(object.get());
        std::construct_at(reinterpret_cast<BufferedGraphDiff*>(self->diff_storage),
                          std::move(diff));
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
        static_assert(std::is_nothrow_destructible_v<BufferedGraphDiff>);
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
        {Py_tp_methods, fill_method_table()},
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
    // The module, its class and the fault class live in process-wide cells and are shared by
    // every import. Objects of one interpreter must not reach another, and a subinterpreter
    // that made them would take them down with it, so only the main interpreter may import.
    if (platform::in_subinterpreter()) {
        PyErr_SetString(PyExc_ImportError,
                        "vorel_api can only be imported in the main interpreter, "
                        "not in a subinterpreter");
        return nullptr;
    }
    if (module_cell != nullptr) {
        Py_INCREF(module_cell);
        return module_cell;
    }
    PyRef module = PyRef::steal(PyModule_Create2(&module_def, 1013));
    if (!module) return nullptr;
    PyObject* cls = get_or_make_class();
    if (cls == nullptr || !add_class(module.get(), cls)) return nullptr;
    // The package's version from pyproject.toml, which CMakeLists.txt hands to the compiler.
    if (PyModule_AddStringConstant(module.get(), "__version__", VOREL_VERSION) < 0) return nullptr;
    make_dict_assembler();
    if constexpr (platform::kPackSequences) make_sequence_packers();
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
