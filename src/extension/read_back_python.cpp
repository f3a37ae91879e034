// The reads' Python functions. Native code lays the diff out as flat columns; these turn them
// into str, floats, dicts and lists. They run only builtins on builtin types, so no user code runs
// but what a collection may trigger, which the caller's reading borrow guards against. The
// builtins they use are bound as their own globals at import, so that a program that later
// rebinds builtins.zip or builtins.range cannot change what the reads return.
#include "read_back_python.hpp"

#include "read_back_objects.hpp"

namespace vorel::ext {

namespace {

constexpr char kReadersSource[] = R"(
from array import array
from builtins import enumerate, len, range, zip

def texts(data, ends, present):
    out = []
    start = 0
    for end, flag in zip(array("Q", ends).tolist(), present):
        out.append(data[start:end].decode("utf-8") if flag else None)
        start = end
    return out

def split(ids):
    return [ids[at:at + 16] for at in range(0, len(ids), 16)]

def assemble(columns):
    node_columns = columns["nodes"]
    present = node_columns["present"]
    labels, urls = node_columns["label"], node_columns["url"]
    sizes = array("f", node_columns["size"]).tolist()
    red, green, blue = node_columns["red"], node_columns["green"], node_columns["blue"]
    show_label = node_columns["show_label"]
    has_size, has_red, has_green = present["size"], present["red"], present["green"]
    has_blue, has_show_label = present["blue"], present["show_label"]
    nodes = {}
    for index, node in enumerate(split(node_columns["ids"])):
        fields = {}
        if labels[index] is not None:
            fields["label"] = labels[index]
        if has_size[index]:
            fields["size"] = sizes[index]
        if urls[index] is not None:
            fields["url"] = urls[index]
        if has_red[index]:
            fields["red"] = red[index]
        if has_green[index]:
            fields["green"] = green[index]
        if has_blue[index]:
            fields["blue"] = blue[index]
        if has_show_label[index]:
            fields["show_label"] = show_label[index] != 0
        nodes[node] = fields
    upserts = columns["edges"]
    targets = split(upserts["targets"])
    weights = array("f", upserts["weights"]).tolist()
    edges = {}
    at = 0
    for source, count in zip(split(upserts["sources"]), array("Q", upserts["counts"]).tolist()):
        end = at + count
        edges[source] = {targets[k]: weights[k] for k in range(at, end)}
        at = end
    deletions = columns["deleted_edges"]
    targets = split(deletions["targets"])
    deleted_edges = {}
    at = 0
    for source, count in zip(split(deletions["sources"]), array("Q", deletions["counts"]).tolist()):
        end = at + count
        deleted_edges[source] = targets[at:end]
        at = end
    return {
        "nodes": nodes,
        "deleted_nodes": split(columns["deleted_nodes"]),
        "edges": edges,
        "deleted_edges": deleted_edges,
    }
)";

// The two functions, compiled once and kept until the process ends, like the class. Borrowed.
PyObject* texts_cell = nullptr;
PyObject* assemble_cell = nullptr;

PyObject* function_in(PyObject* globals, const char* name) {
    PyObject* function = PyDict_GetItemString(globals, name);
    if (function == nullptr) api_call_failed();
    Py_INCREF(function);
    return function;
}

}  // namespace

void make_python_readers() {
    if (assemble_cell != nullptr) return;
    const PyRef globals = made(PyDict_New());
    const PyRef builtins = made(PyImport_ImportModule("builtins"));
    if (PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0) {
        api_call_failed();
    }
    made(PyRun_String(kReadersSource, Py_file_input, globals.get(), globals.get()));
    texts_cell = function_in(globals.get(), "texts");
    assemble_cell = function_in(globals.get(), "assemble");
}

PyRef text_column_to_pylist(const TextColumn& column) {
    make_python_readers();
    const PyRef data = bytes_object(column.bytes);
    const PyRef ends = bytes_object(column.ends);
    const PyRef present = bytes_object(column.present);
    return PyRef::steal(
        PyObject_CallFunctionObjArgs(texts_cell, data.get(), ends.get(), present.get(), nullptr));
}

PyObject* pycolumns_to_pydict(PyObject* columns) {
    make_python_readers();
    return PyObject_CallFunctionObjArgs(assemble_cell, columns, nullptr);
}

}  // namespace vorel::ext
