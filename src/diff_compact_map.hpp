// A hash map (or, with `NoValue`, a set) that starts small: the outer tables of a diff. Its first
// `kSmallMax` entries live in a plain heap array searched linearly, which grows 1, 2, 4, 8; the
// entry after that moves them all into a Boost flat table, which the map then keeps for good
// (`clear` keeps its capacity, as a Boost table's does). A Boost table allocates two groups of
// 15 slots at its first insertion, several hundred bytes for a diff holding one change; the array
// costs what its entries take.
//
// Iteration yields what the Boost table's does (pairs of a const key and a value, or keys), in
// the array's order while small and in the table's order once big. Both depend only on the
// operations made, so the same operations on a new map give the same order in every run.
//
// Iterators, as for Boost's tables: an insertion may invalidate every iterator, pointer and
// reference into the map. An erasure invalidates those to the erased entry and, while the map is
// small, to its last entry, which moves into the erased one's place. No caller erases while it
// iterates.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vorel {

// The value type of a table that is a set.
struct NoValue {
    friend bool operator==(NoValue, NoValue) noexcept = default;
};

template <class Key, class Value, class Hash, template <class> class Allocator = std::allocator>
class CompactMap {
    static constexpr bool kIsSet = std::is_same_v<Value, NoValue>;

public:
    using Big =
        std::conditional_t<kIsSet,
                           boost::unordered_flat_set<Key, Hash, std::equal_to<Key>, Allocator<Key>>,
                           boost::unordered_flat_map<Key, Value, Hash, std::equal_to<Key>,
                                                     Allocator<std::pair<const Key, Value>>>>;
    using value_type = typename Big::value_type;  // std::pair<const Key, Value>, or Key
    using Element = value_type;
    static constexpr std::size_t kSmallMax = 8;

    template <bool Const>
    class Iterator {
        using BigIterator =
            std::conditional_t<Const, typename Big::const_iterator, typename Big::iterator>;
        using Entry = std::conditional_t<Const, const Element, Element>;

    public:
        using value_type = Element;
        using reference = Entry&;
        using pointer = Entry*;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        Iterator() = default;
        template <bool OtherConst>
            requires(Const && !OtherConst)
        Iterator(const Iterator<OtherConst>& other) noexcept
            : small_(other.small_), big_(other.big_) {}

        reference operator*() const noexcept { return small_ ? *small_ : *big_; }
        pointer operator->() const noexcept { return std::addressof(**this); }
        Iterator& operator++() noexcept {
            if (small_) {
                ++small_;
            } else {
                ++big_;
            }
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.small_ == b.small_ && a.big_ == b.big_;
        }

    private:
        friend class CompactMap;
        template <bool>
        friend class Iterator;
        explicit Iterator(Entry* small) noexcept : small_(small) {}
        explicit Iterator(BigIterator big) noexcept : big_(big) {}

        Entry* small_ = nullptr;  // the entry in the array; null in the big form
        BigIterator big_{};
    };
    // A set's entries are its keys, which stay constant.
    using iterator = Iterator<kIsSet>;
    using const_iterator = Iterator<true>;

    CompactMap() noexcept = default;
    CompactMap(const CompactMap&) = delete;
    CompactMap& operator=(const CompactMap&) = delete;
    CompactMap(CompactMap&& other) noexcept
        : small_(std::exchange(other.small_, nullptr)),
          small_size_(std::exchange(other.small_size_, 0)),
          small_capacity_(std::exchange(other.small_capacity_, 0)),
          is_big_(std::exchange(other.is_big_, false)),
          big_(std::move(other.big_)) {
        other.big_.clear();
    }
    CompactMap& operator=(CompactMap&& other) noexcept {
        if (this != &other) {
            free_small();
            small_ = std::exchange(other.small_, nullptr);
            small_size_ = std::exchange(other.small_size_, 0);
            small_capacity_ = std::exchange(other.small_capacity_, 0);
            is_big_ = std::exchange(other.is_big_, false);
            big_ = std::move(other.big_);
            other.big_.clear();
        }
        return *this;
    }
    ~CompactMap() { free_small(); }

    iterator begin() noexcept { return is_big_ ? iterator(big_.begin()) : iterator(small_); }
    iterator end() noexcept { return is_big_ ? iterator(big_.end()) : iterator(small_end()); }
    const_iterator begin() const noexcept {
        return is_big_ ? const_iterator(big_.begin()) : const_iterator(small_);
    }
    const_iterator end() const noexcept {
        return is_big_ ? const_iterator(big_.end()) : const_iterator(small_end());
    }

    std::size_t size() const noexcept { return is_big_ ? big_.size() : small_size_; }
    bool empty() const noexcept { return size() == 0; }
    // As for a Boost table: its slots, and the entries it holds before it grows. While small,
    // both are the array's capacity.
    std::size_t bucket_count() const noexcept {
        return is_big_ ? big_.bucket_count() : small_capacity_;
    }
    std::size_t max_load() const noexcept { return is_big_ ? big_.max_load() : small_capacity_; }

