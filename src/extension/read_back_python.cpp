// The reads' Python functions. Native code lays the diff out as flat columns and shows them to
// Python as views (read_back_view.hpp); these copy them into bytes objects and turn them into
// str, floats, dicts and lists. Under PyPy every object made through the C API costs a crossing
// of about a microsecond, where the JIT runs these loops many times faster. They run only builtins
// on builtin types, so no user code runs but what a collection may trigger, which the caller's
// reading borrow guards against. The builtins they use are bound as their own globals at import,
// so that a program that later rebinds builtins.zip or builtins.range cannot change what the
// reads return.
#include "read_back_python.hpp"

#include "read_back_objects.hpp"
#include "read_back_view.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace vorel::ext {

namespace {

constexpr char kReadersSource[] = R"(
from array import array
from builtins import bytes, enumerate, len, range, zip

def texts(data, ends, present):
    if data.count(b"\0") == len(present):
        # No text holds a NUL of its own: one decode and one split make them all.
        out = data.decode("utf-8").split("\0")
        out.pop()
        if 0 in present:
            for index, flag in enumerate(present):
                if not flag:
                    out[index] = None
        return out
    out = []
    start = 0
    for end, flag in zip(array("Q", ends).tolist(), present):
        out.append(data[start:end].decode("utf-8") if flag else None)
        start = end + 1
    return out

def columns(views):
    (ids, labels, label_ends, has_label, urls, url_ends, has_url, sizes, red, green, blue,
     show_label, has_size, has_red, has_green, has_blue, has_show_label, deleted_nodes, sources,
     counts, targets, weights, deletion_sources, deletion_counts, deletion_targets) = [
        bytes(view) for view in views]
    present = {"size": has_size, "red": has_red, "green": has_green, "blue": has_blue,
               "show_label": has_show_label}
    return {
        "nodes": {"ids": ids, "label": texts(labels, label_ends, has_label),
                  "url": texts(urls, url_ends, has_url), "size": sizes, "red": red,
                  "green": green, "blue": blue, "show_label": show_label, "present": present},
        "deleted_nodes": deleted_nodes,
        "edges": {"sources": sources, "counts": counts, "targets": targets, "weights": weights},
        "deleted_edges": {"sources": deletion_sources, "counts": deletion_counts,
                          "targets": deletion_targets},
    }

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

// The functions, compiled once and kept until the process ends, like the class. Borrowed.
PyObject* columns_cell = nullptr;
PyObject* assemble_cell = nullptr;

PyObject* function_in(PyObject* globals, const char* name) {
    PyObject* function = PyDict_GetItemString(globals, name);
    if (function == nullptr) api_call_failed();
    Py_INCREF(function);
    return function;
}

template <class... Columns>
PyRef tuple_of_views(ColumnViews& views, const Columns&... columns) {
    PyRef made_views[] = {views.view(columns)...};
    PyRef tuple = made(PyTuple_New(sizeof...(columns)));
    for (std::size_t i = 0; i < sizeof...(columns); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), made_views[i].release());
    }
    return tuple;
}

}  // namespace

void make_python_readers() {
    if (assemble_cell != nullptr) return;
    PyObject* globals = run_module_source("vorel_api._readers", kReadersSource);
    columns_cell = function_in(globals, "columns");
    assemble_cell = function_in(globals, "assemble");
}

PyObject* columns_to_pycolumns_in_python(DiffColumns columns) {
    make_python_readers();
    const auto owner = std::make_shared<const DiffColumns>(std::move(columns));
    ColumnViews views(owner);
    const NodeColumns& nodes = owner->nodes;
    const EdgeColumns& edges = owner->edges;
    const EdgeColumns& deletions = owner->deleted_edges;
    // In the order of the parameters of `columns`.
    const PyRef tuple = tuple_of_views(
        views, nodes.ids, nodes.labels.bytes, nodes.labels.ends, nodes.labels.present,
        nodes.urls.bytes, nodes.urls.ends, nodes.urls.present, nodes.sizes, nodes.red, nodes.green,
        nodes.blue, nodes.show_label, nodes.has_size, nodes.has_red, nodes.has_green,
        nodes.has_blue, nodes.has_show_label, owner->deleted_nodes, edges.sources, edges.counts,
        edges.targets, edges.weights, deletions.sources, deletions.counts, deletions.targets);
    return PyObject_CallFunctionObjArgs(columns_cell, tuple.get(), nullptr);
}

PyObject* pycolumns_to_pydict(PyObject* columns) {
    make_python_readers();
    return PyObject_CallFunctionObjArgs(assemble_cell, columns, nullptr);
}

}  // namespace vorel::ext
