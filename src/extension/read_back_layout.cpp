// The walk that lays a diff out as flat columns.
#include "read_back_layout.hpp"

#include "diff_node_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>

namespace vorel::ext {

namespace {

// The end is recorded before the NUL goes in, so it points at the NUL and the next text begins one
// past it. The texts "ab", absent, "c" give the bytes "ab", NUL, NUL, "c", NUL with ends 2, 3, 5
// and present 1, 0, 1. An empty text and an absent one add the same single NUL; only `present`
// tells them apart.
void add_text(TextColumn& column, std::optional<std::string_view> text) {
    if (text) column.bytes += *text;
    column.ends.push_back(column.bytes.size());
    column.bytes += '\0';
    column.present += static_cast<char>(text.has_value());
}

// Keeps one byte per value, so T's values must fit in a byte: 255 is stored as the byte 0xFF,
// whether or not char is signed.
template <class T>
void add_number(std::string& values, std::string& present, std::optional<T> value) {
    values += static_cast<char>(value.value_or(0));
    present += static_cast<char>(value.has_value());
}

NodeColumns node_columns(const UuidGraphDiff::NodeMap& nodes) {
    NodeColumns out;
    const std::size_t count = nodes.size();
    out.ids.reserve(count);
    out.sizes.reserve(count);
    for (auto* column : {&out.labels, &out.urls}) {
        column->ends.reserve(count);
        column->present.reserve(count);
    }
    for (auto* column : {&out.red, &out.green, &out.blue, &out.show_label, &out.has_size,
                         &out.has_red, &out.has_green, &out.has_blue, &out.has_show_label}) {
        column->reserve(count);
    }
    // Each visit must add one entry to every column, absent values included, because an index
    // means the same node in all of them.
    visit_nodes(nodes, [&out](std::size_t, const NodeId& id, const NodeUpdate& update) {
        out.ids.push_back(id);
        add_text(out.labels, update.label());
        add_text(out.urls, update.url());
        const auto size = update.size();
        out.sizes.push_back(size.value_or(0.0f));
        out.has_size += static_cast<char>(size.has_value());
        add_number(out.red, out.has_red, update.red());
        add_number(out.green, out.has_green, update.green());
        add_number(out.blue, out.has_blue, update.blue());
        add_number(out.show_label, out.has_show_label, update.show_label());
    });
    return out;
}

// Ascending by the bytes, as Python orders bytes objects: two big-endian words compare as the
// bytes do, without a call to memcmp per comparison.
bool id_less(const NodeId& a, const NodeId& b) noexcept {
    const auto word = [](const NodeId& id, std::size_t at) {
        std::uint64_t value;
        std::memcpy(&value, id.bytes.data() + at, sizeof value);
        // Puts the first byte in the most significant place. Without the swap, ids starting 01 00
        // and 00 02 would compare by their later bytes first and sort the wrong way round.
        if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
        return value;
    };
    const std::uint64_t a0 = word(a, 0), b0 = word(b, 0);
    return a0 != b0 ? a0 < b0 : word(a, 8) < word(b, 8);
}

std::vector<NodeId> sorted_deleted_nodes(const UuidGraphDiff::NodeSet& deleted) {
    std::vector<NodeId> ids(deleted.begin(), deleted.end());
    std::ranges::sort(ids, id_less);
    return ids;
}

// `sources` and `counts` grow once per source, `targets` and `weights` once per edge. Counts of 2
// and 1 give targets 0 and 1 to the first source and target 2 to the second.
template <class Map>
EdgeColumns edge_upsert_columns(const Map& upserts) {
    EdgeColumns out;
    out.sources.reserve(upserts.size());
    out.counts.reserve(upserts.size());
    for (const auto& [from, targets] : upserts) {
        out.sources.push_back(from);
        out.counts.push_back(targets.size());
        targets.for_each([&out](const NodeId& to, Weight weight) {
            out.targets.push_back(to);
            out.weights.push_back(weight);
        });
    }
    return out;
}

template <class Map>
EdgeColumns sorted_edge_deletion_columns(const Map& deletions) {
    struct Group {
        // An index rather than an iterator, since `targets` may reallocate while later groups are
        // added.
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
        // Sorts only the tail just added, so earlier groups keep their ranges.
        std::sort(targets.begin() + static_cast<std::ptrdiff_t>(group.first), targets.end(),
                  id_less);
        groups.push_back(group);
    }
    // Moves the group records and leaves the targets in place. Groups {B, 0, 2} and {A, 2, 1}
    // become A, B, and the loop below then copies target 2 before targets 0 and 1.
    std::ranges::sort(groups, id_less, &Group::source);
    EdgeColumns out;
    out.sources.reserve(groups.size());
    out.counts.reserve(groups.size());
    out.targets.reserve(targets.size());
    for (const Group& group : groups) {
        out.sources.push_back(group.source);
        out.counts.push_back(group.count);
        const auto first = targets.begin() + static_cast<std::ptrdiff_t>(group.first);
        out.targets.insert(out.targets.end(), first,
                           first + static_cast<std::ptrdiff_t>(group.count));
    }
    return out;
}

}  // namespace

// The columns hold copies of the ids, texts and numbers, so the result can outlive `diff`.
DiffColumns diff_to_columns(const UuidGraphDiff& diff) {
    return {
        .nodes = node_columns(diff.new_or_updated_nodes()),
        .deleted_nodes = sorted_deleted_nodes(diff.deleted_nodes()),
        .edges = edge_upsert_columns(diff.edges().new_or_updated_edges()),
        .deleted_edges = sorted_edge_deletion_columns(diff.edges().deleted_edges()),
    };
}

}  // namespace vorel::ext
