// The sizes of the fields of the byte form, which the writer and the reader share. Every
// multi-byte number of the format is a little-endian unsigned integer.
#pragma once

#include <cstddef>

namespace vorel::layout {

// Node upserts, node deletions, edge upserts, edge deletions.
inline constexpr std::size_t kSectionCount = 4;
// The count of entries in front of a section or a group.
inline constexpr std::size_t kCountSize = 8;
inline constexpr std::size_t kIdLength = 16;
inline constexpr std::size_t kIdSize = 8 + kIdLength;  // the length 16, then the id's bytes
inline constexpr std::size_t kTextHeadSize = 8;        // the length of a node's JSON text
inline constexpr std::size_t kWeightSize = 4;          // a 32-bit float, bit for bit

}  // namespace vorel::layout
