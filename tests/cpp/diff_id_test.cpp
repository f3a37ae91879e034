// The id hash: ids that share a half never collide, ids built by simple rules spread over the
// table's groups and tags like random ones, and every input bit reaches the bits the table uses.
#include "diff_id.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vorel {
namespace {

using Hash = IdHash<NodeId>;

std::uint64_t hash_of(std::uint64_t low, std::uint64_t high) {
    return Hash{}(id_from_halves(low, high));
}

// Random values from a fixed seed, for ids whose halves vary at random.
std::uint64_t random_value(std::uint64_t i) {
    static const std::vector<std::uint64_t> values = [] {
        std::mt19937_64 random(2023);
        std::vector<std::uint64_t> v(1 << 17);
        for (std::uint64_t& value : v) value = random();
        return v;
    }();
    return values.at(i);
}

// The constants of the last issue's hash, whose faults some rows below rebuild.
constexpr std::uint64_t kOldLow = 0x9e3779b97f4a7c15u;
constexpr std::uint64_t kOldHigh = 0xd6e8feb86659fd93u;

TEST(IdHashTest, MixesEveryByte) {
    const Hash hash;
    NodeId base;
    base.bytes.fill(0xA5);
    base.bytes[7] = 0;
    std::set<std::size_t> seen{hash(base)};
    for (std::size_t byte = 0; byte < 16; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            NodeId flipped = base;
            flipped.bytes[byte] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_TRUE(seen.insert(hash(flipped)).second) << "byte " << byte << " bit " << bit;
        }
    }
}

// Flipping any one input bit of a random id flips each bit that the table reads (the low byte
// for the tag, the top bits for the group) about half the time. A mixer that leaves some input
// bit weak in either end spreads ids that differ only there onto few groups or tags.
TEST(IdHashTest, EveryInputBitReachesTheTagAndTheGroupIndex) {
    constexpr int kIds = 1 << 12;
    constexpr std::uint64_t kReadBits = 0xffff0000000000ffu;
    std::mt19937_64 random(23);
    std::vector<std::array<int, 64>> flips(128, std::array<int, 64>{});
    for (int n = 0; n < kIds; ++n) {
        const std::uint64_t low = random();
        const std::uint64_t high = random();
        const std::uint64_t base = hash_of(low, high);
        for (int bit = 0; bit < 128; ++bit) {
            const std::uint64_t flip = std::uint64_t{1} << (bit % 64);
            const std::uint64_t changed =
                base ^ (bit < 64 ? hash_of(low ^ flip, high) : hash_of(low, high ^ flip));
            for (int out = 0; out < 64; ++out) flips[bit][out] += (changed >> out) & 1;
        }
    }
    // One standard deviation of the rate is 0.008 for random bits; the bound is twelve.
    for (int bit = 0; bit < 128; ++bit) {
        for (int out = 0; out < 64; ++out) {
            if (((kReadBits >> out) & 1) == 0) continue;
            const double rate = static_cast<double>(flips[bit][out]) / kIds;
            EXPECT_NEAR(rate, 0.5, 0.1) << "input bit " << bit << ", output bit " << out;
        }
    }
}

// For a fixed half, the hash is a bijection of the other one: 2^16 ids that share a half give
// 2^16 distinct 64-bit hashes, whatever the fixed half and however the other half varies.
struct FixedHalf {
    std::string name;
    std::uint64_t value;
};

void PrintTo(const FixedHalf& row, std::ostream* os) {
    *os << row.name;
}

