// The short lists of the edge tables: a table keeps its contents and order through every growth
// and shrink. Run under ASan and valgrind, these also show that a diff destroyed or cleared with
// live lists neither leaks nor touches freed memory.
#include "diff_list_pool.hpp"
#include "diff.hpp"
#include "diff_small_table.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace vorel {
namespace {

// A table grows from one entry through every list capacity into a hash table and shrinks back,
// keeping the order of a list (insertion order, the last entry moved into an erased one's place).
TEST(SmallTableTest, GrowsAndShrinksThroughThePool) {
    using Targets = SmallTable<NodeId, float, IdHash<NodeId>>;
    ListPool pool;
    Targets targets;
    std::vector<std::pair<std::uint32_t, float>> model;
    auto listed = [&targets] {
        std::vector<std::pair<std::uint32_t, float>> out;
        targets.for_each(
            [&out](const NodeId& key, float value) { out.emplace_back(key_of(key), value); });
        return out;
    };
    for (std::uint32_t k = 0; k < 16; ++k) {
        EXPECT_TRUE(targets.insert_or_assign(id_of(k), static_cast<float>(k), pool));
        model.emplace_back(k, static_cast<float>(k));
        ASSERT_EQ(listed(), model) << k;
    }
    EXPECT_FALSE(targets.insert_or_assign(id_of(3), 0.5f, pool));
    model[3].second = 0.5f;
    ASSERT_EQ(listed(), model);
    for (const std::uint32_t k : {0u, 7u, 14u}) {
        EXPECT_TRUE(targets.erase(id_of(k), pool));
        const auto at = std::find_if(model.begin(), model.end(),
                                     [k](const auto& entry) { return entry.first == k; });
        *at = model.back();
        model.pop_back();
        ASSERT_EQ(listed(), model) << k;
    }
    EXPECT_FALSE(targets.erase(id_of(0), pool));
    for (std::uint32_t k = 100; k < 120; ++k) targets.insert_or_assign(id_of(k), 1.0f, pool);
    EXPECT_EQ(targets.size(), 33u);  // a hash table now
    for (std::uint32_t k = 100; k < 120; ++k) EXPECT_TRUE(targets.contains(id_of(k)));
    for (std::uint32_t k = 0; k < 120; ++k) targets.erase(id_of(k), pool);
    EXPECT_TRUE(targets.empty());

}

// Lists left in the pool when the diff goes, is cleared, or is replaced by another diff: the
// sanitizer and valgrind runs show that nothing leaks and nothing freed is read.
TEST(SmallTableTest, DiffsLeaveTheirListsToThePool) {
    auto fill = [](UuidGraphDiff& diff, std::uint32_t salt) {
        for (std::uint32_t from = 0; from < 300; ++from) {
            for (std::uint32_t k = 0; k < from % 40; ++k) {
                static_cast<void>(diff.add_edge(id_of(from), id_of(salt + k * 7 + from), 1.0f));
                if (k % 3 == 0) diff.delete_edge(id_of(from + 1), id_of(salt + k));
            }
        }
        diff.delete_node(id_of(salt + 70));  // builds the reverse index, with lists of its own
    };
    {
        UuidGraphDiff diff;
        fill(diff, 0);
    }  // destroyed with live lists
    UuidGraphDiff diff;
    fill(diff, 0);
    const std::size_t edges = diff.num_edges();
    diff.clear();
    EXPECT_EQ(diff.num_edges(), 0u);
    fill(diff, 0);  // the same lists again
    EXPECT_EQ(diff.num_edges(), edges);
    UuidGraphDiff other;
    fill(other, 1000);
    diff = std::move(other);  // the old lists go with the old pool
    diff.delete_edge(id_of(5), id_of(1000 + 5));
    fill(diff, 2000);
    EXPECT_GT(diff.num_edges(), 0u);
}

}  // namespace
}  // namespace vorel
