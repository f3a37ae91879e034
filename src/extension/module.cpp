// The module vorel_api: its entry point, the class PyGraphDiff (constructor, deallocation,
// method table) and the method bodies. Each method body is one call of the diff; everything
// around it (argument matching, conversions, receiver, borrow, faults) lives in the files
// beside this one.
#include "args.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "py_ref.hpp"

#include "bytes.hpp"
#include "diff.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace vorel::ext {

namespace {

// Process-wide cells, each filled at most once and never emptied: the module and the class
// live until the process ends.
PyObject* module_cell = nullptr;
PyObject* class_cell = nullptr;

// ---- Argument descriptions ----

InternedStr kId{"id"};
InternedStr kUpdate{"update"};
InternedStr kFrom{"from"};
InternedStr kTo{"to"};
InternedStr kWeight{"weight"};

constexpr std::array<InternedStr*, 2> kAddNodeParameters{&kId, &kUpdate};
constexpr std::array<InternedStr*, 1> kDeleteNodeParameters{&kId};
constexpr std::array<InternedStr*, 3> kAddEdgeParameters{&kFrom, &kTo, &kWeight};
constexpr std::array<InternedStr*, 2> kDeleteEdgeParameters{&kFrom, &kTo};

constexpr MethodDescription kAddNode{"PyGraphDiff", "add_node", kAddNodeParameters, 2};
constexpr MethodDescription kDeleteNode{"PyGraphDiff", "delete_node", kDeleteNodeParameters, 1};
constexpr MethodDescription kAddEdge{"PyGraphDiff", "add_edge", kAddEdgeParameters, 3};
constexpr MethodDescription kDeleteEdge{"PyGraphDiff", "delete_edge", kDeleteEdgeParameters, 2};

// ---- Methods ----

PyObject* num_nodes(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kRead>(
            self, [](const NodeGraphDiff& diff) { return std::optional(diff.num_nodes()); });
    });
}

PyObject* num_edges(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kRead>(
            self, [](const NodeGraphDiff& diff) { return std::optional(diff.num_edges()); });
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

PyObject* to_bytes(PyObject* self, PyObject*) noexcept {
    return guard_entry([&] {
        return call_method<Borrow::kRead>(
            self, [](const NodeGraphDiff& diff) -> std::optional<DiffEncoder> {
                auto prepared = DiffEncoder::prepare(diff);
                if (auto* encoder = std::get_if<DiffEncoder>(&prepared)) {
                    return std::move(*encoder);
                }
                // Nothing of the encoder's error reaches Python.
                PyErr_SetString(PyExc_Exception, "Failed to serialize graph diff.");
                return std::nullopt;
            });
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
    {"to_bytes", as_method(to_bytes), METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"clear", as_method(clear), METH_NOARGS, "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Construction and deallocation ----

PyObject* graph_diff_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard_entry([&]() -> PyObject* {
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
                PyErr_Format(PyExc_TypeError,
                             "PyGraphDiff.__new__() got an unexpected keyword argument '%S'", key);
                return nullptr;
            }
        }
        PendingGraphDiff diff;  // allocates nothing until the first insertion
        const allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
        PyObject* object = alloc(type, 0);
        if (object == nullptr) return nullptr;
        auto* self = reinterpret_cast<PyGraphDiff*>(object);
        std::construct_at(&self->diff, std::in_place, std::move(diff));
        self->borrow = 0;
        return object;
    });
}

void graph_diff_dealloc(PyObject* object) noexcept {
    auto* self = reinterpret_cast<PyGraphDiff*>(object);
    PyTypeObject* type = Py_TYPE(object);
    try {
        std::destroy_at(&self->diff);
    } catch (const std::exception& fault) {
        // Deallocation has no caller to raise to.
        report_unraisable_fault(fault.what());
    } catch (...) {
        report_unraisable_fault(kFaultWithoutMessage);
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
        .name = "builtins.PyGraphDiff",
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
    if (module_cell != nullptr) {
        Py_INCREF(module_cell);
        return module_cell;
    }
    PyRef module = PyRef::steal(PyModule_Create2(&module_def, 1013));
    if (!module) return nullptr;
    PyObject* cls = get_or_make_class();
    if (cls == nullptr || !add_class(module.get(), cls)) return nullptr;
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
