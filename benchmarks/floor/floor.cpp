// vorel_floor: the cheapest possible PyGraphDiff, for benchmarking only.
//
// Same class name, method names and calling conventions as the real module, and each method
// does the least that the argument contract demands of any implementation: match the arguments
// to the parameters, check that ids are `bytes` of 16, probe the update dict for its seven keys,
// read texts, numbers and flags. Nothing is stored. Timing a call of this module measures what
// it costs to get the arguments across the C API, which no real implementation can beat.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Keeps a computed value alive without storing it anywhere, so the compiler cannot drop the
// reads that the real module must make.
template <class T>
inline void consume(const T& value) {
    // The empty assembly emits no instruction of its own. Its memory operand obliges the compiler
    // to have `value` computed and stored where the assembly could read it, so the work that led
    // to it stays in the timed code.
    asm volatile("" : : "m"(value) : "memory");
}

// Instances carry the object header and nothing more, so no method has state to read, update or
// release.
struct FloorObject {
    PyObject_HEAD
};

// Null until module init creates the type. check_receiver compares against it, and the type's
// methods can't be reached before it is set.
PyTypeObject* floor_type = nullptr;

// Interned key and parameter names, made once at import.
struct Names {
    // Strong references held for the life of the process. parse and read_update borrow them, so
    // they need no counting per call.
    PyObject* label;
    PyObject* url;
    PyObject* size;
    PyObject* red;
    PyObject* green;
    PyObject* blue;
    PyObject* show_label;
    PyObject* id;
    PyObject* update;
    PyObject* from;
    PyObject* to;
    PyObject* weight;
};
Names names{};

// On failure the exception set by the C API is left in place, and module init returns null with
// it.
bool intern_names() {
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    const Entry entries[] = {
        {&names.label, "label"},
        {&names.url, "url"},
        {&names.size, "size"},
        {&names.red, "red"},
        {&names.green, "green"},
        {&names.blue, "blue"},
        {&names.show_label, "show_label"},
        {&names.id, "id"},
        {&names.update, "update"},
        {&names.from, "from"},
        {&names.to, "to"},
        {&names.weight, "weight"},
    };
    for (const Entry& entry : entries) {
        *entry.slot = PyUnicode_InternFromString(entry.text);
        if (*entry.slot == nullptr) return false;
    }
    return true;
}

// Matches a vector call's positional values and keywords to `n` required parameters.
template <std::size_t N>
bool parse(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           const std::array<PyObject*, N>& params, std::array<PyObject*, N>& out) {
    constexpr auto n = static_cast<Py_ssize_t>(N);
    // This check also bounds the copy below: without it, surplus positional values would be
    // written past the end of `out`.
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd were given",
                     method, n, nargs);
        return false;
    }
    // Null means "not supplied yet". Both the duplicate test and the final missing-argument test
    // depend on it. The pointers stored later are borrowed from the caller's argument array.
    out.fill(nullptr);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        // In this calling convention the keyword values follow the positional ones in `args`, and
        // `kwnames` holds just their names. For add_edge(a, b, weight=w), nargs is 2 and k is 0;
        // "weight" matches parameter 2, so out[2] takes args[2].
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t match = -1;
            for (Py_ssize_t p = 0; p < n && match < 0; ++p) {
                // Keywords written in source are normally interned, so the pointer comparison
                // usually settles a match. The text comparison catches equal strings that are
                // separate objects, such as names built at run time.
                if (keyword == params[p] || PyUnicode_Compare(keyword, params[p]) == 0) match = p;
            }
            // Covers an unknown name (match is still -1) and a parameter given twice: add_edge(a,
            // b, to=c) matches slot 1, which b already fills.
            if (match < 0 || out[match] != nullptr) {
                // PyUnicode_Compare can fail with an exception of its own, which must not be
                // overwritten by the generic message.
                if (!PyErr_Occurred()) {
                    PyErr_Format(PyExc_TypeError, "%s got a bad keyword argument", method);
                }
                return false;
            }
            out[match] = args[nargs + k];
        }
    }
    for (Py_ssize_t p = 0; p < n; ++p) {
        if (out[p] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s missing a required argument", method);
            return false;
        }
    }
    return true;
}

