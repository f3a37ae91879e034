// The pending node upserts of a diff: id -> update, in the order of a hash table on the ids.
//
// The hash table holds each id with the index of its update, 20 bytes an entry, and the updates
// live in a store of their own, written in order and never moved. A growing table moves every
// entry each time it doubles; with the index alone it moves a third of the bytes that entries
// with the update inline would, and the store costs one sequential write per node. The table
// sees exactly the insertions and erasures of a table of the updates themselves, so its order,
// and with it the encoded bytes, is the same. Nothing outside this type sees the store: readers
// get (id, update) pairs in the table's order.
//
// An update whose node is deleted is reset and its slot reused by a later new node, so a diff
// that keeps adding and deleting nodes does not grow its store.
//
// The index's big arrays and the store's large segments ask for huge pages: a new diff of many
// nodes writes every one of them fresh, and adding a node costs little besides the page faults
// that those first writes take.
#pragma once

#include "diff_compact_map.hpp"
#include "diff_huge_pages.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorel {

template <class Id, class T, class Hash>
class NodeTable {
    using Slot = std::uint32_t;
    using Index = CompactMap<Id, Slot, Hash, HugePageAllocator>;

public:
    // Iterates the table; each entry reads as a pair (id, update).
    class const_iterator {
    public:
        using value_type = std::pair<const Id&, const T&>;
        using reference = value_type;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        struct Arrow {
            value_type entry;
            const value_type* operator->() const noexcept { return &entry; }
        };

        const_iterator() = default;
        value_type operator*() const noexcept { return {at_->first, table_->slot(at_->second)}; }
        Arrow operator->() const noexcept { return {**this}; }
        const_iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.at_ == b.at_;
        }

    private:
        friend class NodeTable;
        const_iterator(const NodeTable* table, typename Index::const_iterator at) noexcept
            : table_(table), at_(at) {}

        const NodeTable* table_ = nullptr;
        typename Index::const_iterator at_{};
    };

    NodeTable() noexcept = default;
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;
    NodeTable(NodeTable&& other) noexcept
        : index_(std::move(other.index_)),
          segments_(std::move(other.segments_)),
          free_(std::move(other.free_)),
          used_(std::exchange(other.used_, 0)) {
        other.index_.clear();
        other.segments_.clear();
        other.free_.clear();
    }
    NodeTable& operator=(NodeTable&& other) noexcept {
        if (this != &other) {
            destroy_updates();
            index_ = std::move(other.index_);
            segments_ = std::move(other.segments_);
            free_ = std::move(other.free_);
            used_ = std::exchange(other.used_, 0);
            other.index_.clear();
            other.segments_.clear();
            other.free_.clear();
        }
        return *this;
    }
    ~NodeTable() { destroy_updates(); }

    const_iterator begin() const noexcept { return {this, index_.begin()}; }
    const_iterator end() const noexcept { return {this, index_.end()}; }
    const_iterator find(const Id& id) const { return {this, index_.find(id)}; }
    bool contains(const Id& id) const { return index_.contains(id); }
    std::size_t size() const noexcept { return index_.size(); }
    // Updates the store holds without allocating, free slots included.
    std::size_t capacity() const noexcept {
        return kFirstSegment * ((std::size_t{1} << segments_.size()) - 1);
    }
    bool empty() const noexcept { return index_.empty(); }

    // Stores `update` for a new id, or merges it into the stored one (T::add_assign). Should an
    // allocation fail, nothing has changed.
    void upsert(const Id& id, T&& update) {
        make_room();
        const Slot free_slot = free_.empty() ? used_ : free_.back();
        const auto [entry, inserted] = index_.try_emplace(id, free_slot);
        if (!inserted) {
            slot(entry->second).add_assign(std::move(update));
        } else {
            place(std::move(update));
        }
    }

    // Stores `update` for an id not yet in the table; false, changing nothing, for one that is.
    bool insert_new(const Id& id, T&& update) {
        make_room();
        const Slot free_slot = free_.empty() ? used_ : free_.back();
        if (!index_.try_emplace(id, free_slot).second) return false;
        place(std::move(update));
        return true;
    }

    void erase(const Id& id) {
        const auto entry = index_.find(id);
        if (entry == index_.end()) return;
        free_.push_back(entry->second);  // the one step that can fail comes first
        slot(entry->second) = T{};
        index_.erase(entry);
    }

    // Empties the table; it and the store keep their capacity.
    void clear() noexcept {
        index_.clear();
        destroy_updates();
        free_.clear();
    }

    void reserve(std::size_t count) {
        index_.reserve(count);
        while (capacity() < count) add_segment();
    }

