// A map (or, with `NoValue`, a set) tuned for the many tiny collections of a graph diff: the
// targets of one source, the sources of one target. Most of them hold one entry, so the first
// entry lives inline; up to `kListMax` entries live in a short array searched linearly; beyond
// that they move into an open-addressing hash table. A general hash table per source would cost
// a few hundred bytes even for a single entry, which dominates a diff with millions of sources.
//
// The short arrays come from the diff's `ListPool`, which the operations that allocate or free
// take as an argument rather than each table keeping a pointer to it. A table destroyed without
// `release` leaves its array to the pool, which frees it with every other block on `reset` or
// when the pool itself goes; only the hash table of a large one is freed by the destructor.
#pragma once

#include "list_pool.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>

namespace vorel {

struct NoValue {
    friend bool operator==(NoValue, NoValue) noexcept = default;
};

template <class Key, class Value, class Hash>
class SmallTable {
public:
    std::size_t size() const noexcept {
        switch (storage_.index()) {
            case kEmpty:
                return 0;
            case kOne:
                return 1;
            case kList:
                return std::get<kList>(storage_).size;
            default:
                return std::get<kTable>(storage_)->size();
        }
    }
    bool empty() const noexcept { return storage_.index() == kEmpty; }

    bool contains(const Key& key) const noexcept {
        switch (storage_.index()) {
            case kEmpty:
                return false;
            case kOne:
                return std::get<kOne>(storage_).key == key;
            case kList:
                return std::get<kList>(storage_).find(key) != nullptr;
            default:
                return std::get<kTable>(storage_)->contains(key);
        }
    }

    // Makes room for `count` entries in an empty table, in the form that many entries take, so
    // that filling it from a known count never grows it. Meant for a table that is then filled
    // with exactly that many entries: until it is, it may hold fewer than its form is for.
    void reserve(std::size_t count, ListPool& pool) {
        if (storage_.index() != kEmpty || count <= 1) return;
        if (count <= kListMax) {
            storage_ = List::make(static_cast<std::uint32_t>(count), pool);
        } else {
            auto table = std::make_unique<Table>();
            table->reserve(count);
            storage_ = std::move(table);
        }
    }

    // Stores `value` under `key`, overwriting an earlier value. Returns true when `key` is new.
    bool insert_or_assign(const Key& key, const Value& value, ListPool& pool) {
        switch (storage_.index()) {
            case kEmpty:
                storage_.template emplace<kOne>(Entry{key, value});
                return true;
            case kOne: {
                Entry& one = std::get<kOne>(storage_);
                if (one.key == key) {
                    one.value = value;
                    return false;
                }
                List list = List::make(2, pool);
                list.entries[0] = one;
                list.entries[1] = Entry{key, value};
                list.size = 2;
                storage_ = list;
                return true;
            }
            case kList: {
                List& list = std::get<kList>(storage_);
                if (Entry* found = list.find(key)) {
                    found->value = value;
                    return false;
                }
                if (list.size < kListMax) {
                    list.push_back(Entry{key, value}, pool);
                    return true;
                }
                to_table(Entry{key, value}, pool);
                return true;
            }
            default: {
                Table& table = *std::get<kTable>(storage_);
                if constexpr (kIsSet) {
                    return table.insert(key).second;
                } else {
                    return table.insert_or_assign(key, value).second;
                }
            }
        }
    }

    bool insert(const Key& key, ListPool& pool) requires std::is_same_v<Value, NoValue> {
        return insert_or_assign(key, NoValue{}, pool);
    }

    // Adds a key that the caller knows to be absent, without searching for it first.
    void insert_new(const Key& key, ListPool& pool) requires std::is_same_v<Value, NoValue> {
        switch (storage_.index()) {
            case kEmpty:
                storage_.template emplace<kOne>(Entry{key, NoValue{}});
                return;
            case kList: {
                List& list = std::get<kList>(storage_);
                if (list.size < kListMax) {
                    list.push_back(Entry{key, NoValue{}}, pool);
                    return;
                }
                break;
            }
            case kTable:
                std::get<kTable>(storage_)->insert(key);
                return;
            default:
                break;
        }
        insert_or_assign(key, NoValue{}, pool);
    }

