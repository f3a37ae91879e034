// The pool of the diff's short lists: blocks are reused at their own size only, reset frees them
// all and keeps the chunks, and the tables that cut their lists from it keep their contents and
// order through every growth and shrink. Run under ASan and valgrind, these also show that a diff
// destroyed or cleared with live lists neither leaks nor touches freed memory.
#include "diff_list_pool.hpp"
#include "diff.hpp"
#include "diff_small_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#ifdef VOREL_LIST_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vorel {
namespace {

NodeId id(std::uint32_t key) {
    NodeId id;
    id.bytes.fill(0x5a);
    std::memcpy(id.bytes.data() + 4, &key, sizeof key);
    return id;
}

std::uintptr_t address(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block);
}

TEST(ListPoolTest, ReusesAFreedBlockForItsOwnSizeOnly) {
    ListPool pool;
    void* a = pool.allocate(40);
    void* b = pool.allocate(60);
    pool.deallocate(a, 40);
    pool.deallocate(b, 60);
    // Sizes round up to 8 bytes: 33 to 40 share a free list, 57 to 64 another.
    void* c = pool.allocate(48);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(pool.allocate(33), a);
    EXPECT_EQ(pool.allocate(64), b);
    // The most recently freed block of a size comes back first.
    void* d = pool.allocate(40);
    pool.deallocate(a, 40);
    pool.deallocate(d, 40);
    EXPECT_EQ(pool.allocate(40), d);
    EXPECT_EQ(pool.allocate(40), a);
}

// Blocks of every size are 8-aligned, do not overlap, and keep what is written into them while
// others are freed and reused around them.
TEST(ListPoolTest, BlocksAreAlignedAndDisjoint) {
    ListPool pool;
    struct Live {
        unsigned char* data;
        std::size_t bytes;
        unsigned char fill;
    };
    std::vector<Live> live;
    std::uint32_t state = 12345;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int step = 0; step < 20'000; ++step) {
        if (!live.empty() && next() % 3 == 0) {
            const std::size_t victim = next() % live.size();
            const Live& block = live[victim];
            for (std::size_t i = 0; i < block.bytes; ++i) {
                ASSERT_EQ(block.data[i], block.fill) << "step " << step;
            }
            pool.deallocate(block.data, block.bytes);
            live[victim] = live.back();
            live.pop_back();
            continue;
        }
        const std::size_t bytes = 1 + next() % ListPool::kMaxBlock;
        auto* data = static_cast<unsigned char*>(pool.allocate(bytes));
        ASSERT_EQ(address(data) % 8, 0u);
        const auto fill = static_cast<unsigned char>(step);
        std::memset(data, fill, bytes);
        live.push_back({data, bytes, fill});
    }
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    for (const Live& block : live) {
        for (std::size_t i = 0; i < block.bytes; ++i) ASSERT_EQ(block.data[i], block.fill);
        ranges.emplace_back(address(block.data), address(block.data) + block.bytes);
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        EXPECT_LE(ranges[i - 1].second, ranges[i].first);
}

TEST(ListPoolTest, ChunksDoubleUpToTheLastSize) {
    ListPool pool;
    EXPECT_EQ(pool.reserved_bytes(), 0u);  // a new pool allocates nothing
    pool.allocate(8);
    EXPECT_EQ(pool.reserved_bytes(), ListPool::kFirstChunk);
    std::size_t cut = 8;
    while (pool.reserved_bytes() < 4 * ListPool::kLastChunk) {
        pool.allocate(ListPool::kMaxBlock);
        cut += ListPool::kMaxBlock;
    }
    // 4 + 8 + ... + 1024 KiB, then chunks of the last size; never more than one chunk ahead of use.
    EXPECT_EQ(pool.reserved_bytes() % ListPool::kLastChunk,
              ListPool::kLastChunk - ListPool::kFirstChunk);
    EXPECT_LT(pool.reserved_bytes(), cut + ListPool::kLastChunk + ListPool::kMaxBlock * 16);
}

