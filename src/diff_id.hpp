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

// Mixes each 64-bit half on its own, joins the two, and mixes the result twice more. Every step
// is a bijection of its input: `x ^ (x >> 32)` undoes itself, a multiply by an odd constant has
// an inverse modulo 2^64, a rotation is undone by the opposite one, and `x ^ y` is a bijection of
// `x` for a fixed `y` and of `y` for a fixed `x`. So for any fixed low half the hash is a
// bijection of the high half, and the other way round: two ids that share either half never
// collide in the full 64 bits, whatever the constants and the other half. A multiply carries
// only upwards, so each mixed half is weak in its low bits and strong in its high ones; turning
// one of them by half a word pairs weak bits with strong ones, so that equal or related halves do
// not cancel. One round after the join is not enough: a half whose two 32-bit words are equal
// loses one of them to the first shift, and what is left goes through a single multiply. The
// table takes its group index from the top bits and its tag from the low byte, so the last shift
// brings the strong top bits down. No per-process seed, on purpose; why, and what computed
// collisions cost, is in docs/design.md.
template <>
struct IdHash<NodeId> {
    using is_avalanching = void;
    static constexpr std::uint64_t kLowFactor = 0x9e3779b97f4a7c15u;
    static constexpr std::uint64_t kHighFactor = 0xd6e8feb86659fd93u;
    static constexpr std::uint64_t kMixFactor = 0x94d049bb133111ebu;
    static constexpr std::uint64_t kFinalFactor = 0xbf58476d1ce4e5b9u;

    std::size_t operator()(const NodeId& id) const noexcept {
        std::uint64_t low;
        std::uint64_t high;
        std::memcpy(&low, id.bytes.data(), 8);
        std::memcpy(&high, id.bytes.data() + 8, 8);
        const std::uint64_t joined = mix(low, kLowFactor) ^ std::rotl(mix(high, kHighFactor), 32);
        const std::uint64_t mixed = mix(mix(joined, kMixFactor), kFinalFactor);
        return static_cast<std::size_t>(mixed ^ (mixed >> 32));
    }

private:
    static std::uint64_t mix(std::uint64_t x, std::uint64_t factor) noexcept {
        return (x ^ (x >> 32)) * factor;
    }
};

}  // namespace vorel
