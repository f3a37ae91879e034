// The capsules and the stream of an Arrow export. Python code runs in the export method, in a
// stream's callbacks (a producer may call back into Python for its next chunk) and in the
// producers' release callbacks and capsule destructors; every Python object that can reach such
// code is dropped with no exception pending, so that the code neither sees nor clears one.
#include "arrow_import.hpp"

#include "convert.hpp"
#include "py_ref.hpp"

namespace vorel::ext {

namespace {

struct ArrowArrayStream {
    int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
    int (*get_next)(ArrowArrayStream*, ArrowArray* out);
    const char* (*get_last_error)(ArrowArrayStream*);
    void (*release)(ArrowArrayStream*);
    void* private_data;
};

// The producer's release runs with the callback still set (producers test it to skip a second
// release) and clears it; clearing it here as well makes a second call impossible.
template <class Structure>
void release_once(Structure& structure) noexcept {
    if (structure.release == nullptr) return;
    structure.release(&structure);
    structure.release = nullptr;
}

// A stream, released when reading it is over; its chunks live on in the ArrowImport.
struct HeldStream {
    ArrowArrayStream stream{};

    HeldStream() = default;
    HeldStream(const HeldStream&) = delete;
    HeldStream& operator=(const HeldStream&) = delete;
    ~HeldStream() {
        FetchedError pending = FetchedError::fetch();
        release_once(stream);
        pending.restore();
    }
};

// Copies the structure out of `capsule` into `out`, whose release is null, and marks the
// capsule's copy released, so that the capsule's destructor only frees its memory.
template <class Structure>
void take_over(PyObject* capsule, const char* capsule_name, Structure& out) {
    auto* source = static_cast<Structure*>(PyCapsule_GetPointer(capsule, capsule_name));
    out = *source;
    source->release = nullptr;
}

InternedStr array_method_str{"__arrow_c_array__"};
InternedStr stream_method_str{"__arrow_c_stream__"};

// The type is held: a metaclass's lookup can run code that reassigns value.__class__.
bool type_has(PyObject* value, InternedStr& method) {
    PyObject* method_name = method.get();
    if (method_name == nullptr) {
        PyErr_Clear();
        return false;
    }
    const PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    return PyObject_HasAttr(type.get(), method_name) == 1;
}

// value.method(None): the export, with no schema requested.
PyRef call_export(PyObject* value, InternedStr& method, const char* name) {
    PyObject* method_name = method.get();
    if (method_name == nullptr) return {};
    PyRef result = PyRef::steal(PyObject_CallMethodObjArgs(value, method_name, Py_None, nullptr));
    if (!result) prefix_argument_error(name);
    return result;
}

// The schema and the one array that __arrow_c_array__ returns.
bool import_array(PyObject* value, const char* name, ArrowImport& out) {
    bool well_formed = false;
    {
        const PyRef result = call_export(value, array_method_str, name);
        if (!result) return false;
        PyObject* tuple = result.get();
        well_formed = PyTuple_Check(tuple) && PyTuple_GET_SIZE(tuple) == 2 &&
                      PyCapsule_IsValid(PyTuple_GET_ITEM(tuple, 0), "arrow_schema") &&
                      PyCapsule_IsValid(PyTuple_GET_ITEM(tuple, 1), "arrow_array");
        if (well_formed) {
            ArrowArray& chunk = out.chunks.emplace_back();
            take_over(PyTuple_GET_ITEM(tuple, 0), "arrow_schema", out.schema);
            take_over(PyTuple_GET_ITEM(tuple, 1), "arrow_array", chunk);
        }
    }  // the result, and a capsule's destructor, go before anything is raised
    if (!well_formed) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': __arrow_c_array__ must return a tuple of an 'arrow_schema' "
                     "capsule and an 'arrow_array' capsule",
                     name);
    }
    return well_formed;
}

// RuntimeError naming a stream's failure, caused by what the producer left pending, if anything.
void raise_stream_failure(const char* name, int code, const char* text) {
    FetchedError left = FetchedError::fetch();
    PyRef message = PyRef::steal(
        text != nullptr
            ? PyUnicode_FromFormat("argument '%s': the Arrow stream failed with error %d: %.500s",
                                   name, code, text)
            : PyUnicode_FromFormat("argument '%s': the Arrow stream failed with error %d", name,
                                   code));
    if (!message) return;
    PyRef error = PyRef::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
    if (!error) return;
    if (left.value) PyException_SetCause(error.get(), left.value.release());
    PyErr_SetObject(PyExc_RuntimeError, error.get());
}

// Whether a stream's callback failed (a non-zero code, or a Python exception left pending),
// raising the failure if so. The text is copied before the stream can be released.
bool stream_failed(HeldStream& held, int code, const char* name) {
    if (code == 0 && PyErr_Occurred() == nullptr) return false;
    const char* text = code != 0 && held.stream.get_last_error != nullptr
                           ? held.stream.get_last_error(&held.stream)
                           : nullptr;
    raise_stream_failure(name, code, text);
    return true;
}

// The schema and every chunk of the stream that __arrow_c_stream__ returns.
bool import_stream(PyObject* value, const char* name,
                   const std::function<bool(const ArrowSchema&)>& accept, ArrowImport& out) {
    HeldStream held;
    bool is_capsule = false;
    {
        const PyRef capsule = call_export(value, stream_method_str, name);
        if (!capsule) return false;
        is_capsule = PyCapsule_IsValid(capsule.get(), "arrow_array_stream") != 0;
        if (is_capsule) take_over(capsule.get(), "arrow_array_stream", held.stream);
    }  // as in import_array, the result goes before anything is raised
    if (!is_capsule) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': __arrow_c_stream__ must return an 'arrow_array_stream' "
                     "capsule",
                     name);
        return false;
    }
    ArrowArrayStream& stream = held.stream;
    if (stream.release == nullptr || stream.get_schema == nullptr || stream.get_next == nullptr) {
        PyErr_Format(PyExc_ValueError,
                     "argument '%s': malformed Arrow data: a stream that was released or has no "
                     "callbacks",
                     name);
        return false;
    }
    if (stream_failed(held, stream.get_schema(&stream, &out.schema), name)) return false;
    if (!accept(out.schema)) return false;
    while (true) {
        ArrowArray& chunk = out.chunks.emplace_back();
        if (stream_failed(held, stream.get_next(&stream, &chunk), name)) return false;
        if (chunk.release == nullptr) {  // the end
            out.chunks.pop_back();
            return true;
        }
    }
}

}  // namespace

ArrowImport::~ArrowImport() {
    FetchedError pending = FetchedError::fetch();
    for (ArrowArray& chunk : chunks) release_once(chunk);
    release_once(schema);
    pending.restore();
}

bool has_arrow_array(PyObject* value) {
    return type_has(value, array_method_str);
}

bool has_arrow_stream(PyObject* value) {
    return type_has(value, stream_method_str);
}

bool import_arrow(PyObject* value, const char* name,
                  const std::function<bool(const ArrowSchema&)>& accept, ArrowImport& out) {
    if (has_arrow_array(value)) return import_array(value, name, out) && accept(out.schema);
    return import_stream(value, name, accept, out);
}

}  // namespace vorel::ext