std::vector<FixedHalf> fixed_halves() {
    std::vector<FixedHalf> rows = {
        {"zero", 0},
        {"all ones", ~std::uint64_t{0}},
        // Under the old hash, ids with the first of these low halves collided whatever their high
        // half; with the second, whenever the high half XOR the old high constant had equal
        // 32-bit halves; a half equal to the third zeroed a product.
        {"old low constant xor 2^32", kOldLow ^ (std::uint64_t{1} << 32)},
        {"old low constant xor 1", kOldLow ^ 1},
        {"old high constant", kOldHigh},
    };
    const std::pair<const char*, std::uint64_t> constants[] = {
        {"low factor", Hash::kLowFactor},
        {"high factor", Hash::kHighFactor},
        {"mix factor", Hash::kMixFactor},
        {"final factor", Hash::kFinalFactor},
    };
    for (const auto& [name, value] : constants) {
        rows.push_back({name, value});
        rows.push_back({std::string(name) + " xor 1", value ^ 1});
        rows.push_back({std::string(name) + " xor 2^32", value ^ (std::uint64_t{1} << 32)});
    }
    std::mt19937_64 random(2316);
    for (int i = 0; i < 4; ++i) rows.push_back({"random " + std::to_string(i), random()});
    // The hash's constants may be the old ones: keep the first row of each value.
    std::set<std::uint64_t> seen;
    std::erase_if(rows, [&](const FixedHalf& row) { return !seen.insert(row.value).second; });
    return rows;
}

struct Variation {
    const char* name;
    std::uint64_t (*value)(std::uint64_t i);
};

const Variation kVariations[] = {
    {"counter", [](std::uint64_t i) { return i; }},
    {"big-endian counter", [](std::uint64_t i) { return __builtin_bswap64(i); }},
    {"counter in the high bits", [](std::uint64_t i) { return i << 48; }},
    {"equal 32-bit halves xor the old high constant",
     [](std::uint64_t i) { return (i << 32 | i) ^ kOldHigh; }},
    {"random", random_value},
};

class FixedHalfTest : public testing::TestWithParam<FixedHalf> {};

