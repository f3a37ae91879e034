// A map (or, with `NoValue`, a set) tuned for the many tiny collections of a graph diff: the
// targets of one source, the sources of one target. Most of them hold one entry, so the first
// entry lives inline; up to `kListMax` entries live in a short array searched linearly; beyond
// that they move into an open-addressing hash table. A general hash table per source would cost
// a few hundred bytes even for a single entry, which dominates a diff with millions of sources.
#pragma once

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
    void reserve(std::size_t count) {
        if (storage_.index() != kEmpty || count <= 1) return;
        if (count <= kListMax) {
            const auto capacity = static_cast<std::uint32_t>(count);
            storage_ = List{std::make_unique_for_overwrite<Entry[]>(capacity), 0, capacity};
        } else {
            auto table = std::make_unique<Table>();
            table->reserve(count);
            storage_ = std::move(table);
        }
    }

    // Stores `value` under `key`, overwriting an earlier value. Returns true when `key` is new.
    bool insert_or_assign(const Key& key, const Value& value) {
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
                List list{std::make_unique_for_overwrite<Entry[]>(2), 2, 2};
                list.entries[0] = one;
                list.entries[1] = Entry{key, value};
                storage_ = std::move(list);
                return true;
            }
            case kList: {
                List& list = std::get<kList>(storage_);
                if (Entry* found = list.find(key)) {
                    found->value = value;
                    return false;
                }
                if (list.size < kListMax) {
                    list.push_back(Entry{key, value});
                    return true;
                }
                auto table = std::make_unique<Table>();
                table->reserve(kListMax + 1);
                for (const Entry& entry : list.view()) table_insert(*table, entry);
                table_insert(*table, Entry{key, value});
                storage_ = std::move(table);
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

    bool insert(const Key& key) requires std::is_same_v<Value, NoValue> {
        return insert_or_assign(key, NoValue{});
    }

    // Adds a key that the caller knows to be absent, without searching for it first.
    void insert_new(const Key& key) requires std::is_same_v<Value, NoValue> {
        switch (storage_.index()) {
            case kEmpty:
                storage_.template emplace<kOne>(Entry{key, NoValue{}});
                return;
            case kList: {
                List& list = std::get<kList>(storage_);
                if (list.size < kListMax) {
                    list.push_back(Entry{key, NoValue{}});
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
        insert_or_assign(key, NoValue{});
    }

    // Removes `key`; returns true when it was present. A table that becomes empty owns nothing.
    bool erase(const Key& key) noexcept {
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
                    const Entry last = list.entries[0];  // emplace frees the list first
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

private:
    static constexpr bool kIsSet = std::is_same_v<Value, NoValue>;
    static constexpr std::uint32_t kListMax = 16;

    struct Entry {
        Key key;
        [[no_unique_address]] Value value;
    };
    static_assert(std::is_trivially_copyable_v<Entry>);

    struct List {
        std::unique_ptr<Entry[]> entries;
        std::uint32_t size;
        std::uint32_t capacity;

        Entry* find(const Key& key) const noexcept {
            Entry* end = entries.get() + size;
            Entry* found =
                std::find_if(entries.get(), end, [&](const Entry& e) { return e.key == key; });
            return found == end ? nullptr : found;
        }
        void push_back(const Entry& entry) {
            if (size == capacity) {
                // Growing by half keeps the unused tail small: most lists stay short for good.
                const std::uint32_t grown_capacity = std::min(kListMax, capacity + capacity / 2);
                auto grown = std::make_unique_for_overwrite<Entry[]>(grown_capacity);
                std::copy(entries.get(), entries.get() + size, grown.get());
                entries = std::move(grown);
                capacity = grown_capacity;
            }
            entries[size++] = entry;
        }
        std::span<const Entry> view() const noexcept { return {entries.get(), size}; }
    };

    using Table = std::conditional_t<kIsSet, boost::unordered_flat_set<Key, Hash>,
                                     boost::unordered_flat_map<Key, Value, Hash>>;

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
