// The map that starts as a short array and moves into a Boost table at its ninth entry: the same
// contents as a std::map through random operations around that switch, entries constructed and
// destroyed exactly once, the array's order while small, and the Boost table's order (for the
// same history) once big, which it stays through clear().
#include "diff_compact_map.hpp"

#include <gtest/gtest.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace vorel {
namespace {

// A value that counts the live instances, so that a lost or doubly destroyed entry shows.
struct Counted {
    static inline int live = 0;
    std::uint32_t value = 0;

    explicit Counted(std::uint32_t v = 0) noexcept : value(v) { ++live; }
    Counted(Counted&& other) noexcept : value(other.value) { ++live; }
    Counted& operator=(Counted&& other) noexcept {
        value = other.value;
        return *this;
    }
    ~Counted() { --live; }
};

using Hash = std::hash<std::uint32_t>;
using Map = CompactMap<std::uint32_t, Counted, Hash>;
using Set = CompactSet<std::uint32_t, Hash>;
constexpr std::size_t kSmallMax = Map::kSmallMax;

template <class Table>
std::vector<std::uint32_t> keys_in_order(const Table& table) {
    std::vector<std::uint32_t> keys;
    for (const auto& entry : table) {
        if constexpr (requires { entry.first; }) {
            keys.push_back(entry.first);
        } else {
            keys.push_back(entry);
        }
    }
    return keys;
}

void expect_same(const Map& map, const std::map<std::uint32_t, std::uint32_t>& model) {
    ASSERT_EQ(map.size(), model.size());
    ASSERT_EQ(map.empty(), model.empty());
    std::map<std::uint32_t, std::uint32_t> seen;
    for (const auto& [key, counted] : map) ASSERT_TRUE(seen.emplace(key, counted.value).second);
    ASSERT_EQ(seen, model);
}

// Pools of keys for a map that stays small, one that crosses the threshold back and forth (by
// size; it stays big once it has crossed) and one that grows well past it.
TEST(CompactMapTest, AgreesWithAnOrderedMapAroundTheSwitch) {
    for (const std::uint32_t pool : {6u, 12u, 60u}) {
        SCOPED_TRACE(pool);
        std::mt19937 rng(pool);
        {
            Map map;
            std::map<std::uint32_t, std::uint32_t> model;
            for (std::uint32_t step = 0; step < 20'000; ++step) {
                const std::uint32_t key = rng() % pool;
                const auto choice = rng() % 100;
                if (choice < 35) {
                    const auto [at, added] = map.try_emplace(key, step);
                    ASSERT_EQ(added, model.try_emplace(key, step).second);
                    ASSERT_EQ(at->first, key);
                    ASSERT_EQ(at->second.value, model.at(key));
                } else if (choice < 50) {
                    map[key].value = step;
                    model[key] = step;
                } else if (choice < 70) {
                    ASSERT_EQ(map.erase(key), model.erase(key));
                } else if (choice < 85) {
                    // Erasing through find, which is how the diff erases.
                    const auto found = map.find(key);
                    ASSERT_EQ(found == map.end(), !model.contains(key));
                    if (found != map.end()) {
                        ASSERT_EQ(found->second.value, model.at(key));
                        map.erase(found);
                        model.erase(key);
                    }
                } else if (choice < 98) {
                    ASSERT_EQ(map.contains(key), model.contains(key));
                    const Map& view = map;
                    ASSERT_EQ(view.find(key) == view.end(), !model.contains(key));
                } else if (choice == 98) {
                    map.reserve(rng() % (2 * kSmallMax));
                } else {
                    map.clear();
                    model.clear();
                }
                expect_same(map, model);
                ASSERT_EQ(Counted::live, static_cast<int>(model.size()));
            }
            Map moved(std::move(map));
            expect_same(moved, model);
            expect_same(map, {});
            map.try_emplace(1, 1u);  // a moved-from map works as a new one
            moved = std::move(map);
            expect_same(moved, {{1, 1}});
        }
        ASSERT_EQ(Counted::live, 0);
    }
}

TEST(CompactMapTest, SetAgreesWithAnOrderedSetAroundTheSwitch) {
    for (const std::uint32_t pool : {6u, 12u, 60u}) {
        SCOPED_TRACE(pool);
        std::mt19937 rng(pool);
        Set set;
        std::set<std::uint32_t> model;
        for (std::uint32_t step = 0; step < 20'000; ++step) {
            const std::uint32_t key = rng() % pool;
            const auto choice = rng() % 100;
            if (choice < 50) {
                ASSERT_EQ(set.insert(key).second, model.insert(key).second);
            } else if (choice < 80) {
                ASSERT_EQ(set.erase(key), model.erase(key));
            } else if (choice < 99) {
                ASSERT_EQ(set.contains(key), model.contains(key));
            } else {
                set.clear();
                model.clear();
            }
            const auto keys = keys_in_order(set);
            ASSERT_EQ(std::set<std::uint32_t>(keys.begin(), keys.end()), model);
            ASSERT_EQ(keys.size(), model.size());
            ASSERT_EQ(set.size(), model.size());
        }
    }
}

// The order is the array's while small (an erased entry's place taken by the last one), then that
// of a Boost table given the array's entries in order and everything after; clear() keeps the
// Boost form, so the order stays the table's.
TEST(CompactMapTest, OrderIsTheArraysThenTheBigTables) {
    Map map;
    for (std::uint32_t key = 100; key < 100 + kSmallMax; ++key) map.try_emplace(key, key);
    map.erase(102u);
    EXPECT_EQ(keys_in_order(map), (std::vector<std::uint32_t>{100, 101, 107, 103, 104, 105, 106}));
    map.try_emplace(200u);
    EXPECT_EQ(map.max_load(), kSmallMax);
    map.try_emplace(201u);  // the ninth entry

    boost::unordered_flat_map<std::uint32_t, int, Hash> big;
    big.reserve(kSmallMax + 1);
    for (const std::uint32_t key : {100u, 101u, 107u, 103u, 104u, 105u, 106u, 200u}) big[key];
    big[201];
    const auto order_of_big = [&big] {
        std::vector<std::uint32_t> keys;
        for (const auto& [key, value] : big) keys.push_back(key);
        return keys;
    };
    EXPECT_EQ(keys_in_order(map), order_of_big());
    EXPECT_EQ(map.max_load(), big.max_load());
    EXPECT_EQ(map.bucket_count(), big.bucket_count());

    map.clear();
    big.clear();
    // Keys whose table order differs from their insertion order.
    const std::vector<std::uint32_t> keys = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const std::uint32_t key : keys) {
        map.try_emplace(key);
        big[key];
    }
    ASSERT_NE(order_of_big(), keys);
    EXPECT_EQ(keys_in_order(map), order_of_big());
}

}  // namespace
}  // namespace vorel
