// to_dict's objects made one C call at a time: a dict per node and per source, a float per weight
// and size, a str per text.
#include "read_back_dict.hpp"

#include "attribute_names.hpp"
#include "read_back_objects.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorel::ext {

namespace {

// The keys of the outer dict, interned so that each is hashed once for the whole process.
InternedStr nodes_key{"nodes"};
InternedStr deleted_nodes_key{"deleted_nodes"};
InternedStr edges_key{"edges"};
InternedStr deleted_edges_key{"deleted_edges"};

PyRef id_object(const NodeId& id) {
    return bytes_object(
        std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

// Widening to double is exact, so a weight stored as the float nearest 0.1 reads back as
// 0.10000000149011612, not 0.1.
PyRef float_object(float value) {
    return made(PyFloat_FromDouble(value));
}

// Plain char may be signed: without the cast, a stored byte of 0xFF could come out as -1 instead
// of 255.
PyRef int_object(char value) {
    return made(PyLong_FromLong(static_cast<unsigned char>(value)));
}

// Builds one inner dict per node, keyed by its id. A field that is not present gets no key at all,
// and a node with no fields still appears, with an empty dict.
PyRef node_dict(const NodeColumns& nodes) {
    PyRef out = made(PyDict_New());
    std::uint64_t label_start = 0;
    std::uint64_t url_start = 0;
    for (std::size_t i = 0; i < nodes.count(); ++i) {
        const PyRef fields = made(PyDict_New());
        PyObject* dict = fields.get();
        // Every text is passed, present or not, to move on to the next.
        const PyRef label = text_object(nodes.labels, i, label_start);
        const PyRef url = text_object(nodes.urls, i, url_start);
        if (label.get() != Py_None) set_item(dict, label_str.get(), label);
        if (nodes.has_size[i]) set_item(dict, size_str.get(), float_object(nodes.sizes[i]));
        if (url.get() != Py_None) set_item(dict, url_str.get(), url);
        if (nodes.has_red[i]) set_item(dict, red_str.get(), int_object(nodes.red[i]));
        if (nodes.has_green[i]) set_item(dict, green_str.get(), int_object(nodes.green[i]));
        if (nodes.has_blue[i]) set_item(dict, blue_str.get(), int_object(nodes.blue[i]));
        // Two columns give three outcomes: no key when the flag is not present, otherwise True or
        // False. The borrow adds the reference that the PyRef later drops.
        if (nodes.has_show_label[i]) {
            const PyRef flag = PyRef::borrow(nodes.show_label[i] ? Py_True : Py_False);
            set_item(dict, show_label_str.get(), flag);
        }
        set_item(out.get(), id_object(nodes.ids[i]).get(), fields);
    }
    return out;
}

PyRef id_list(std::span<const NodeId> ids) {
    PyRef list = made(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id_object(ids[i]).release());
    }
    return list;
}

// Walks the flat targets and weights once, with `at` running on across sources. With counts 2 and
// 3, the first source takes entries 0 and 1, and the second takes 2 to 4. A count of 0 gives that
// source an empty dict.
PyRef edge_upsert_dict(const EdgeColumns& edges) {
    PyRef out = made(PyDict_New());
    std::size_t at = 0;
    for (std::size_t source = 0; source < edges.counts.size(); ++source) {
        const PyRef targets = made(PyDict_New());
        const std::size_t end = at + edges.counts[source];
        // Targets and weights share the index, so both columns need an entry for every edge that
        // the counts add up to.
        for (; at < end; ++at) {
            set_item(targets.get(), id_object(edges.targets[at]).get(),
                     float_object(edges.weights[at]));
        }
        set_item(out.get(), id_object(edges.sources[source]).get(), targets);
    }
    return out;
}

// Divides the targets as edge_upsert_dict does, but gives each source a list, as a deleted edge
// has no weight to map to.
PyRef edge_deletion_dict(const EdgeColumns& edges) {
    PyRef out = made(PyDict_New());
    std::size_t at = 0;
    for (std::size_t source = 0; source < edges.counts.size(); ++source) {
        const std::size_t count = edges.counts[source];
        // The subspan is not bounds-checked: `at` plus `count` must stay within the targets.
        set_item(out.get(), id_object(edges.sources[source]).get(),
                 id_list(std::span(edges.targets).subspan(at, count)));
        at += count;
    }
    return out;
}

}  // namespace

// Dicts keep insertion order, so the order of these calls is the key order callers see. Until the
// release, `out` owns everything built, and a throw part-way frees it.
PyObject* columns_to_pydict(const DiffColumns& columns) {
    PyRef out = made(PyDict_New());
    set_item(out.get(), nodes_key.get(), node_dict(columns.nodes));
    set_item(out.get(), deleted_nodes_key.get(), id_list(columns.deleted_nodes));
    set_item(out.get(), edges_key.get(), edge_upsert_dict(columns.edges));
    set_item(out.get(), deleted_edges_key.get(), edge_deletion_dict(columns.deleted_edges));
    return out.release();
}

}  // namespace vorel::ext
