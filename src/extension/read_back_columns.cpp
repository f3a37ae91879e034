// Builds to_columns' result in C: one bytes object per column, no object per edge, one str per
// text.
#include "read_back_columns.hpp"

#include "read_back_objects.hpp"

#include <initializer_list>
#include <utility>

namespace vorel::ext {

namespace {

using Entries = std::initializer_list<std::pair<const char*, const PyRef&>>;

// The pairs hold references, so a temporary PyRef written in the braces lives only until the full
// expression that calls this ends. PyDict_SetItemString adds a reference of its own, and the
// caller's PyRef still releases its one.
PyRef dict_of(Entries entries) {
    PyRef dict = made(PyDict_New());
    for (const auto& [key, value] : entries) {
        if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) api_call_failed();
    }
    return dict;
}

// A list of str, None where absent.
PyRef text_list(const TextColumn& column) {
    const std::size_t count = column.ends.size();
    PyRef list = made(PyList_New(static_cast<Py_ssize_t>(count)));
    // Carried through the calls from one text to the next, so the texts have to be taken in order
    // from index 0.
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // PyList_SET_ITEM steals the reference, hence the release. If a later text throws, the
        // unfilled slots are still NULL, which freeing the list allows for.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        text_object(column, i, start).release());
    }
    return list;
}

// The targets of all sources lie in one run that counts divides: with counts 2 and 1, the first
// two targets belong to the first source and the third to the second.
PyRef edge_dict(const EdgeColumns& edges, bool with_weights) {
    const PyRef sources = bytes_object(edges.sources);
    const PyRef counts = bytes_object(edges.counts);
    const PyRef targets = bytes_object(edges.targets);
    if (!with_weights) {
        return dict_of({{"sources", sources}, {"counts", counts}, {"targets", targets}});
    }
    const PyRef weights = bytes_object(edges.weights);
    return dict_of(
        {{"sources", sources}, {"counts", counts}, {"targets", targets}, {"weights", weights}});
}

}  // namespace

PyObject* columns_to_pycolumns(const DiffColumns& columns) {
    const NodeColumns& nodes = columns.nodes;
    const PyRef labels = text_list(nodes.labels);
    const PyRef urls = text_list(nodes.urls);
    // A missing label or url is None in its list, but a flat column has no such value, so these
    // flags tell a missing red from a red of 0.
    const PyRef present = dict_of({
        {"size", bytes_object(nodes.has_size)},
        {"red", bytes_object(nodes.has_red)},
        {"green", bytes_object(nodes.has_green)},
        {"blue", bytes_object(nodes.has_blue)},
        {"show_label", bytes_object(nodes.has_show_label)},
    });
    const PyRef node_dict = dict_of({
        {"ids", bytes_object(nodes.ids)},
        {"label", labels},
        {"url", urls},
        {"size", bytes_object(nodes.sizes)},
        {"red", bytes_object(nodes.red)},
        {"green", bytes_object(nodes.green)},
        {"blue", bytes_object(nodes.blue)},
        {"show_label", bytes_object(nodes.show_label)},
        {"present", present},
    });
    PyRef result = dict_of({
        {"nodes", node_dict},
        {"deleted_nodes", bytes_object(columns.deleted_nodes)},
        {"edges", edge_dict(columns.edges, true)},
        {"deleted_edges", edge_dict(columns.deleted_edges, false)},
    });
    return result.release();
}

}  // namespace vorel::ext