    // Removes `key`; returns true when it was present. A table that becomes empty owns nothing.
    bool erase(const Key& key, ListPool& pool) noexcept {
        switch (storage_.index()) {
            case kEmpty:
                return false;
            case kOne:
                if (!(std::get<kOne>(storage_).key == key)) return false;
                storage_.template emplace<kEmpty>();
                return true;
            case kList: {
                List& list = std::get<kList>(storage_);
                Entry* found = list.find(key);
                if (!found) return false;
                *found = list.entries[list.size - 1];
                if (--list.size == 1) {
                    const Entry last = list.entries[0];
                    list.free(pool);
                    storage_.template emplace<kOne>(last);
                }
                return true;
            }
            default: {
                Table& table = *std::get<kTable>(storage_);
                if (table.erase(key) == 0) return false;
                if (table.empty()) storage_.template emplace<kEmpty>();
                return true;
            }
        }
    }

    // Empties the table and gives its array back to the pool.
    void release(ListPool& pool) noexcept {
        if (storage_.index() == kList) std::get<kList>(storage_).free(pool);
        storage_.template emplace<kEmpty>();
    }

    // Calls f(key, value) for every entry, in the table's own order.
    template <class F>
    void for_each(F&& f) const {
        switch (storage_.index()) {
            case kEmpty:
                return;
            case kOne: {
                const Entry& one = std::get<kOne>(storage_);
                f(one.key, one.value);
                return;
            }
            case kList:
                for (const Entry& entry : std::get<kList>(storage_).view())
                    f(entry.key, entry.value);
                return;
            default:
                for (const auto& item : *std::get<kTable>(storage_)) {
                    if constexpr (kIsSet) {
                        f(item, NoValue{});
                    } else {
                        f(item.first, item.second);
                    }
                }
        }
    }

    // Starts loading the lines of a short list, so that a batch can overlap the misses of its
    // next entries with the work on the current ones. A hash table is left alone: the address of
    // its group is private to it, and a search ahead costs more than it saves.
    void prefetch() const noexcept {
        if (storage_.index() != kList) return;
        const List& list = std::get<kList>(storage_);
        const char* first = reinterpret_cast<const char*>(list.entries);
        const char* last = reinterpret_cast<const char*>(list.entries + list.size) - 1;
        for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
        __builtin_prefetch(last);
    }

private:
    static constexpr bool kIsSet = std::is_same_v<Value, NoValue>;
    static constexpr std::uint32_t kListMax = 16;

    struct Entry {
        Key key;
        [[no_unique_address]] Value value;
    };
    static_assert(std::is_trivially_copyable_v<Entry>);
    static_assert(alignof(Entry) <= ListPool::kGranule);
    static_assert(kListMax * sizeof(Entry) <= ListPool::kMaxBlock);

    // An array of the pool; copying the handle does not copy the entries.
    struct List {
        Entry* entries;
        std::uint32_t size;
        std::uint32_t capacity;

        static List make(std::uint32_t capacity, ListPool& pool) {
            return {static_cast<Entry*>(pool.allocate(capacity * sizeof(Entry))), 0, capacity};
        }
        void free(ListPool& pool) noexcept { pool.deallocate(entries, capacity * sizeof(Entry)); }

        Entry* find(const Key& key) const noexcept {
            Entry* end = entries + size;
            Entry* found = std::find_if(entries, end, [&](const Entry& e) { return e.key == key; });
            return found == end ? nullptr : found;
        }
        void push_back(const Entry& entry, ListPool& pool) {
            if (size == capacity) {
                // Growing by half keeps the unused tail small: most lists stay short for good.
                List grown = make(std::min(kListMax, capacity + capacity / 2), pool);
                std::copy(entries, entries + size, grown.entries);
                grown.size = size;
                free(pool);
                *this = grown;
            }
            entries[size++] = entry;
        }
        std::span<const Entry> view() const noexcept { return {entries, size}; }
    };

    using Table = std::conditional_t<kIsSet, boost::unordered_flat_set<Key, Hash>,
                                     boost::unordered_flat_map<Key, Value, Hash>>;

    // Moves a full list and one more entry into a hash table.
    void to_table(const Entry& extra, ListPool& pool) {
        List& list = std::get<kList>(storage_);
        auto table = std::make_unique<Table>();
        table->reserve(kListMax + 1);
        for (const Entry& entry : list.view()) table_insert(*table, entry);
        table_insert(*table, extra);
        list.free(pool);
        storage_ = std::move(table);
    }

    static void table_insert(Table& table, const Entry& entry) {
        if constexpr (kIsSet) {
            table.insert(entry.key);
        } else {
            table.emplace(entry.key, entry.value);
        }
    }

    enum : std::size_t { kEmpty, kOne, kList, kTable };
    std::variant<std::monostate, Entry, List, std::unique_ptr<Table>> storage_;
};

}  // namespace vorel
