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

#include "diff_compact_map.hpp"
#include "diff_list_pool.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>

namespace vorel {

template <class Key, class Value, class Hash>
class SmallTable {
public:
    SmallTable() noexcept = default;
    SmallTable(SmallTable&& other) noexcept : kind_(other.kind_) {
        std::memcpy(raw_, other.raw_, sizeof raw_);
        other.kind_ = kEmpty;
    }
    SmallTable& operator=(SmallTable&& other) noexcept {
        if (this != &other) {
            destroy_table();
            std::memcpy(raw_, other.raw_, sizeof raw_);
            kind_ = other.kind_;
            other.kind_ = kEmpty;
        }
        return *this;
    }
    ~SmallTable() { destroy_table(); }

    std::size_t size() const noexcept {
        switch (kind_) {
            case kEmpty:
                return 0;
            case kOne:
                return 1;
            case kList:
                return list().size;
            default:
                return table()->size();
        }
    }
    bool empty() const noexcept { return kind_ == kEmpty; }

    bool contains(const Key& key) const noexcept {
        switch (kind_) {
            case kEmpty:
                return false;
            case kOne:
                return one().key == key;
            case kList:
                return list().find(key) != nullptr;
            default:
                return table()->contains(key);
        }
    }

    // Makes room for `count` entries in an empty table, in the form that many entries take, so
    // that filling it from a known count never grows it. Meant for a table that is then filled
    // with exactly that many entries: until it is, it may hold fewer than its form is for.
    void reserve(std::size_t count, ListPool& pool) {
        if (kind_ != kEmpty || count <= 1) return;
        if (count <= kListMax) {
            set_list(List::make(static_cast<std::uint32_t>(count), pool));
        } else {
            auto table = make_table();
            table->reserve(count);
            set_table(std::move(table));
        }
    }

