// The byte form of a diff: four length-prefixed sections, little-endian, in which every node
// update travels as a compact JSON text. Knows nothing of Python.
#pragma once

#include "bytes_json_number.hpp"
#include "diff.hpp"
#include "node_update.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorel {

// The JSON text of one node update: fixed member order, absent fields left out, no whitespace.
std::string node_update_to_json(const NodeUpdate& update);

// What the encoder reports when a writer fails. No writer of this format can fail on the data a
// diff holds; the type exists so that a failure could never become a partial byte string.
struct EncodeError {
    std::string message;
};

class DiffBytes;

// What the measuring pass learns of one node update for the writing pass: the JSON text of its
// size, rendered once (the shortest digits of a float cost more than the rest of a node's text
// together), and whether its texts hold bytes to escape (most hold none and are copied whole).
struct NodeMeasure {
    std::array<char, kFloat32JsonMaxLength> size_text;
    std::uint8_t size_length;
    bool label_escapes;
    bool url_escapes;
};

// The byte form of a diff, or the error; never a partial string. Encoding takes two steps, so
// that a caller can let the result land straight in memory it owns (a Python bytes object, say)
// instead of copying it there: this call measures the exact length (the node texts included,
// without rendering them); DiffBytes::write_to then fills exactly size() bytes. The diff must not
// change between the two.
std::variant<DiffBytes, EncodeError> graph_diff_to_bytes(const UuidGraphDiff& diff);

class DiffBytes {
public:
    std::size_t size() const noexcept { return size_; }
    void write_to(std::byte* out) const noexcept;
    // The bytes in a vector of their own, for callers that want a copy.
    std::vector<std::byte> to_vector() const;

private:
    friend std::variant<DiffBytes, EncodeError> graph_diff_to_bytes(const UuidGraphDiff& diff);

    DiffBytes(const UuidGraphDiff& diff, std::unique_ptr<NodeMeasure[]> measures, std::size_t size)
        : diff_(&diff), measures_(std::move(measures)), size_(size) {}

    const UuidGraphDiff* diff_;
    // One per node update, in the node table's order.
    std::unique_ptr<NodeMeasure[]> measures_;
    std::size_t size_;
};

}  // namespace vorel
