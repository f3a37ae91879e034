// The in-memory record of a batch of pending graph changes, and the rules by which the changes
// combine: node upserts merge, node deletions withdraw what touches the node, edge upserts and
// edge deletions cancel each other. Knows nothing of Python or of the byte form.
#pragma once

#include "diff_compact_map.hpp"
#include "diff_id.hpp"
#include "diff_node_table.hpp"
#include "diff_small_table.hpp"
#include "node_update.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vorel {

template <class Id>
concept DiffId = std::copyable<Id> && std::equality_comparable<Id> &&
    std::is_trivially_copyable_v<Id> && requires(const Id& id) {
    { IdHash<Id>{}(id) } -> std::convertible_to<std::size_t>;
};

template <class T>
concept NodePayload = std::movable<T> && requires(T& stored, T incoming) {
    stored.add_assign(std::move(incoming));
};

template <class W>
concept EdgeWeight = std::copyable<W> && std::is_trivially_copyable_v<W>;

// The refusal of add_edge: an endpoint is marked for deletion.
struct DiffError {
    std::string_view message;
};

// The entries of the batched operations of GraphDiff, already converted.
template <class Id, class W>
struct EdgeUpsert {
    Id from;
    Id to;
    W weight;
};

template <class Id>
struct EdgeKey {
    Id from;
    Id to;
};

template <class Id, class T>
struct NodeUpsert {
    Id id;
    T update;
};

template <DiffId Id, EdgeWeight W = Weight>
class EdgeDiff {
public:
    using Hash = IdHash<Id>;
    using Targets = SmallTable<Id, W, Hash>;
    using TargetSet = SmallTable<Id, NoValue, Hash>;
    using UpsertMap = CompactMap<Id, Targets, Hash>;
    using DeletionMap = CompactMap<Id, TargetSet, Hash>;
    // to -> {from}: the sources whose pending upserts point at each target.
    using SourceSet = SmallTable<Id, NoValue, Hash>;
    using IncomingIndex = CompactMap<Id, SourceSet, Hash>;

    EdgeDiff() = default;
    EdgeDiff(EdgeDiff&&) noexcept = default;
    // The tables go first, so that the old ones are gone before the chunks of the old pool that
    // their short lists point into: no table ever holds a pointer into freed memory.
    EdgeDiff& operator=(EdgeDiff&& other) noexcept {
        upserts_ = std::move(other.upserts_);
        deletions_ = std::move(other.deletions_);
        incoming_ = std::move(other.incoming_);
        indexed_ = std::exchange(other.indexed_, false);
        lists_ = std::move(other.lists_);
        return *this;
    }

    // from -> (to -> weight). A target map may be empty after a node deletion took its last
    // target; it stays until the source is touched again.
    const UpsertMap& new_or_updated_edges() const noexcept { return upserts_; }
    // from -> {to}; every target set is non-empty.
    const DeletionMap& deleted_edges() const noexcept { return deletions_; }

    void add_edge(const Id& from, const Id& to, const W& weight) {
        if (!deletions_.empty()) cancel_deletion(from, to);  // a batch that only adds skips it
        if (upserts_[from].insert_or_assign(to, weight, lists_) && indexed_) {
            incoming_[to].insert_new(from, lists_);
        }
    }

    // add_edge for every edge, in order: exactly the single operation applied to each entry.
    void add_edges(std::span<const EdgeUpsert<Id, W>> edges) {
        for (const auto& edge : edges) add_edge(edge.from, edge.to, edge.weight);
    }

    void delete_edge(const Id& from, const Id& to) {
        deletions_[from].insert(to, lists_);
        const auto source = upserts_.find(from);
        if (source == upserts_.end()) return;
        if (source->second.erase(to, lists_) && indexed_) forget_incoming(to, from);
        if (source->second.empty()) upserts_.erase(source);
    }

    // delete_edge for every edge, in order.
    void delete_edges(std::span<const EdgeKey<Id>> edges) {
        for (const auto& edge : edges) delete_edge(edge.from, edge.to);
    }

