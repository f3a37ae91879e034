// A diff whose per-call changes wait in a short buffer before they reach the tables, and the only
// handle the extension has on a diff.
//
// One change from one call is one or two cache misses into tables that can be hundreds of
// megabytes large; exposed once per call, each miss costs the full memory latency. Buffered and
// then applied a batch at a time in one loop, the misses of successive changes overlap. The
// buffer holds changes of one kind at a time (node upserts, edge upserts or edge deletions); a
// change of another kind, a node deletion, a batch, and every read apply it first, so the tables
// see exactly the sequence of single operations that the caller made, in order, whenever the
// buffer happens to be applied: reading a diff never changes what later calls produce.
//
// Memory: the buffer grows with what it holds, up to `kCapacity` entries, so that a diff holding
// a few changes stays small.
#pragma once

#include "diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorel {

template <DiffId Id, NodePayload T, EdgeWeight W = Weight>
class BufferedDiff {
public:
    using Diff = GraphDiff<Id, T, W>;

    // Entries held before the buffer is applied: enough for the misses of many entries to
    // overlap, few enough that the buffer of a diff stays a few kilobytes.
    static constexpr std::size_t kCapacity = 64;

    // The diff with every buffered change applied, for reading.
    const Diff& view() {
        flush();
        return diff_;
    }

    // Applies every buffered change to the tables. Should an allocation fail part way, the
    // buffer is emptied all the same, so that no entry can ever be applied twice.
    void flush() {
        if (kind_ == Kind::kNone) return;
        const EmptiesBuffer empties{*this};
        switch (kind_) {
            case Kind::kNone:
                break;
            case Kind::kNodeUpserts:
                diff_.add_or_update_nodes(std::span(node_upserts_));
                break;
            case Kind::kEdgeUpserts:
                // Refused edges change nothing; the caller of add_edge is not told of them.
                static_cast<void>(diff_.add_edges(std::span(std::as_const(edge_upserts_))));
                break;
            case Kind::kEdgeDeletions:
                diff_.delete_edges(std::span(std::as_const(edge_deletions_)));
                break;
        }
    }

    // ---- Single changes ----
    void add_or_update_node(const Id& id, T&& update) {
        make_room(Kind::kNodeUpserts, node_upserts_);
        node_upserts_.push_back({id, std::move(update)});
    }

    // Visits the edges that touch the node, which must all be in place first.
    void delete_node(const Id& id) {
        flush();
        diff_.delete_node(id);
    }

    // The refusal of an edge whose endpoint is marked for deletion is not reported: it is decided
    // when the buffer is applied, which is still after every earlier change and before every
    // later one.
    void add_edge(const Id& from, const Id& to, const W& weight) {
        make_room(Kind::kEdgeUpserts, edge_upserts_);
        edge_upserts_.push_back({from, to, weight});
    }

    void delete_edge(const Id& from, const Id& to) {
        make_room(Kind::kEdgeDeletions, edge_deletions_);
        edge_deletions_.push_back({from, to});
    }

    // ---- Batches: each the single change applied to every entry in order ----
    void add_or_update_nodes(std::span<NodeUpsert<Id, T>> nodes) {
        flush();
        diff_.add_or_update_nodes(nodes);
    }
    void delete_nodes(std::span<const Id> ids) {
        flush();
        diff_.delete_nodes(ids);
    }
    // Returns how many entries were refused because an endpoint was marked for deletion.
    std::size_t add_edges(std::span<const EdgeUpsert<Id, W>> edges) {
        flush();
        return diff_.add_edges(edges);
    }
    void delete_edges(std::span<const EdgeKey<Id>> edges) {
        flush();
        diff_.delete_edges(edges);
    }

    // Empties the diff. The buffer is applied first, so that the tables keep the capacity that
    // the same calls would have given them had the diff been read before.
    void clear() {
        flush();
        diff_.clear();
    }

    // Replaces the whole contents, buffer included (a decoded batch, say).
    void replace(Diff&& contents) noexcept {
        empty_buffer();
        diff_ = std::move(contents);
    }

    std::size_t buffered() const noexcept {
        return node_upserts_.size() + edge_upserts_.size() + edge_deletions_.size();
    }

private:
    enum class Kind : std::uint8_t { kNone, kNodeUpserts, kEdgeUpserts, kEdgeDeletions };

    void empty_buffer() noexcept {
        node_upserts_.clear();
        edge_upserts_.clear();
        edge_deletions_.clear();
        kind_ = Kind::kNone;
    }

    struct EmptiesBuffer {
        BufferedDiff& owner;
        ~EmptiesBuffer() { owner.empty_buffer(); }
    };

    // Makes `entries` the buffer of `kind` with room for one more entry: applies what the buffer
    // holds when it is of another kind or full, and grows the vector by doubling up to
    // kCapacity. Only the vector of the current kind holds entries; each keeps its room.
    template <class Entries>
    void make_room(Kind kind, Entries& entries) {
        if (kind_ != kind || entries.size() == kCapacity) {
            flush();
            kind_ = kind;
        }
        if (entries.size() == entries.capacity()) {
            entries.reserve(std::min(kCapacity, std::max<std::size_t>(2, 2 * entries.capacity())));
        }
    }

    Diff diff_;
    std::vector<NodeUpsert<Id, T>> node_upserts_;
    std::vector<EdgeUpsert<Id, W>> edge_upserts_;
    std::vector<EdgeKey<Id>> edge_deletions_;
    Kind kind_ = Kind::kNone;
};

using BufferedGraphDiff = BufferedDiff<NodeId, NodeUpdate, Weight>;

}  // namespace vorel
