// The reader of the byte form: turns the bytes that graph_diff_to_bytes writes back into a diff,
// and refuses everything else with a message that names what is wrong and its byte offset.
// Knows nothing of Python.
#pragma once

#include "diff.hpp"
#include "node_update.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vorel {

// Why a byte string is not a batch. `message` ends with "at offset N"; `offset` is that N, the
// position in the input of the first byte that is wrong (or of the field that is cut short).
struct DecodeError {
    std::string message;
    std::size_t offset;
};

// Reads one node update's JSON text. `offset` is the position of the text in the whole input and
// only shifts the offsets in error messages.
//
// Accepted: one JSON object (RFC 8259) with any of the seven members "label", "size", "url",
// "red", "green", "blue", "showLabel", each at most once, in any order, with whitespace (space,
// tab, line feed, carriage return) around any token. "label" and "url" take strings, which may
// use every JSON escape (\uXXXX with surrogate pairs included) and must be valid UTF-8 with no raw
// control character; "size" takes a number, rounded to the nearest 32-bit float, or null, which
// reads as NaN (the writer puts null for NaN and both infinities); a non-zero number whose nearest
// 32-bit float is zero or infinite is refused. The colours take integers from 0 to 255 written
// without sign, fraction or exponent; "showLabel" takes true or false. Anything else is refused:
// other members, repeats, null for any other member, values of other types, trailing data.
std::variant<NodeUpdate, DecodeError> node_update_from_json(std::string_view text,
                                                            std::size_t offset = 0);

// Reads a whole byte form into a new diff. Accepts exactly what graph_diff_to_bytes can write:
// besides the layout itself, every id at most once per section (and per group), no node both
// upserted and deleted, no edge upsert from or to a deleted node, no edge both upserted and
// deleted, and no empty group in the edge deletions (an empty group in the edge upserts is an
// empty target map and is kept). Entries may come in any order.
//
// No count is trusted before the bytes behind it are there, so memory stays within a small
// multiple of the input's size whatever the input holds.
std::variant<UuidGraphDiff, DecodeError> graph_diff_from_bytes(std::span<const std::byte> data);

}  // namespace vorel