    // Withdraws every pending upsert that touches `id`. Its own outgoing upserts are dropped;
    // each incoming one (from, id) becomes a pending deletion. The work is proportional to the
    // node's own edges: `incoming_` names the sources that point at it, so no other source is
    // visited. The first call builds that index in one pass over the pending upserts.
    void delete_node(const Id& id) {
        if (!indexed_) build_incoming();
        if (const auto source = upserts_.find(id); source != upserts_.end()) {
            source->second.for_each([&](const Id& to, const W&) { forget_incoming(to, id); });
            source->second.release(lists_);
            upserts_.erase(source);
        }
        const auto sources = incoming_.find(id);
        if (sources == incoming_.end()) return;
        sources->second.for_each([&](const Id& from, NoValue) {
            // The index and the upserts agree; should they ever not, the entry is skipped
            // rather than followed.
            const auto source = upserts_.find(from);
            if (source == upserts_.end() || !source->second.erase(id, lists_)) return;
            // The source's target map stays even when this empties it.
            deletions_[from].insert(id, lists_);
        });
        sources->second.release(lists_);
        incoming_.erase(sources);
    }

    void clear() noexcept {
        upserts_.clear();
        deletions_.clear();
        incoming_.clear();
        indexed_ = false;
        lists_.reset();  // after the tables, whose lists it frees all at once
    }

    std::size_t num_sources() const noexcept { return upserts_.size() + deletions_.size(); }

    // ---- Filling a new diff from a decoded batch (see GraphDiff) ----
    void reserve_upsert_sources(std::size_t count) { upserts_.reserve(count); }
    void reserve_deletion_sources(std::size_t count) { deletions_.reserve(count); }
    // Adds `from`, which has no entry yet, with an empty target map (or set) made ready for
    // `count` targets.
    void add_decoded_upsert_source(const Id& from, std::size_t count) {
        upserts_[from].reserve(count, lists_);
    }
    void add_decoded_deletion_source(const Id& from, std::size_t count) {
        deletions_[from].reserve(count, lists_);
    }
    // Adds a target to a source added before; false when the source has that target already.
    bool add_decoded_upsert(const Id& from, const Id& to, const W& weight) {
        return upserts_[from].insert_or_assign(to, weight, lists_);
    }
    bool add_decoded_deletion(const Id& from, const Id& to) {
        return deletions_[from].insert(to, lists_);
    }
    // ---- end of filling from a decoded batch ----

private:
    void cancel_deletion(const Id& from, const Id& to) {
        const auto source = deletions_.find(from);
        if (source == deletions_.end()) return;
        source->second.erase(to, lists_);
        if (source->second.empty()) deletions_.erase(source);
    }

    void build_incoming() {
        for (const auto& [from, targets] : upserts_) {
            targets.for_each(
                [&](const Id& to, const W&) { incoming_[to].insert_new(from, lists_); });
        }
        indexed_ = true;
    }

    void forget_incoming(const Id& to, const Id& from) noexcept {
        const auto sources = incoming_.find(to);
        if (sources == incoming_.end()) return;
        sources->second.erase(from, lists_);
        if (sources->second.empty()) incoming_.erase(sources);
    }

    // The short lists of every table below. Declared first, so that it outlives them.
    ListPool lists_;
    UpsertMap upserts_;
    DeletionMap deletions_;
    // to -> {from}: the reverse of `upserts_`, so that deleting a node costs its own edges rather
    // than a visit to every source. Only deleting a node needs it, so it is built by the first
    // node deletion of a batch and kept up to date from then on: a batch that never deletes a
    // node pays neither its memory (about as much again as the upserts) nor its upkeep.
    IncomingIndex incoming_;
    bool indexed_ = false;
};

template <DiffId Id, NodePayload T, EdgeWeight W = Weight>
class GraphDiff {
public:
    using Hash = IdHash<Id>;
    using NodeMap = NodeTable<Id, T, Hash>;
    using NodeSet = CompactSet<Id, Hash>;

    static constexpr std::string_view kEndpointDeleted =
        "Either from or to nodes are marked to be deleted";

    const NodeMap& new_or_updated_nodes() const noexcept { return nodes_; }
    const NodeSet& deleted_nodes() const noexcept { return deleted_nodes_; }
    const EdgeDiff<Id, W>& edges() const noexcept { return edges_; }