// Accepts the type itself and any subtype. The method bodies run it after parse, so a call with
// wrong arguments reports those first.
bool check_receiver(PyObject* self) {
    if (PyObject_TypeCheck(self, floor_type)) return true;
    PyErr_SetString(PyExc_TypeError, "receiver is not a PyGraphDiff");
    return false;
}

bool read_id(PyObject* value) {
    if (!PyBytes_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "id is not bytes");
        return false;
    }
    // The length must be settled before the copy below, which reads 16 bytes regardless. A wrong
    // length raises a plain Exception, a wrong type a TypeError.
    if (PyBytes_GET_SIZE(value) != 16) {
        PyErr_SetString(PyExc_Exception, "Expected 16 bytes.");
        return false;
    }
    std::array<std::uint8_t, 16> id;
    std::memcpy(id.data(), PyBytes_AS_STRING(value), id.size());
    consume(id);
    return true;
}

bool read_float(PyObject* value) {
    double number;
    // Exact floats are read straight from the object. Anything else goes through the general
    // conversion, which may run Python code and can fail.
    if (PyFloat_CheckExact(value)) {
        number = PyFloat_AS_DOUBLE(value);
    } else {
        number = PyFloat_AsDouble(value);
        // -1.0 is both a legal value and the error signal, so the error indicator decides between
        // them.
        if (number == -1.0 && PyErr_Occurred()) return false;
    }
    consume(static_cast<float>(number));
    return true;
}

bool read_text(PyObject* value) {
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "text is not str");
        return false;
    }
    Py_ssize_t length = 0;
    // The UTF-8 buffer belongs to the str object, so there is nothing to free. Python keeps it
    // with the string, so a non-ASCII string is encoded on its first read and reused on later
    // ones. Text with lone surrogates fails here.
    const char* text = PyUnicode_AsUTF8AndSize(value, &length);
    if (text == nullptr) return false;
    consume(text);
    consume(length);
    return true;
}

// Ints, including bools, are read directly; other objects must offer __index__. Values outside 0
// to 255 raise OverflowError: 255 passes, 256 doesn't, and a genuine -1 gets past the error test
// and is refused by the range test.
bool read_channel(PyObject* value) {
    long number;
    if (PyLong_Check(value)) {
        number = PyLong_AsLong(value);
    } else {
        PyObject* index = PyNumber_Index(value);
        if (index == nullptr) return false;
        number = PyLong_AsLong(index);
        // The index object is a new reference and is released before the error test; a pending
        // exception survives this.
        Py_DECREF(index);
    }
    if (number == -1 && PyErr_Occurred()) return false;
    if (number < 0 || number > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    consume(number);
    return true;
}

bool read_flag(PyObject* value) {
    // bool can't be subclassed, so comparing the type pointer is a complete test. The integers 0
    // and 1 are refused.
    if (Py_TYPE(value) != &PyBool_Type) {
        PyErr_SetString(PyExc_TypeError, "flag is not bool");
        return false;
    }
    consume(value == Py_True);
    return true;
}

bool read_update(PyObject* value) {
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "update is not a dict");
        return false;
    }
    struct Key {
        PyObject* name;
        bool (*read)(PyObject*);
    };
    // Built on each call because the interned names exist only after import, so the table can't be
    // a compile-time constant.
    const Key keys[] = {
        {names.label, read_text},      {names.url, read_text},      {names.size, read_float},
        {names.red, read_channel},     {names.green, read_channel}, {names.blue, read_channel},
        {names.show_label, read_flag},
    };
    for (const Key& key : keys) {
        PyObject* field = PyDict_GetItemWithError(value, key.name);
        // A null result without an exception means the key is absent, which is allowed; an empty
        // dict therefore succeeds. Keys outside the table are never looked at, and a key present
        // with None goes to its reader, which rejects it.
        if (field == nullptr) {
            if (PyErr_Occurred()) return false;
            continue;
        }
        if (!key.read(field)) return false;
    }
    return true;
}