// reset frees every block at once: the same blocks are cut again from the same chunks, and a
// block that was on a free list before is not handed out twice.
TEST(ListPoolTest, ResetReusesTheChunks) {
    ListPool pool;
    std::vector<void*> first;
    for (int i = 0; i < 30'000; ++i) first.push_back(pool.allocate(24 + 8 * (i % 5)));
    for (int i = 0; i < 1000; ++i) pool.deallocate(first[i], 24 + 8 * (i % 5));
    const std::size_t reserved = pool.reserved_bytes();
    pool.reset();
    std::set<void*> again;
    for (int i = 0; i < 30'000; ++i) {
        EXPECT_TRUE(again.insert(pool.allocate(24 + 8 * (i % 5))).second) << i;
    }
    EXPECT_EQ(pool.reserved_bytes(), reserved);
    EXPECT_EQ(again, std::set<void*>(first.begin(), first.end()));
}

TEST(ListPoolTest, MovingHandsOverEveryBlock) {
    ListPool pool;
    auto* block = static_cast<std::uint64_t*>(pool.allocate(16));
    block[0] = 7;
    void* freed = pool.allocate(16);
    pool.deallocate(freed, 16);
    ListPool moved(std::move(pool));
    EXPECT_EQ(pool.reserved_bytes(), 0u);
    EXPECT_EQ(block[0], 7u);
    EXPECT_EQ(moved.allocate(16), freed);
    pool = std::move(moved);  // the moved-from pool is usable again
    EXPECT_NE(pool.allocate(16), freed);
    EXPECT_EQ(moved.reserved_bytes(), 0u);
    moved.allocate(16);
    EXPECT_EQ(moved.reserved_bytes(), ListPool::kFirstChunk);
}

#ifdef VOREL_LIST_POOL_ASAN
// Under AddressSanitizer a freed block and memory not yet cut are poisoned, so a list used after
// its block went back to the pool is reported.
TEST(ListPoolTest, FreedBlocksArePoisoned) {
    ListPool pool;
    auto* block = static_cast<char*>(pool.allocate(40));
    EXPECT_EQ(__asan_region_is_poisoned(block, 40), nullptr);
    EXPECT_TRUE(__asan_address_is_poisoned(block + 40));
    pool.deallocate(block, 40);
    EXPECT_TRUE(__asan_address_is_poisoned(block + 8));
    EXPECT_EQ(pool.allocate(40), block);
    EXPECT_EQ(__asan_region_is_poisoned(block, 40), nullptr);
    pool.reset();
    EXPECT_TRUE(__asan_address_is_poisoned(block));
}
#endif

// A table grows from one entry through every list capacity into a hash table and shrinks back,
// keeping the order of a list (insertion order, the last entry moved into an erased one's place)
// and giving every list back to the pool: the pool's free lists then hold every block it cut.
TEST(SmallTableTest, GrowsAndShrinksThroughThePool) {
    using Targets = SmallTable<NodeId, float, IdHash<NodeId>>;
    ListPool pool;
    Targets targets;
    std::vector<std::pair<std::uint32_t, float>> model;
    auto listed = [&targets] {
        std::vector<std::pair<std::uint32_t, float>> out;
        targets.for_each([&out](const NodeId& key, float value) {
            std::uint32_t k;
            std::memcpy(&k, key.bytes.data() + 4, sizeof k);
            out.emplace_back(k, value);
        });
        return out;
    };
    for (std::uint32_t k = 0; k < 16; ++k) {
        EXPECT_TRUE(targets.insert_or_assign(id(k), static_cast<float>(k), pool));
        model.emplace_back(k, static_cast<float>(k));
        ASSERT_EQ(listed(), model) << k;
    }
    EXPECT_FALSE(targets.insert_or_assign(id(3), 0.5f, pool));
    model[3].second = 0.5f;
    ASSERT_EQ(listed(), model);
    for (const std::uint32_t k : {0u, 7u, 14u}) {
        EXPECT_TRUE(targets.erase(id(k), pool));
        const auto at = std::find_if(model.begin(), model.end(),
                                     [k](const auto& entry) { return entry.first == k; });
        *at = model.back();
        model.pop_back();
        ASSERT_EQ(listed(), model) << k;
    }
    EXPECT_FALSE(targets.erase(id(0), pool));
    for (std::uint32_t k = 100; k < 120; ++k) targets.insert_or_assign(id(k), 1.0f, pool);
    EXPECT_EQ(targets.size(), 33u);  // a hash table now
    for (std::uint32_t k = 100; k < 120; ++k) EXPECT_TRUE(targets.contains(id(k)));
    for (std::uint32_t k = 0; k < 120; ++k) targets.erase(id(k), pool);
    EXPECT_TRUE(targets.empty());

    // Every block went back: a second table of the same history cuts nothing new.
    const std::size_t reserved = pool.reserved_bytes();
    Targets again;
    for (std::uint32_t k = 0; k < 16; ++k) again.insert_or_assign(id(k), 1.0f, pool);
    again.release(pool);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(pool.reserved_bytes(), reserved);
}

// Lists left in the pool when the diff goes, is cleared, or is replaced by another diff: the
// sanitizer and valgrind runs show that nothing leaks and nothing freed is read.
TEST(SmallTableTest, DiffsLeaveTheirListsToThePool) {
    auto fill = [](UuidGraphDiff& diff, std::uint32_t salt) {
        for (std::uint32_t from = 0; from < 300; ++from) {
            for (std::uint32_t k = 0; k < from % 40; ++k) {
                static_cast<void>(diff.add_edge(id(from), id(salt + k * 7 + from), 1.0f));
                if (k % 3 == 0) diff.delete_edge(id(from + 1), id(salt + k));
            }
        }
        diff.delete_node(id(salt + 70));  // builds the reverse index, with lists of its own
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
    fill(diff, 0);  // the same lists again, from the kept chunks
    EXPECT_EQ(diff.num_edges(), edges);
    UuidGraphDiff other;
    fill(other, 1000);
    diff = std::move(other);  // the old lists go with the old pool
    diff.delete_edge(id(5), id(1000 + 5));
    fill(diff, 2000);
    EXPECT_GT(diff.num_edges(), 0u);
}

}  // namespace
}  // namespace vorel
