// The fault machinery of the call frame and the frame's receiver check and result conversions.
#include "frame.hpp"

#include "diff_huge_pages.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorel::ext {

namespace {

// The internal-fault exception class, made on first need and kept until the process ends.
PyObject* fault_class_cell = nullptr;

constexpr const char* kFaultClassName = "vorel_api.InternalFault";
constexpr const char* kFaultClassDoc =
    "Raised when native code called from Python faults.\n"
    "\n"
    "It derives from BaseException rather than Exception, so that `except Exception` handlers "
    "do not swallow it: like SystemExit, an uncaught one ends the program.";

// Borrowed reference to the class; NULL with an exception set if it cannot be made.
PyObject* fault_class() {
    if (fault_class_cell == nullptr) {
        fault_class_cell = PyErr_NewExceptionWithDoc(kFaultClassName, kFaultClassDoc,
                                                     PyExc_BaseException, nullptr);
    }
    return fault_class_cell;
}

}  // namespace

void out_of_native_memory() noexcept {
    std::fputs("vorel_api: out of native memory\n", stderr);
    std::fflush(stderr);
    std::abort();
}

void abort_at_boundary() noexcept {
    std::fputs("vorel_api: uncaught panic at ffi boundary while converting a fault\n", stderr);
    std::fflush(stderr);
    std::abort();
}

void raise_fault(std::string_view message) {
    PyObject* cls = fault_class();
    if (cls == nullptr) return;
    // A C++ exception's text need not be UTF-8; a fault must be reported all the same.
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;
    PyErr_SetObject(cls, text.get());
}

void settle_error() {
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return;
    }
    if (fault_class_cell == nullptr || !PyErr_ExceptionMatches(fault_class_cell)) return;

    // A fault of a nested call travelled up through Python code: it is not an error that the
    // caller could handle, so it goes on as a fault of this entry, with its trace shown first.
    FetchedError error = FetchedError::fetch();
    std::string message = "Unwrapped panic from Python code";
    if (PyRef text = PyRef::steal(PyObject_Str(error.value.get()))) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
            message.assign(utf8, static_cast<std::size_t>(size));
        } else {
            PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    PySys_WriteStderr("vorel_api: resuming a fault raised by native code further down\n");
    PySys_WriteStderr("Python stack trace below:\n");
    error.restore();
    PyErr_PrintEx(0);
    throw Fault(std::move(message));
}

void api_call_failed() {
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    throw Fault("Python API call failed");
}

bool has_graph_diff_layout(PyTypeObject* type) noexcept {
    PyTypeObject* cls = graph_diff_class();
    if (cls == nullptr) return false;
    if (type == cls) return true;
    return PyType_IsSubtype(type, cls) && type->tp_basicsize == cls->tp_basicsize &&
           type->tp_itemsize == 0;
}

PyGraphDiff* pyobject_to_graph_diff(PyObject* receiver) {
    if (!has_graph_diff_layout(Py_TYPE(receiver))) {
        raise_type_mismatch(receiver, "PyGraphDiff");
        return nullptr;
    }
    auto* self = reinterpret_cast<PyGraphDiff*>(receiver);
    if (!self->initialised) {
        PyErr_SetString(PyExc_TypeError, kNotInitialised);
        return nullptr;
    }
    return self;
}

PyObject* result_to_python(NoResult) {
    Py_INCREF(Py_None);
    return Py_None;
}

PyObject* result_to_python(std::size_t count) {
    PyObject* result = PyLong_FromUnsignedLongLong(count);
    if (result == nullptr) api_call_failed();
    return result;
}

PyObject* result_to_python(const DiffBytes& encoded) {
    PyRef bytes =
        PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(encoded.size())));
    if (!bytes) api_call_failed();
    auto* out = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get()));
    // A large bytes object gets fresh pages from the system (see diff_huge_pages.hpp).
    huge_pages::advise_interior(out, encoded.size());
    encoded.write_to(out);
    return bytes.release();
}

PyObject* run_module_source(const char* name, const char* source) {
    PyObject* module = PyModule_New(name);  // kept: the functions made here live as long
    if (module == nullptr) api_call_failed();
    PyObject* globals = PyModule_GetDict(module);
    const PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    if (globals == nullptr || !builtins ||
        PyDict_SetItemString(globals, "__builtins__", builtins.get()) < 0) {
        api_call_failed();
    }
    const PyRef ran = PyRef::steal(PyRun_String(source, Py_file_input, globals, globals));
    if (!ran) api_call_failed();
    return globals;
}

}  // namespace vorel::ext
