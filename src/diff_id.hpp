// The ids of a diff: a node's UUID as 16 bytes, and the hash that every table of the diff uses
// for them. Knows nothing of Python.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace vorel {

// A node's UUID as the 16 bytes the caller gave, never parsed or reordered.
struct NodeId {
    std::array<std::uint8_t, 16> bytes{};
    // Two 8-byte compares: the defaulted comparison becomes a call to memcmp, and ids are
    // compared on every probe of every table.
    friend bool operator==(const NodeId& a, const NodeId& b) noexcept {
        std::uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a.bytes.data(), 8);
        std::memcpy(&a1, a.bytes.data() + 8, 8);
        std::memcpy(&b0, b.bytes.data(), 8);
        std::memcpy(&b1, b.bytes.data() + 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
};

using Weight = float;

// How a diff hashes its ids. Defaults to std::hash; NodeId has its own below.
template <class Id>
struct IdHash : std::hash<Id> {};

// Multiplies the two 64-bit halves, each offset by a fixed constant, into 128 bits and folds the
// product; XORs both halves back in (the second turned by half a word, so that equal halves do
// not cancel), so that a half equal to its constant, which zeroes the product, leaves the other
// half in charge; then spreads the sum over every bit with a second
// multiply-fold by a constant. The table takes its group index from the top bits and its tag
// from the low byte, so both ends must be well mixed. There is no per-process seed: the same
// operations give the same table order (and the same encoded bytes) in every run. Ids built by
// any simple rule (a fixed or zero half, equal or complementary halves, counters in either byte
// order or in the high bits, time-ordered UUIDs) spread like random ones; only ids searched for
// offline against this very function can be made to collide, which costs speed, never
// correctness.
template <>
struct IdHash<NodeId> {
    using is_avalanching = void;
    std::size_t operator()(const NodeId& id) const noexcept {
        std::uint64_t low;
        std::uint64_t high;
        std::memcpy(&low, id.bytes.data(), 8);
        std::memcpy(&high, id.bytes.data() + 8, 8);
        const std::uint64_t product =
            fold(static_cast<unsigned __int128>(low ^ 0x9e3779b97f4a7c15u) *
                 (high ^ 0xd6e8feb86659fd93u));
        const std::uint64_t sum = product ^ low ^ std::rotl(high, 32);
        std::uint64_t mixed = (sum ^ (sum >> 32)) * 0xd6e8feb86659fd93u;
        mixed = (mixed ^ (mixed >> 32)) * 0xd6e8feb86659fd93u;
        return static_cast<std::size_t>(mixed ^ (mixed >> 32));
    }

private:
    static std::uint64_t fold(unsigned __int128 product) noexcept {
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }
};

}  // namespace vorel
