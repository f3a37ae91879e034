// What the core's tests share: ids made from numbers, node updates built field by field, the
// byte form of a diff, and the few reporting helpers that several tests need.
#pragma once

#include "bytes.hpp"
#include "diff.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorel {

// --- Ids ---

// Distinct ids from numbers: the number's bytes over a fixed pattern, the two low ones in
// different halves, so that even small numbers vary both halves that the hash mixes on their own.
inline NodeId id_of(std::uint32_t key) {
    NodeId id;
    id.bytes.fill(0x5a);
    id.bytes[3] = static_cast<std::uint8_t>(key);
    id.bytes[12] = static_cast<std::uint8_t>(key >> 8);
    id.bytes[6] = static_cast<std::uint8_t>(key >> 16);
    id.bytes[9] = static_cast<std::uint8_t>(key >> 24);
    return id;
}

// The number an id of `id_of` was made from.
inline std::uint32_t key_of(const NodeId& id) {
    return std::uint32_t{id.bytes[3]} | std::uint32_t{id.bytes[12]} << 8 |
           std::uint32_t{id.bytes[6]} << 16 | std::uint32_t{id.bytes[9]} << 24;
}

// The id whose bytes count up from `first`, easy to spot in a byte vector written out by hand.
inline NodeId counting_id(std::uint8_t first) {
    NodeId id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        id.bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return id;
}

// The id whose first and second 8 bytes hold `low` and `high` as the hash reads them.
inline NodeId id_from_halves(std::uint64_t low, std::uint64_t high) {
    NodeId id;
    std::memcpy(id.bytes.data(), &low, 8);
    std::memcpy(id.bytes.data() + 8, &high, 8);
    return id;
}

// The id's bytes in lower-case hex, as the reader's messages name it.
inline std::string hex(const NodeId& id) {
    std::string out;
    char pair[3];
    for (const std::uint8_t byte : id.bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

// --- Node updates ---

// The fields of an update, each absent unless given: make_update({.label = "A", .red = 1}).
struct Fields {
    std::optional<std::string_view> label = {};
    std::optional<float> size = {};
    std::optional<std::string_view> url = {};
    std::optional<std::uint8_t> red = {};
    std::optional<std::uint8_t> green = {};
    std::optional<std::uint8_t> blue = {};
    std::optional<bool> show_label = {};
};

inline NodeUpdate make_update(const Fields& fields) {
    NodeUpdate update;
    if (fields.label) update.set_label(*fields.label);
    if (fields.size) update.set_size(*fields.size);
    if (fields.url) update.set_url(*fields.url);
    if (fields.red) update.set_red(*fields.red);
    if (fields.green) update.set_green(*fields.green);
    if (fields.blue) update.set_blue(*fields.blue);
    if (fields.show_label) update.set_show_label(*fields.show_label);
    return update;
}

// An update that varies with `step`: labels on both sides of the inline limit (so that moves and
// resets of heap texts run too), some sizes, some long URLs, some colours.
inline NodeUpdate update_for(std::uint32_t step) {
    NodeUpdate update;
    if (step % 3 != 0) update.set_label(std::string(step % 23, static_cast<char>('a' + step % 26)));
    if (step % 2 == 0) update.set_size(static_cast<float>(step));
    if (step % 5 == 0) update.set_url(std::string(20 + step % 7, 'u'));
    if (step % 4 == 0) update.set_red(static_cast<std::uint8_t>(step));
    return update;
}

// --- Byte form ---

// The byte form of a diff. Equal bytes mean equal contents in the same table order, so tests
// compare two diffs by it.
inline std::vector<std::byte> encoded(const UuidGraphDiff& diff) {
    const auto result = graph_diff_to_bytes(diff);
    if (!std::holds_alternative<DiffBytes>(result)) {
        ADD_FAILURE() << "the diff could not be encoded";
        return {};
    }
    return std::get<DiffBytes>(result).to_vector();
}

// --- Reporting ---

// A test name from a row's description: gtest takes letters, digits and underscores only.
template <class Info>
std::string row_name(const Info& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Bytes that malloc has handed out and not yet taken back.
inline std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Whether heap_in_use sees allocations: not under a sanitizer or valgrind, whose allocators
// replace malloc's and keep no such figures.
inline bool heap_is_measurable() {
    const std::size_t before = heap_in_use();
    void* volatile block = std::malloc(1 << 16);  // volatile: the pair must not be elided
    const bool measured = heap_in_use() != before;
    std::free(block);
    return measured;
}

}  // namespace vorel
