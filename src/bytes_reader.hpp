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
// Accepted: exactly the texts that node_update_to_json writes, byte for byte, so that reading a
// text and writing the update again gives the same bytes. That is "{", the members that are set
// in the order "label", "size", "url", "red", "green", "blue", "showLabel", separated by ",",
// then "}", with no whitespace anywhere; each member is its key in quotes, ":" and its value:
// - "label", "url": a string of valid UTF-8, in which `"` and `\` are written \" and \\, the
//   bytes 0x08, 0x09, 0x0a, 0x0c, 0x0d \b \t \n \f \r, every other byte below 0x20 \u00xx with
//   lowercase hex, and nothing else is escaped (not "/", not 0x7f, no character above ASCII);
// - "size": null (read as NaN; the writer puts it for NaN and both infinities), or the number
//   that float32_to_json writes for the 32-bit float nearest the number read: its shortest
//   digits, laid out by that function's rule ("2.0", "0.000001", "1e13", "1.5e-7", "-0.0");
// - "red", "green", "blue": an integer from 0 to 255, in decimal without sign or leading zero;
// - "showLabel": true or false.
//
// Refused: a text that is not a JSON object (RFC 8259) of those members, each at most once, with
// a message that names its first fault and where it is (an unknown or repeated member, a value of
// the wrong type or range, a non-zero number that rounds to a 32-bit zero or infinity, a bad
// escape or surrogate, invalid UTF-8, a raw control character, trailing data); and such an
// object in any other spelling (whitespace, another member order, another escape, another
// spelling of a number such as "1", "1.00", "1e0" or "-0") with "not in canonical form", at the
// first byte that the writer would not have written there.
std::variant<NodeUpdate, DecodeError> node_update_from_json(std::string_view text,
                                                            std::size_t offset = 0);

// Reads a whole byte form into a new diff. Accepts exactly what graph_diff_to_bytes can write:
// besides the layout itself and node texts as node_update_from_json takes them, every id at most
// once per section (and per group), no node both upserted and deleted, no edge upsert from or to a
// deleted node, no edge both upserted and deleted, and no empty group in the edge deletions (an
// empty group in the edge upserts is an empty target map and is kept). Entries may come in any
// order.
//
// No count is trusted before the bytes behind it are there, so memory stays within a small
// multiple of the input's size whatever the input holds.
std::variant<UuidGraphDiff, DecodeError> graph_diff_from_bytes(std::span<const std::byte> data);

}  // namespace vorel
