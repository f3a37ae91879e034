// The byte form of a diff, for tests that compare two diffs byte for byte: equal bytes mean
// equal contents in the same table order.
#pragma once

#include "bytes.hpp"
#include "diff.hpp"

#include <cstddef>
#include <variant>
#include <vector>

namespace vorel {

inline std::vector<std::byte> encoded(const UuidGraphDiff& diff) {
    return std::get<DiffBytes>(graph_diff_to_bytes(diff)).to_vector();
}

}  // namespace vorel
