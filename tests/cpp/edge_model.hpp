// The edge rules of a diff written as plainly as possible over full 16-byte ids, for tests that
// check a diff against them: sorted containers, and a node deletion scans every source. Shares
// no code with the diff, so a fault of the diff's tables cannot hide in it. Node upserts are
// those of empty updates: they count only for what they do to edges, reviving a deleted node.
#pragma once

#include "diff.hpp"
#include "test_support.hpp"

#include <bit>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace vorel {

struct IdLess {
    bool operator()(const NodeId& a, const NodeId& b) const noexcept { return a.bytes < b.bytes; }
};

using IdSet = std::set<NodeId, IdLess>;
template <class Value>
using IdMap = std::map<NodeId, Value, IdLess>;

// What a diff holds of edges and nodes; weights as their bits.
struct EdgeContents {
    IdSet nodes;
    IdSet deleted_nodes;
    IdMap<IdMap<std::uint32_t>> upserts;  // a target map may be empty after a node deletion
    IdMap<IdSet> deletions;               // never empty
    bool operator==(const EdgeContents&) const = default;
};

inline EdgeContents edge_contents_of(const UuidGraphDiff& diff) {
    EdgeContents out;
    for (const auto& [id, update] : diff.new_or_updated_nodes()) out.nodes.insert(id);
    out.deleted_nodes.insert(diff.deleted_nodes().begin(), diff.deleted_nodes().end());
    for (const auto& [from, targets] : diff.edges().new_or_updated_edges()) {
        auto& row = out.upserts[from];
        targets.for_each(
            [&](const NodeId& to, Weight w) { row[to] = std::bit_cast<std::uint32_t>(w); });
    }
    for (const auto& [from, targets] : diff.edges().deleted_edges()) {
        auto& row = out.deletions[from];
        targets.for_each([&](const NodeId& to, NoValue) { row.insert(to); });
    }
    return out;
}

class EdgeModel {
public:
    void add_node(const NodeId& id) {
        c_.nodes.insert(id);
        c_.deleted_nodes.erase(id);
    }

    // False when refused: an endpoint is marked for deletion.
    bool add_edge(const NodeId& from, const NodeId& to, Weight weight) {
        if (c_.deleted_nodes.contains(from) || c_.deleted_nodes.contains(to)) return false;
        if (const auto it = c_.deletions.find(from); it != c_.deletions.end()) {
            it->second.erase(to);
            if (it->second.empty()) c_.deletions.erase(it);
        }
        c_.upserts[from][to] = std::bit_cast<std::uint32_t>(weight);
        return true;
    }

    void delete_edge(const NodeId& from, const NodeId& to) {
        c_.deletions[from].insert(to);
        if (const auto it = c_.upserts.find(from); it != c_.upserts.end()) {
            it->second.erase(to);
            if (it->second.empty()) c_.upserts.erase(it);
        }
    }

    void delete_node(const NodeId& id) {
        c_.nodes.erase(id);
        c_.upserts.erase(id);
        for (auto& [from, targets] : c_.upserts) {
            if (targets.erase(id)) c_.deletions[from].insert(id);
        }
        c_.deleted_nodes.insert(id);
    }

    const EdgeContents& contents() const noexcept { return c_; }

private:
    EdgeContents c_;
};

// The first id that one of `got` and `want` has and the other has not, or has with another
// weight.
inline std::string first_difference(const IdSet& got, const IdSet& want) {
    for (const NodeId& id : want) {
        if (!got.contains(id)) return hex(id) + " missing";
    }
    for (const NodeId& id : got) {
        if (!want.contains(id)) return hex(id) + " unexpected";
    }
    return "";
}
inline std::string first_difference(const IdMap<std::uint32_t>& got,
                                    const IdMap<std::uint32_t>& want) {
    for (const auto& [id, bits] : want) {
        const auto found = got.find(id);
        if (found == got.end()) return hex(id) + " missing";
        if (found->second != bits) {
            return hex(id) + " has weight bits " + std::to_string(found->second) + ", expected " +
                   std::to_string(bits);
        }
    }
    for (const auto& [id, bits] : got) {
        if (!want.contains(id)) return hex(id) + " unexpected";
    }
    return "";
}
template <class Row>
std::string first_difference(const IdMap<Row>& got, const IdMap<Row>& want) {
    for (const auto& [id, row] : want) {
        const auto found = got.find(id);
        if (found == got.end()) return "source " + hex(id) + " missing";
        if (std::string inner = first_difference(found->second, row); !inner.empty()) {
            return "source " + hex(id) + ", target " + inner;
        }
    }
    for (const auto& [id, row] : got) {
        if (!want.contains(id)) return "source " + hex(id) + " unexpected";
    }
    return "";
}

// The first entry in which two contents differ, named; empty when they are equal. (Printing
// whole contents of a hundred thousand sources would bury the one entry that matters.)
inline std::string first_difference(const EdgeContents& got, const EdgeContents& want) {
    const std::pair<const char*, std::string> parts[] = {
        {"node upserts", first_difference(got.nodes, want.nodes)},
        {"node deletions", first_difference(got.deleted_nodes, want.deleted_nodes)},
        {"edge upserts", first_difference(got.upserts, want.upserts)},
        {"edge deletions", first_difference(got.deletions, want.deletions)},
    };
    for (const auto& [what, difference] : parts) {
        if (!difference.empty()) return what + (": " + difference);
    }
    return "";
}

}  // namespace vorel
