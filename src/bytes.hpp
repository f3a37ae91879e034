// The byte form of a diff: four length-prefixed sections, little-endian, in which every node
// update travels as a compact JSON text. Knows nothing of Python.
#pragma once

#include "diff.hpp"
#include "node_update.hpp"

#include <cstddef>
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

// The byte form of a diff, or the error; never a partial string. Encoding takes two steps, so
// that a caller can let the result land straight in memory it owns (a Python bytes object, say)
// instead of copying it there: this call renders the node texts and measures the exact length;
// DiffBytes::write_to then fills exactly size() bytes. The diff must not change between the two.
std::variant<DiffBytes, EncodeError> graph_diff_to_bytes(const UuidGraphDiff& diff);

class DiffBytes {
public:
    std::size_t size() const noexcept { return size_; }
    void write_to(std::byte* out) const noexcept;
    // The bytes in a vector of their own, for callers that want a copy.
    std::vector<std::byte> to_vector() const;

private:
    friend std::variant<DiffBytes, EncodeError> graph_diff_to_bytes(const UuidGraphDiff& diff);

    // A node upsert as section 1 writes it. Keeping the id beside its text lets the write pass
    // walk this one dense array instead of the node table, whose slots also hold the updates.
    struct NodeText {
        NodeId id;
        std::string text;
    };

    DiffBytes(const UuidGraphDiff& diff, std::vector<NodeText> node_texts, std::size_t size)
        : diff_(&diff), node_texts_(std::move(node_texts)), size_(size) {}

    const UuidGraphDiff* diff_;
    std::vector<NodeText> node_texts_;  // in the iteration order of new_or_updated_nodes
    std::size_t size_;
};

}  // namespace vorel
