// The class of the column views: a pointer, a size and a share of the columns, shown through the
// buffer protocol. It has no constructor that Python can call, and no other methods.
#include "read_back_view.hpp"

#include "frame.hpp"

#include <utility>

namespace vorel::ext {

namespace {

struct PyColumnView {
    PyObject ob_base;
    // Constructed in place by make_view; empty once closed and no buffer is held.
    std::shared_ptr<const DiffColumns> columns;
    const char* data;
    Py_ssize_t size;
    Py_ssize_t exports;
    bool closed;
};

PyColumnView* as_view(PyObject* object) noexcept {
    return reinterpret_cast<PyColumnView*>(object);
}

int get_buffer(PyObject* object, Py_buffer* buffer, int flags) noexcept {
    PyColumnView* view = as_view(object);
    if (view->closed) {
        PyErr_SetString(PyExc_BufferError, "the column view is closed");
        buffer->obj = nullptr;
        return -1;
    }
    // A view needs an address even where it shows nothing; nothing is written through it.
    static char nothing = 0;
    void* data = view->size == 0 ? &nothing : const_cast<char*>(view->data);
    if (PyBuffer_FillInfo(buffer, object, data, view->size, 1, flags) < 0) return -1;
    ++view->exports;
    return 0;
}

void release_buffer(PyObject* object, Py_buffer*) noexcept {
    PyColumnView* view = as_view(object);
    if (--view->exports == 0 && view->closed) view->columns.reset();
}

void dealloc(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    std::destroy_at(&as_view(object)->columns);
    type->tp_free(object);
    // An instance of a class made by PyType_FromSpec holds a reference to its class.
    Py_DECREF(type);
}

// The class, made on first use and kept until the process ends. Borrowed.
PyTypeObject* view_class_cell = nullptr;

PyTypeObject* view_class() {
    if (view_class_cell != nullptr) return view_class_cell;
    PyType_Slot slots[] = {
        {Py_bf_getbuffer, reinterpret_cast<void*>(get_buffer)},
        {Py_bf_releasebuffer, reinterpret_cast<void*>(release_buffer)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {0, nullptr},
    };
    PyType_Spec shape{
        .name = "vorel_api.ColumnView",
        .basicsize = static_cast<int>(sizeof(PyColumnView)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT,
        .slots = slots,
    };
    PyObject* made_class = PyType_FromSpec(&shape);
    if (made_class == nullptr) api_call_failed();
    view_class_cell = reinterpret_cast<PyTypeObject*>(made_class);
    return view_class_cell;
}

void close(PyObject* object) noexcept {
    PyColumnView* view = as_view(object);
    view->closed = true;
    if (view->exports == 0) view->columns.reset();
}

}  // namespace

ColumnViews::~ColumnViews() {
    for (const PyRef& view : views_) close(view.get());
}

PyRef ColumnViews::view(const void* data, std::size_t size) {
    PyTypeObject* cls = view_class();
    PyRef object = PyRef::steal(cls->tp_alloc(cls, 0));
    if (!object) api_call_failed();
    PyColumnView* view = as_view(object.get());
    std::construct_at(&view->columns, columns_);
    view->data = static_cast<const char*>(data);
    view->size = static_cast<Py_ssize_t>(size);
    view->exports = 0;
    view->closed = false;
    views_.push_back(PyRef::borrow(object.get()));
    return object;
}

}  // namespace vorel::ext