    void add_or_update_node(const Id& id, T&& update) {
        nodes_.upsert(id, std::move(update));
        if (!deleted_nodes_.empty()) deleted_nodes_.erase(id);
    }

    void delete_node(const Id& id) {
        nodes_.erase(id);
        edges_.delete_node(id);
        deleted_nodes_.insert(id);
    }

    // Returns the refusal, or nothing on success. A refusal changes nothing.
    [[nodiscard]] std::optional<DiffError> add_edge(const Id& from, const Id& to, const W& weight) {
        if (!deleted_nodes_.empty() &&
            (deleted_nodes_.contains(from) || deleted_nodes_.contains(to))) {
            return DiffError{kEndpointDeleted};
        }
        edges_.add_edge(from, to, weight);
        return std::nullopt;
    }

    void delete_edge(const Id& from, const Id& to) { edges_.delete_edge(from, to); }

    // ---- Batches ----
    // Each is exactly the single operation applied to every entry in order: repeats, cancellations
    // and refusals inside a batch included, and the tables end in the same order (so the encoded
    // bytes are the same). Nothing is reserved ahead, since a different capacity would change the
    // iteration order. One tight loop lets the processor overlap the table misses of successive
    // entries, which a call per entry from Python cannot.

    // Returns how many entries were refused because an endpoint was marked for deletion at the
    // time that entry came.
    std::size_t add_edges(std::span<const EdgeUpsert<Id, W>> edges) {
        if (deleted_nodes_.empty()) {
            edges_.add_edges(edges);
            return 0;
        }
        std::size_t refused = 0;
        for (const auto& edge : edges) {
            if (add_edge(edge.from, edge.to, edge.weight)) ++refused;
        }
        return refused;
    }

    void delete_edges(std::span<const EdgeKey<Id>> edges) { edges_.delete_edges(edges); }

    // Moves every update out of `nodes`.
    void add_or_update_nodes(std::span<NodeUpsert<Id, T>> nodes) {
        for (auto& node : nodes) add_or_update_node(node.id, std::move(node.update));
    }

    void delete_nodes(std::span<const Id> ids) {
        for (const Id& id : ids) delete_node(id);
    }

    // Empties the diff; the outer tables keep their capacity for the next batch.
    void clear() noexcept {
        nodes_.clear();
        deleted_nodes_.clear();
        edges_.clear();
    }

    std::size_t num_nodes() const noexcept { return nodes_.size() + deleted_nodes_.size(); }
    std::size_t num_edges() const noexcept { return edges_.num_sources(); }

    // ---- Filling a new diff from a decoded batch ----
    // The byte-form reader builds a diff straight from the sections it reads instead of replaying
    // operations: a replay would merge, cancel and build the reverse index, none of which a
    // well-formed batch needs, and could not make an empty target map. The reader checks the
    // invariants itself (no id both upserted and deleted, no edge upsert touching a deleted
    // node, no edge both upserted and deleted, no empty deletion set); these check nothing but
    // repeats. For a new diff only. Each returns false when the id is there already.
    void reserve_nodes(std::size_t count) { nodes_.reserve(count); }
    void reserve_deleted_nodes(std::size_t count) { deleted_nodes_.reserve(count); }
    bool add_decoded_node(const Id& id, T update) {
        return nodes_.insert_new(id, std::move(update));
    }
    bool add_decoded_deleted_node(const Id& id) { return deleted_nodes_.insert(id).second; }
    EdgeDiff<Id, W>& decoded_edges() noexcept { return edges_; }
    // ---- end of filling from a decoded batch ----

private:
    NodeMap nodes_;
    NodeSet deleted_nodes_;
    EdgeDiff<Id, W> edges_;
};

// The one instantiation the module uses: nodes named by their 16-byte UUIDs, with display
// updates, and edges with 32-bit float weights.
using UuidGraphDiff = GraphDiff<NodeId, NodeUpdate, Weight>;
extern template class GraphDiff<NodeId, NodeUpdate, Weight>;
extern template class EdgeDiff<NodeId, Weight>;

}  // namespace vorel
