// The huge-page advice on the memory of a byte form: only the whole huge pages inside the range
// are named, so that the advice never reaches a neighbouring block.
#include "diff_huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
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

int record_advice(void* start, std::size_t length, int advice) noexcept {
    given.push_back({reinterpret_cast<std::uintptr_t>(start), length, advice});
    return 0;
}

// Puts the recording advice in place for one test and the system's back afterwards.
class Recorder {
public:
    Recorder() {
        given.clear();
        huge_pages::advise_function() = &record_advice;
    }
    ~Recorder() { huge_pages::advise_function() = &huge_pages::system_advise; }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
};

TEST(HugePageAdviceTest, AdvisesTheWholeHugePagesInsideARange) {
    const Recorder recorder;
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

}  // namespace
}  // namespace vorel
