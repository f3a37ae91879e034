// The node table against a plain table of the updates themselves (of the index's map type): the
// same operations must leave the same entries in the same iteration order (the encoded bytes
// depend on it), and the store must reuse the slots of erased nodes.
#include "diff_node_table.hpp"
#include "diff.hpp"
#include "diff_compact_map.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vorel {
namespace {

using Table = NodeTable<NodeId, NodeUpdate, IdHash<NodeId>>;
using Plain = CompactMap<NodeId, NodeUpdate, IdHash<NodeId>>;

TEST(NodeTable, KeepsTheOrderAndContentsOfAPlainTable) {
    for (const std::uint32_t pool : {10u, 40u, 3000u}) {
        std::mt19937 rng(pool);
        Table table;
        Plain plain;
        for (std::uint32_t step = 0; step < 40'000; ++step) {
            const NodeId id = id_of(rng() % pool);
            const auto choice = rng() % 100;
            if (choice < 70) {
                table.upsert(id, update_for(step));
                const auto [entry, inserted] = plain.try_emplace(id, update_for(step));
                if (!inserted) entry->second.add_assign(update_for(step));
            } else if (choice < 98) {
                table.erase(id);
                plain.erase(id);
            } else if (choice == 98) {
                table.clear();
                plain.clear();
            } else {
                EXPECT_EQ(table.insert_new(id, update_for(step)),
                          plain.try_emplace(id, update_for(step)).second);
            }
            if (step % 997 == 0 || step + 1 == 40'000) {
                ASSERT_EQ(table.size(), plain.size());
                auto expected = plain.begin();
                for (const auto& [stored_id, update] : table) {
                    ASSERT_TRUE(stored_id == expected->first);
                    ASSERT_EQ(update, expected->second);
                    ++expected;
                }
                const auto found = table.find(id);
                ASSERT_EQ(found == table.end(), !plain.contains(id));
                if (found != table.end()) {
                    EXPECT_EQ(found->second, plain.find(id)->second);
                }
            }
        }
    }
}

TEST(NodeTable, ReusesTheSlotsOfErasedNodes) {
    Table table;
    for (std::uint32_t key = 0; key < 500; ++key) table.upsert(id_of(key), update_for(key + 1));
    const std::size_t capacity = table.capacity();
    for (int round = 1; round <= 20; ++round) {
        for (std::uint32_t key = 0; key < 500; ++key) table.erase(id_of(key + 500 * (round - 1)));
        EXPECT_TRUE(table.empty());
        for (std::uint32_t key = 0; key < 500; ++key) {
            table.upsert(id_of(key + 500 * round), update_for(key + 5));
        }
    }
    EXPECT_EQ(table.capacity(), capacity);
    // A reused slot holds the new node's update and nothing of the old one's.
    for (std::uint32_t key = 0; key < 500; ++key) {
        const auto found = table.find(id_of(key + 500 * 20));
        ASSERT_NE(found, table.end());
        EXPECT_EQ(found->second, update_for(key + 5));
    }
}

TEST(NodeTable, MovesWithItsUpdates) {
    Table table;
    for (std::uint32_t key = 0; key < 300; ++key) table.upsert(id_of(key), update_for(key));
    Table moved(std::move(table));
    EXPECT_TRUE(table.empty());
    table.upsert(id_of(1), update_for(7));  // the moved-from table is usable
    EXPECT_EQ(table.size(), 1u);
    ASSERT_EQ(moved.size(), 300u);
    EXPECT_EQ(moved.find(id_of(299))->second, update_for(299));
    table = std::move(moved);
    EXPECT_EQ(table.size(), 300u);
    EXPECT_EQ(table.find(id_of(1))->second, update_for(1));
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace vorel