    iterator find(const Key& key) {
        if (is_big_) return iterator(big_.find(key));
        return iterator(find_small(key));
    }
    const_iterator find(const Key& key) const {
        if (is_big_) return const_iterator(big_.find(key));
        return const_iterator(find_small(key));
    }
    bool contains(const Key& key) const {
        return is_big_ ? big_.contains(key) : find_small(key) != small_end();
    }

    Value& at(const Key& key)
        requires(!kIsSet)
    {
        const auto found = find(key);
        if (found == end()) throw std::out_of_range("CompactMap::at");
        return found->second;
    }
    const Value& at(const Key& key) const
        requires(!kIsSet)
    {
        const auto found = find(key);
        if (found == end()) throw std::out_of_range("CompactMap::at");
        return found->second;
    }

    // Adds `key` with a value made of `args` unless it is there already; returns where it is and
    // whether it was added. Should an allocation fail, nothing has changed.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
        if (is_big_) {
            if constexpr (kIsSet) {
                static_assert(sizeof...(Args) == 0);
                const auto [at, added] = big_.insert(key);
                return {iterator(at), added};
            } else {
                const auto [at, added] = big_.try_emplace(key, std::forward<Args>(args)...);
                return {iterator(at), added};
            }
        }
        if (value_type* found = find_small(key); found != small_end()) {
            return {iterator(found), false};
        }
        if (small_size_ == kSmallMax) {
            to_big();
            return try_emplace(key, std::forward<Args>(args)...);
        }
        if (small_size_ == small_capacity_) {
            grow_small(std::max<std::size_t>(1, 2 * std::size_t{small_capacity_}));
        }
        value_type* const slot = small_end();
        if constexpr (kIsSet) {
            std::construct_at(slot, key);
        } else {
            std::construct_at(slot, std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        }
        ++small_size_;
        return {iterator(slot), true};
    }

    std::pair<iterator, bool> insert(const Key& key)
        requires kIsSet
    {
        return try_emplace(key);
    }

    Value& operator[](const Key& key)
        requires(!kIsSet)
    {
        return try_emplace(key).first->second;
    }

    // Removes the entry at `at`. Returns nothing: finding the next entry of a big table costs a
    // scan that the callers, which never erase while iterating, need not pay.
    void erase(const_iterator at) noexcept {
        if (is_big_) {
            big_.erase(at.big_);
            return;
        }
        value_type* const entry = small_ + (at.small_ - small_);
        value_type* const last = small_end() - 1;
        if (entry != last) {
            std::destroy_at(entry);
            std::construct_at(entry, std::move(*last));
        }
        std::destroy_at(last);
        --small_size_;
    }
    void erase(iterator at) noexcept
        requires(!kIsSet)
    {
        erase(const_iterator(at));
    }

    // Removes `key`; returns how many entries went (0 or 1).
    std::size_t erase(const Key& key) noexcept {
        if (is_big_) return big_.erase(key);
        const const_iterator found(find_small(key));
        if (found.small_ == small_end()) return 0;
        erase(found);
        return 1;
    }

    // Empties the map; it keeps its form and its capacity.
    void clear() noexcept {
        if (is_big_) {
            big_.clear();
        } else {
            std::destroy(small_, small_end());
            small_size_ = 0;
        }
    }

    // Makes room for `count` entries; beyond kSmallMax, in the big form.
    void reserve(std::size_t count) {
        if (is_big_) {
            big_.reserve(count);
        } else if (count > kSmallMax) {
            to_big();
            big_.reserve(count);
        } else if (count > small_capacity_) {
            grow_small(count);
        }
    }

private:
    static_assert(std::is_nothrow_move_constructible_v<value_type>);

    value_type* small_end() const noexcept { return small_ + small_size_; }

    value_type* find_small(const Key& key) const noexcept {
        return std::find_if(small_, small_end(), [&key](const value_type& entry) {
            if constexpr (kIsSet) {
                return entry == key;
            } else {
                return entry.first == key;
            }
        });
    }

    void grow_small(std::size_t capacity) {
        value_type* const grown = std::allocator<value_type>{}.allocate(capacity);
        std::uninitialized_move(small_, small_end(), grown);
        const std::uint8_t size = small_size_;
        free_small();
        small_ = grown;
        small_size_ = size;
        small_capacity_ = static_cast<std::uint8_t>(capacity);
    }

    void free_small() noexcept {
        if (small_ == nullptr) return;
        std::destroy(small_, small_end());
        std::allocator<value_type>{}.deallocate(small_, small_capacity_);
        small_ = nullptr;
        small_size_ = small_capacity_ = 0;
    }

    // Moves the entries, in the array's order, into the big table, which is empty: once its room
    // is made, nothing can fail.
    void to_big() {
        big_.reserve(kSmallMax + 1);
        for (value_type* entry = small_; entry != small_end(); ++entry) {
            big_.emplace(std::move(*entry));
        }
        free_small();
        is_big_ = true;
    }

    value_type* small_ = nullptr;  // the entries of the small form
    std::uint8_t small_size_ = 0;
    std::uint8_t small_capacity_ = 0;
    bool is_big_ = false;
    Big big_;  // empty, owning nothing, until the map is big
};

template <class Key, class Hash>
using CompactSet = CompactMap<Key, NoValue, Hash>;

}  // namespace vorel