    // Stores `value` under `key`, overwriting an earlier value. Returns true when `key` is new.
    bool insert_or_assign(const Key& key, const Value& value, ListPool& pool) {
        switch (kind_) {
            case kEmpty:
                set_one(Entry{key, value});
                return true;
            case kOne: {
                Entry first = one();
                if (first.key == key) {
                    first.value = value;
                    set_one(first);
                    return false;
                }
                List grown = List::make(2, pool);
                grown.entries[0] = first;
                grown.entries[1] = Entry{key, value};
                grown.size = 2;
                set_list(grown);
                return true;
            }
            case kList: {
                List current = list();
                if (Entry* found = current.find(key)) {
                    found->value = value;
                    return false;
                }
                if (current.size < kListMax) {
                    current.push_back(Entry{key, value}, pool);
                    set_list(current);
                    return true;
                }
                to_table(current, Entry{key, value}, pool);
                return true;
            }
            default: {
                Table& table = *this->table();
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
        switch (kind_) {
            case kEmpty:
                set_one(Entry{key, NoValue{}});
                return;
            case kList: {
                List current = list();
                if (current.size < kListMax) {
                    current.push_back(Entry{key, NoValue{}}, pool);
                    set_list(current);
                    return;
                }
                break;
            }
            case kTable:
                table()->insert(key);
                return;
            default:
                break;
        }
        insert_or_assign(key, NoValue{}, pool);
    }

    // Removes `key`; returns true when it was present. A table that becomes empty owns nothing.
    bool erase(const Key& key, ListPool& pool) noexcept {
        switch (kind_) {
            case kEmpty:
                return false;
            case kOne:
                if (!(one().key == key)) return false;
                kind_ = kEmpty;
                return true;
            case kList: {
                List current = list();
                Entry* found = current.find(key);
                if (!found) return false;
                *found = current.entries[current.size - 1];
                if (--current.size == 1) {
                    const Entry last = current.entries[0];
                    current.free(pool);
                    set_one(last);
                } else {
                    set_list(current);
                }
                return true;
            }
            default: {
                Table& table = *this->table();
                if (table.erase(key) == 0) return false;
                if (table.empty()) destroy_table();
                return true;
            }
        }
    }

    // Empties the table and gives its array back to the pool.
    void release(ListPool& pool) noexcept {
        if (kind_ == kList) list().free(pool);
        destroy_table();
        kind_ = kEmpty;
    }

    // Calls f(key, value) for every entry, in the table's own order.
    template <class F>
    void for_each(F&& f) const {
        switch (kind_) {
            case kEmpty:
                return;
            case kOne: {
                const Entry first = one();
                f(first.key, first.value);
                return;
            }
            case kList:
                for (const Entry& entry : list().view()) f(entry.key, entry.value);
                return;
            default:
                for (const auto& item : *table()) {
                    if constexpr (kIsSet) {
                        f(item, NoValue{});
                    } else {
                        f(item.first, item.second);
                    }
                }
        }
    }

private:
    static constexpr bool kIsSet = std::is_same_v<Value, NoValue>;
    static constexpr std::uint32_t kListMax = 16;

    struct Entry {
        Key key;
        [[no_unique_address]] Value value;
    };
    static_assert(std::is_trivially_copyable_v<Entry>);
    static_assert(alignof(Entry) <= ListPool::kAlignment);
    static_assert(kListMax * sizeof(Entry) <= ListPool::kMaxBlock);

    // An array of the pool; copying the handle does not copy the entries.
    struct List {
        Entry* entries;
        std::uint32_t size;
        std::uint32_t capacity;

        static List make(std::uint32_t capacity, ListPool& pool) {
            return {static_cast<Entry*>(pool.allocate(capacity * sizeof(Entry))), 0, capacity};
        }
        void free(ListPool& pool) const noexcept {
            pool.deallocate(entries, capacity * sizeof(Entry));
        }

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

    static std::unique_ptr<Table> make_table() { return std::make_unique<Table>(); }

    // Moves a full list and one more entry into a hash table.
    void to_table(const List& full, const Entry& extra, ListPool& pool) {
        auto table = make_table();
        table->reserve(kListMax + 1);
        for (const Entry& entry : full.view()) table_insert(*table, entry);
        table_insert(*table, extra);
        full.free(pool);
        set_table(std::move(table));
    }

    static void table_insert(Table& table, const Entry& entry) {
        if constexpr (kIsSet) {
            table.insert(entry.key);
        } else {
            table.emplace(entry.key, entry.value);
        }
    }

    // The forms share unaligned raw bytes, read and written by copy, so that a table of float
    // weights takes 24 bytes (an inline entry of 20 and the form) and a set 20: a variant would
    // align the list's pointer to 8 and take 32 and 24, which the outer tables would pay on every
    // source, used or not. The hash table is owned through the pointer stored here.
    enum : std::uint8_t { kEmpty, kOne, kList, kTable };
    static constexpr std::size_t kRawSize = std::max(sizeof(Entry), sizeof(List));

    Entry one() const noexcept { return load<Entry>(); }
    void set_one(const Entry& entry) noexcept {
        destroy_table();
        store(entry);
        kind_ = kOne;
    }
    List list() const noexcept { return load<List>(); }
    void set_list(const List& list) noexcept {
        destroy_table();
        store(list);
        kind_ = kList;
    }
    Table* table() const noexcept { return load<Table*>(); }
    void set_table(std::unique_ptr<Table> table) noexcept {
        destroy_table();
        store(table.release());
        kind_ = kTable;
    }
    // Frees the hash table, if that is the form; the caller sets the next form.
    void destroy_table() noexcept {
        if (kind_ != kTable) return;
        const std::unique_ptr<Table> owned(table());
        kind_ = kEmpty;
    }

    template <class T>
    T load() const noexcept {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kRawSize);
        T value;
        std::memcpy(&value, raw_, sizeof value);
        return value;
    }
    template <class T>
    void store(const T& value) noexcept {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kRawSize);
        std::memcpy(raw_, &value, sizeof value);
    }

    alignas(4) unsigned char raw_[kRawSize]{};
    std::uint8_t kind_ = kEmpty;
};

}  // namespace vorel