TEST_P(FixedHalfTest, NoCollisionsInTheFull64Bits) {
    constexpr std::uint64_t kIds = 1 << 16;
    const std::uint64_t fixed = GetParam().value;
    for (const bool fixed_is_low : {true, false}) {
        for (const Variation& variation : kVariations) {
            SCOPED_TRACE(std::string(fixed_is_low ? "fixed low half, " : "fixed high half, ") +
                         variation.name);
            std::vector<std::uint64_t> hashes;
            hashes.reserve(kIds);
            for (std::uint64_t i = 0; i < kIds; ++i) {
                const std::uint64_t other = variation.value(i);
                hashes.push_back(fixed_is_low ? hash_of(fixed, other) : hash_of(other, fixed));
            }
            std::ranges::sort(hashes);
            const auto collisions = hashes.end() - std::unique(hashes.begin(), hashes.end());
            EXPECT_EQ(collisions, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Halves, FixedHalfTest, testing::ValuesIn(fixed_halves()),
                         [](const auto& info) { return row_name(info); });

// Families of ids that a caller builds by a simple rule, each of which must spread over the
// table like random ids. The table takes a group of 15 slots from the hash's top bits and a
// one-byte tag from its low byte; an open-addressing table of another kind would take its low
// bits, so those are checked too. A family that collapses onto few groups or tags makes every
// insertion probe the same run of slots: quadratic time for the batch.
struct IdFamily {
    const char* name;
    NodeId (*make)(std::uint64_t i);
};

void PrintTo(const IdFamily& row, std::ostream* os) {
    *os << row.name;
}

const IdFamily kIdFamilies[] = {
    {"random",
     [](std::uint64_t i) { return id_from_halves(random_value(2 * i), random_value(2 * i + 1)); }},
    {"first half fixed", [](std::uint64_t i) { return id_from_halves(0x0123456789abcdefu, i); }},
    {"second half fixed", [](std::uint64_t i) { return id_from_halves(i, 0x0123456789abcdefu); }},
    {"first half an old constant", [](std::uint64_t i) { return id_from_halves(kOldLow, i); }},
    {"second half an old constant", [](std::uint64_t i) { return id_from_halves(i, kOldHigh); }},
    {"old constant, random",
     [](std::uint64_t i) { return id_from_halves(kOldLow, random_value(i)); }},
    {"old low constant xor 2^32, random",
     [](std::uint64_t i) {
         return id_from_halves(kOldLow ^ (std::uint64_t{1} << 32), random_value(i));
     }},
    {"old low constant xor 1, high with equal halves xor the old high constant",
     [](std::uint64_t i) { return id_from_halves(kOldLow ^ 1, (i << 32 | i) ^ kOldHigh); }},
    {"zero first half", [](std::uint64_t i) { return id_from_halves(0, i); }},
    {"zero second half", [](std::uint64_t i) { return id_from_halves(i, 0); }},
    {"big-endian counter at the end",
     [](std::uint64_t i) { return id_from_halves(0, __builtin_bswap64(i)); }},
    {"big-endian counter at the start",
     [](std::uint64_t i) { return id_from_halves(__builtin_bswap64(i), 0); }},
    {"counter in the high bits", [](std::uint64_t i) { return id_from_halves(i << 48, i << 48); }},
    {"equal halves", [](std::uint64_t i) { return id_from_halves(i, i); }},
    {"complementary halves", [](std::uint64_t i) { return id_from_halves(i, ~i); }},
    {"a big-endian 32-bit counter four times",
     [](std::uint64_t i) {
         const std::uint64_t half = __builtin_bswap64(i << 32 | i);
         return id_from_halves(half, half);
     }},
    {"time-ordered",
     [](std::uint64_t i) {
         // 48-bit milliseconds, version 7 and a 12-bit sequence, variant bits and a counter, all
         // big-endian; sixteen ids per millisecond.
         const std::uint64_t millis = 0x018f3c2a1b00u + i / 16;
         return id_from_halves(__builtin_bswap64(millis << 16 | 0x7000u | (i % 16)),
                               __builtin_bswap64(0x8000000000000000u | i));
     }},
};

// Pearson's statistic of the counts against a uniform spread over their bins.
double chi_square(const std::vector<std::size_t>& counts, std::size_t total) {
    const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
    double sum = 0;
    for (const std::size_t count : counts) {
        const double d = static_cast<double>(count) - expected;
        sum += d * d / expected;
    }
    return sum;
}

class HashSpreadTest : public testing::TestWithParam<IdFamily> {};

TEST_P(HashSpreadTest, SpreadsLikeRandomIds) {
    constexpr std::size_t kIds = 1 << 16;
    constexpr int kGroupBits = 13;  // 8192 groups of 15 slots: the table's size for kIds ids
    constexpr std::size_t kPerGroup = kIds >> kGroupBits;
    constexpr std::size_t kPerTag = kIds / 256;
    const Hash hash;
    std::vector<std::size_t> groups(1 << kGroupBits), low_buckets(1 << kGroupBits), tags(256);
    for (std::uint64_t i = 0; i < kIds; ++i) {
        const std::uint64_t h = hash(GetParam().make(i));
        ++groups[h >> (64 - kGroupBits)];
        ++low_buckets[h & ((1u << kGroupBits) - 1)];
        ++tags[h & 0xff];
    }
    // For random ids the statistic has a mean of the bins less one and a standard deviation of
    // the square root of twice that; the bound is ten deviations above the mean, far below what
    // a family that crowds onto part of the bins gives. The bounds on single bins leave room for
    // the fullest and emptiest bins of random ids.
    const auto bound = [](std::size_t bins) {
        const double df = static_cast<double>(bins - 1);
        return df + 10 * std::sqrt(2 * df);
    };
    EXPECT_LE(chi_square(groups, kIds), bound(groups.size())) << "top bits (group index)";
    EXPECT_LE(chi_square(low_buckets, kIds), bound(low_buckets.size())) << "low bits";
    EXPECT_LE(chi_square(tags, kIds), bound(tags.size())) << "low byte (tag)";
    EXPECT_LE(std::ranges::max(groups), 4 * kPerGroup) << "top bits (group index)";
    EXPECT_LE(std::ranges::max(low_buckets), 4 * kPerGroup) << "low bits";
    EXPECT_LE(std::ranges::max(tags), 2 * kPerTag) << "low byte (tag)";
    EXPECT_GE(std::ranges::min(tags), kPerTag / 2) << "low byte (tag)";
}

INSTANTIATE_TEST_SUITE_P(Families, HashSpreadTest, testing::ValuesIn(kIdFamilies),
                         [](const auto& info) { return row_name(info); });

}  // namespace
}  // namespace vorel