PyObject* add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 2> values;
    if (!parse("PyGraphDiff.add_node()", args, nargs, kwnames, {names.id, names.update}, values))
        return nullptr;
    // The checks short-circuit from left to right, so the first failure leaves its exception set
    // and the later arguments aren't read.
    if (!check_receiver(self) || !read_id(values[0]) || !read_update(values[1])) return nullptr;
    Py_RETURN_NONE;
}

PyObject* delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 1> values;
    if (!parse("PyGraphDiff.delete_node()", args, nargs, kwnames, {names.id}, values))
        return nullptr;
    if (!check_receiver(self) || !read_id(values[0])) return nullptr;
    Py_RETURN_NONE;
}

PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 3> values;
    if (!parse("PyGraphDiff.add_edge()", args, nargs, kwnames, {names.from, names.to, names.weight},
               values))
        return nullptr;
    if (!check_receiver(self) || !read_id(values[0]) || !read_id(values[1]) ||
        !read_float(values[2]))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* delete_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 2> values;
    if (!parse("PyGraphDiff.delete_edge()", args, nargs, kwnames, {names.from, names.to}, values))
        return nullptr;
    if (!check_receiver(self) || !read_id(values[0]) || !read_id(values[1])) return nullptr;
    Py_RETURN_NONE;
}

// Serves both num_nodes and num_edges; the answer is zero however many entries were added.
PyObject* count(PyObject* self, PyObject*) {
    if (!check_receiver(self)) return nullptr;
    return PyLong_FromSize_t(0);
}

PyObject* clear(PyObject* self, PyObject*) {
    if (!check_receiver(self)) return nullptr;
    Py_RETURN_NONE;
}

// The byte form of an empty diff: four zero counts.
PyObject* to_bytes(PyObject* self, PyObject*) {
    if (!check_receiver(self)) return nullptr;
    static constexpr char kEmpty[32] = {};
    return PyBytes_FromStringAndSize(kEmpty, sizeof kEmpty);
}

// A `bytes` of n bytes, each 0x01, made through the C API as an encoder would make its result:
// what producing a large result costs the interpreter, before any encoding work.
PyObject* filled_bytes(PyObject*, PyObject* arg) {
    const Py_ssize_t size = PyLong_AsSsize_t(arg);
    // A real -1 passes this test without an exception and is then rejected by the allocation call
    // as a negative size.
    if (size == -1 && PyErr_Occurred()) return nullptr;
    // A null source leaves the contents uninitialised, so the fill below has to finish before the
    // object is returned.
    PyObject* result = PyBytes_FromStringAndSize(nullptr, size);
    if (result == nullptr) return nullptr;
    std::memset(PyBytes_AS_STRING(result), 1, static_cast<std::size_t>(size));
    return result;
}

PyMethodDef module_functions[] = {
    {"filled_bytes", filled_bytes, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

using FastKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The interpreter picks the real signature from the method flags, so a function cast here must be
// registered with METH_FASTCALL | METH_KEYWORDS. Going through void (*)() avoids the compiler's
// warning about mismatched function types.
PyCFunction as_cfunction(FastKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef methods[] = {
    {"num_nodes", count, METH_NOARGS, nullptr},
    {"num_edges", count, METH_NOARGS, nullptr},
    {"clear", clear, METH_NOARGS, nullptr},
    {"add_node", as_cfunction(add_node), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"delete_node", as_cfunction(delete_node), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"add_edge", as_cfunction(add_edge), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"delete_edge", as_cfunction(delete_edge), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_bytes", to_bytes, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code can't subclass the type.
PyType_Spec type_spec = {"PyGraphDiff", sizeof(FloorObject), 0, Py_TPFLAGS_DEFAULT, slots};

// The size of -1 says that the module keeps its state in globals, here `names` and `floor_type`,
// and doesn't support sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorel_floor",
    "Argument-passing floor for benchmarks.",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vorel_floor() {
    // The names come first because parse and read_update use them unchecked.
    if (!intern_names()) return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    floor_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (floor_type == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(floor_type);  // one reference stays with floor_type for the life of the process
    // PyModule_AddObject takes over a reference only when it succeeds, so the failure path has to
    // release that one itself.
    if (PyModule_AddObject(module, "PyGraphDiff", reinterpret_cast<PyObject*>(floor_type)) < 0) {
        Py_DECREF(floor_type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
