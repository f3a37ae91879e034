// The allocator of the big tables: which blocks get the huge-page advice and where, and that the
// advice failing changes nothing for the caller.
#include "huge_page_allocator.hpp"
#include "diff.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorel {
namespace {

using huge_pages::kHugePageSize;

struct Advice {
    std::uintptr_t start;
    std::size_t length;
    int advice;
};

std::vector<Advice> given;  // every advice asked for while a Recorder is active
bool refuse = false;

int record_advice(void* start, std::size_t length, int advice) noexcept {
    given.push_back({reinterpret_cast<std::uintptr_t>(start), length, advice});
    if (refuse) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Puts the recording advice in place for one test and the system's back afterwards.
class Recorder {
public:
    explicit Recorder(bool refusing) {
        given.clear();
        refuse = refusing;
        huge_pages::advise_function() = &record_advice;
    }
    ~Recorder() { huge_pages::advise_function() = &huge_pages::system_advise; }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
};

TEST(HugePageAllocatorTest, AdvisesOnlyBlocksOfAHugePageOrMore) {
    const Recorder recorder(false);
    HugePageAllocator<std::uint64_t> allocator;
    struct Case {
        std::size_t count;
        bool advised;
    };
    const Case cases[] = {
        {1, false},
        {kHugePageSize / 8 - 1, false},
        {kHugePageSize / 8, true},
        {kHugePageSize / 8 * 3 + 5, true},  // the tail beyond the last whole huge page: not named
    };
    for (const Case& c : cases) {
        given.clear();
        std::uint64_t* block = allocator.allocate(c.count);
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        const std::size_t bytes = c.count * sizeof(std::uint64_t);
        if (c.advised) {
            EXPECT_EQ(address % kHugePageSize, 0u) << c.count;
            ASSERT_EQ(given.size(), 1u) << c.count;
            EXPECT_EQ(given[0].start, address);
            EXPECT_EQ(given[0].length, bytes / kHugePageSize * kHugePageSize);
            EXPECT_EQ(given[0].advice, MADV_HUGEPAGE);
        } else {
            EXPECT_TRUE(given.empty()) << c.count;
        }
        std::memset(block, 0x5a, bytes);  // every byte is the caller's
        allocator.deallocate(block, c.count);
    }
}

TEST(HugePageAllocatorTest, AdvisesTheWholeHugePagesInsideARange) {
    const Recorder recorder(false);
    const std::uintptr_t base = 64 * kHugePageSize;  // never touched: only the arithmetic counts
    struct Case {
        std::uintptr_t start;
        std::size_t length;
        std::uintptr_t advised_start;  // 0: no advice
        std::size_t advised_length;
    };
    const Case cases[] = {
        {base, kHugePageSize, base, kHugePageSize},
        {base + 16, kHugePageSize, 0, 0},
        {base + 16, 2 * kHugePageSize, base + kHugePageSize, kHugePageSize},
        {base - 4096, 3 * kHugePageSize + 8192, base, 3 * kHugePageSize},
        {base, kHugePageSize - 1, 0, 0},
        {base, 0, 0, 0},
    };
    for (const Case& c : cases) {
        given.clear();
        huge_pages::advise_interior(reinterpret_cast<void*>(c.start), c.length);
        if (c.advised_start == 0) {
            EXPECT_TRUE(given.empty()) << c.start - base << " + " << c.length;
            continue;
        }
        ASSERT_EQ(given.size(), 1u) << c.start - base << " + " << c.length;
        EXPECT_EQ(given[0].start, c.advised_start);
        EXPECT_EQ(given[0].length, c.advised_length);
    }
}

// Where the kernel refuses the advice (no huge pages, an old kernel, a seccomp filter), the
// tables grow and work exactly as with it.
TEST(HugePageAllocatorTest, TablesWorkWhereTheAdviceFails) {
    const Recorder recorder(true);
    UuidGraphDiff diff;
    constexpr std::uint32_t kCount = 200'000;  // the node table passes 2 MiB on the way
    auto node = [](std::uint32_t n) {
        NodeId id;
        std::memcpy(id.bytes.data(), &n, sizeof n);
        std::memcpy(id.bytes.data() + 8, &n, sizeof n);
        return id;
    };
    for (std::uint32_t n = 0; n < kCount; ++n) {
        NodeUpdate update;
        update.set_size(static_cast<float>(n));
        diff.add_or_update_node(node(n), std::move(update));
        static_cast<void>(diff.add_edge(node(n), node(n + 1), 1.0f));
    }
    EXPECT_FALSE(given.empty()) << "no table reached a huge page";
    EXPECT_EQ(diff.num_nodes(), kCount);
    EXPECT_EQ(diff.num_edges(), kCount);
    for (std::uint32_t n = 0; n < kCount; n += 997) {
        const auto found = diff.new_or_updated_nodes().find(node(n));
        ASSERT_NE(found, diff.new_or_updated_nodes().end());
        EXPECT_EQ(found->second.size(), static_cast<float>(n));
    }
    diff.clear();
    EXPECT_EQ(diff.num_nodes(), 0u);
}

// With the real call: whatever the kernel answers, the block is usable.
TEST(HugePageAllocatorTest, SystemAdviceLeavesBlocksUsable) {
    HugePageAllocator<std::byte> allocator;
    constexpr std::size_t kBytes = 3 * kHugePageSize + 123;
    std::byte* block = allocator.allocate(kBytes);
    std::memset(block, 1, kBytes);
    EXPECT_EQ(block[kBytes - 1], std::byte{1});
    allocator.deallocate(block, kBytes);
}

}  // namespace
}  // namespace vorel
