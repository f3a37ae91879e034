// The walk that lays a diff out as flat columns.
#include "read_back_layout.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace vorel::ext {

namespace {

void add_id(std::string& column, const NodeId& id) {
    column.append(reinterpret_cast<const char*>(id.bytes.data()), kIdSize);
}

void add_text(TextColumn& column, std::optional<std::string_view> text) {
    if (text) column.bytes += *text;
    column.ends.push_back(column.bytes.size());
    column.present += static_cast<char>(text.has_value());
}

template <class T>
void add_number(std::string& values, std::string& present, std::optional<T> value) {
    values += static_cast<char>(value.value_or(0));
    present += static_cast<char>(value.has_value());
}

NodeColumns node_columns(const UuidGraphDiff::NodeMap& nodes) {
    NodeColumns out;
    const std::size_t count = nodes.size();
    out.ids.reserve(count * kIdSize);
    out.sizes.reserve(count);
    for (auto* column : {&out.labels, &out.urls}) {
        column->ends.reserve(count);
        column->present.reserve(count);
    }
    for (auto* column : {&out.red, &out.green, &out.blue, &out.show_label, &out.has_size,
                         &out.has_red, &out.has_green, &out.has_blue, &out.has_show_label}) {
        column->reserve(count);
    }
    for (const auto& [id, update] : nodes) {
        add_id(out.ids, id);
        add_text(out.labels, update.label());
        add_text(out.urls, update.url());
        const auto size = update.size();
        out.sizes.push_back(size.value_or(0.0f));
        out.has_size += static_cast<char>(size.has_value());
        add_number(out.red, out.has_red, update.red());
        add_number(out.green, out.has_green, update.green());
        add_number(out.blue, out.has_blue, update.blue());
        add_number(out.show_label, out.has_show_label, update.show_label());
    }
    return out;
}

// Ascending by the bytes, as Python orders bytes objects.
bool id_less(const NodeId& a, const NodeId& b) noexcept {
    return a.bytes < b.bytes;
}

std::string sorted_deleted_nodes(const UuidGraphDiff::NodeSet& deleted) {
    std::vector<NodeId> ids(deleted.begin(), deleted.end());
    std::ranges::sort(ids, id_less);
    std::string out;
    out.reserve(ids.size() * kIdSize);
    for (const NodeId& id : ids) add_id(out, id);
    return out;
}

template <class Map>
EdgeColumns edge_upsert_columns(const Map& upserts) {
    EdgeColumns out;
    out.sources.reserve(upserts.size() * kIdSize);
    out.counts.reserve(upserts.size());
    for (const auto& [from, targets] : upserts) {
        add_id(out.sources, from);
        out.counts.push_back(targets.size());
        targets.for_each([&out](const NodeId& to, Weight weight) {
            add_id(out.targets, to);
            out.weights.push_back(weight);
        });
    }
    return out;
}

template <class Map>
EdgeColumns sorted_edge_deletion_columns(const Map& deletions) {
    struct Group {
        NodeId source;
        std::size_t first;
        std::size_t count;
    };
    std::vector<Group> groups;
    groups.reserve(deletions.size());
    std::vector<NodeId> targets;
    for (const auto& [from, set] : deletions) {
        const Group group{from, targets.size(), set.size()};
        set.for_each([&targets](const NodeId& to, NoValue) { targets.push_back(to); });
        std::sort(targets.begin() + static_cast<std::ptrdiff_t>(group.first), targets.end(),
                  id_less);
        groups.push_back(group);
    }
    std::ranges::sort(groups, id_less, &Group::source);
    EdgeColumns out;
    out.sources.reserve(groups.size() * kIdSize);
    out.counts.reserve(groups.size());
    out.targets.reserve(targets.size() * kIdSize);
    for (const Group& group : groups) {
        add_id(out.sources, group.source);
        out.counts.push_back(group.count);
        for (const NodeId& to : std::span(targets).subspan(group.first, group.count)) {
            add_id(out.targets, to);
        }
    }
    return out;
}

}  // namespace

DiffColumns diff_to_columns(const UuidGraphDiff& diff) {
    return {
        .nodes = node_columns(diff.new_or_updated_nodes()),
        .deleted_nodes = sorted_deleted_nodes(diff.deleted_nodes()),
        .edges = edge_upsert_columns(diff.edges().new_or_updated_edges()),
        .deleted_edges = sorted_edge_deletion_columns(diff.edges().deleted_edges()),
    };
}

}  // namespace vorel::ext
