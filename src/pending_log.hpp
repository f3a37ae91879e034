// A diff whose per-call changes wait in a short log before they reach the tables.
//
// One change from one call is one or two cache and TLB misses into tables that can be hundreds of
// megabytes large; exposed once per call, each miss costs the full memory latency, since nothing
// else is in flight. Logged and then applied a batch at a time in one tight loop, the misses of
// successive changes overlap. The log holds changes of one kind at a time (node upserts, edge
// upserts or edge deletions); a change of another kind, a node deletion, and every read apply it
// first, so the tables see exactly the sequence of operations that the caller made, in order.
// The refusal of an edge whose endpoint is marked for deletion is decided when the edge is
// applied, which is still after every earlier change and before every later one.
//
// Memory: the log is a fixed number of entries per diff, reserved on first use, never per change.
#pragma once

#include "diff.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorel {

template <DiffId Id, NodePayload T, EdgeWeight W = Weight>
class PendingDiff {
public:
    using Diff = GraphDiff<Id, T, W>;

    // Entries held before the log is applied. Enough for the processor to overlap the misses of
    // many entries, small enough that the log of a diff stays a few kilobytes.
    static constexpr std::size_t kCapacity = 64;

    // The diff with every logged change applied: what reads see, and what a whole batch of
    // changes can go to directly.
    Diff& settled() {
        apply();
        return diff_;
    }

    void add_or_update_node(const Id& id, T&& update) {
        make_room(Kind::kNodeUpserts, node_upserts_);
        node_upserts_.push_back({id, std::move(update)});
    }

    // The refusal of an edge is not reported: it is decided when the log is applied.
    void add_edge(const Id& from, const Id& to, const W& weight) {
        make_room(Kind::kEdgeUpserts, edge_upserts_);
        edge_upserts_.push_back({from, to, weight});
    }

    void delete_edge(const Id& from, const Id& to) {
        make_room(Kind::kEdgeDeletions, edge_deletions_);
        edge_deletions_.push_back({from, to});
    }

    // Visits the edges that touch the node, which must all be in place first.
    void delete_node(const Id& id) {
        apply();
        diff_.delete_node(id);
    }

    void clear() noexcept {
        empty_log();
        diff_.clear();
    }

    // Applies every logged change to the tables. Should an allocation fail part way, the log is
    // emptied all the same, so that no entry can ever be applied twice.
    void apply() {
        if (kind_ == Kind::kNone) return;
        const EmptiesLog empties{*this};
        switch (kind_) {
            case Kind::kNone:
                break;
            case Kind::kNodeUpserts:
                diff_.add_or_update_nodes(std::span(node_upserts_));
                break;
            case Kind::kEdgeUpserts:
                // Refused edges change nothing; the caller was never told of them.
                static_cast<void>(diff_.add_edges(std::span(std::as_const(edge_upserts_))));
                break;
            case Kind::kEdgeDeletions:
                diff_.delete_edges(std::span(std::as_const(edge_deletions_)));
                break;
        }
    }

    std::size_t logged() const noexcept {
        return node_upserts_.size() + edge_upserts_.size() + edge_deletions_.size();
    }

private:
    enum class Kind : std::uint8_t { kNone, kNodeUpserts, kEdgeUpserts, kEdgeDeletions };

    void empty_log() noexcept {
        node_upserts_.clear();
        edge_upserts_.clear();
        edge_deletions_.clear();
        kind_ = Kind::kNone;
    }

    struct EmptiesLog {
        PendingDiff& owner;
        ~EmptiesLog() { owner.empty_log(); }
    };

    // Makes `entries` the log of `kind` with room for one more entry.
    template <class Entries>
    void make_room(Kind kind, Entries& entries) {
        if (kind_ != kind || entries.size() == kCapacity) {
            apply();
            kind_ = kind;
        }
        if (entries.capacity() < kCapacity) entries.reserve(kCapacity);
    }

    Diff diff_;
    // Only the vector of the current kind holds entries; each is reserved when its kind is first
    // logged and keeps its room.
    std::vector<NodeUpsert<Id, T>> node_upserts_;
    std::vector<EdgeUpsert<Id, W>> edge_upserts_;
    std::vector<EdgeKey<Id>> edge_deletions_;
    Kind kind_ = Kind::kNone;
};

using PendingGraphDiff = PendingDiff<NodeId, NodeUpdate, Weight>;

}  // namespace vorel