private:
    // Segment k holds kFirstSegment << k updates, so an index finds its segment from its bits
    // and no update ever moves. A first segment of one keeps a diff of one node small.
    static constexpr std::size_t kFirstSegment = 1;

    struct Segment {
        T* updates;
        std::size_t capacity;
        Segment(T* u, std::size_t c) noexcept : updates(u), capacity(c) {}
        Segment(Segment&& other) noexcept
            : updates(std::exchange(other.updates, nullptr)), capacity(other.capacity) {}
        Segment(const Segment&) = delete;
        Segment& operator=(const Segment&) = delete;
        Segment& operator=(Segment&&) = delete;
        ~Segment() {
            if (updates != nullptr) HugePageAllocator<T>{}.deallocate(updates, capacity);
        }
    };

    T& slot(Slot index) const noexcept {
        const std::size_t group = index / kFirstSegment + 1;
        const auto segment = static_cast<std::size_t>(std::bit_width(group) - 1);
        const std::size_t first = kFirstSegment * ((std::size_t{1} << segment) - 1);
        return segments_[segment].updates[index - first];
    }

    void add_segment() {
        const std::size_t size = kFirstSegment << segments_.size();
        segments_.reserve(segments_.size() + 1);
        segments_.emplace_back(HugePageAllocator<T>{}.allocate(size), size);
    }

    // Room for one more update: a free slot, or one past the constructed ones.
    void make_room() {
        if (!free_.empty() || used_ < capacity()) return;
        if (used_ == std::numeric_limits<Slot>::max()) throw std::length_error("too many nodes");
        add_segment();
    }

    // Puts `update` into the slot that the last insertion was given.
    void place(T&& update) noexcept {
        if (!free_.empty()) {
            slot(free_.back()) = std::move(update);
            free_.pop_back();
        } else {
            std::construct_at(&slot(used_), std::move(update));
            ++used_;
        }
    }

    void destroy_updates() noexcept {
        for (Slot index = 0; index < used_; ++index) std::destroy_at(&slot(index));
        used_ = 0;
    }

    Index index_;
    std::vector<Segment> segments_;
    std::vector<Slot> free_;  // slots of erased updates, reset, for reuse
    Slot used_ = 0;           // updates constructed, from the start of the store
};

// Visits the node updates of `nodes` (a NodeTable) in the table's order; `visit` gets the
// position, the id and the update. The updates live apart from the table and are reached at
// random, and a long text lives in a heap block of its own: two dependent misses per node. A
// pipeline hides them: the update `2 * kAhead` entries ahead is prefetched, the texts of the one
// `kAhead` ahead (whose update has arrived by then) are prefetched, and only then is an entry
// visited. Prefetches retire without waiting, so a miss never holds up the visits. The encoder
// and the read-back layout walk the nodes through it.
template <class Nodes, class Visit>
void visit_nodes(const Nodes& nodes, Visit visit) {
    constexpr int kAhead = 8;
    auto texts_ahead = nodes.begin();
    auto update_ahead = nodes.begin();
    const auto end = nodes.end();
    for (int i = 0; i < 2 * kAhead && update_ahead != end; ++i, ++update_ahead) {
        __builtin_prefetch(std::addressof((*update_ahead).second));
        if (i >= kAhead) (*texts_ahead++).second.prefetch_texts();
    }
    std::size_t position = 0;
    for (auto at = nodes.begin(); at != end; ++at, ++position) {
        if (update_ahead != end) {
            __builtin_prefetch(std::addressof((*update_ahead).second));
            ++update_ahead;
        }
        if (texts_ahead != end) {
            (*texts_ahead).second.prefetch_texts();
            ++texts_ahead;
        }
        const auto& [id, update] = *at;
        visit(position, id, update);
    }
}

}  // namespace vorel
