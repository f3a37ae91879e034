"""A strict reader of the byte form that PyGraphDiff.to_bytes returns, for the tests.

The byte form is described in docs/format.md; this reader follows that description and nothing
else, so that the encoding tests do not lean on the module's own reader (PyGraphDiff.from_bytes).
In short: four sections (node upserts, node deletions, edge upserts, edge deletions) of counts,
ids with a length of 16 before them, UTF-8 texts with their length, and float32 weights, all
little-endian, with nothing between them.

Entries come in no particular order, so the decoded form is made of dicts and sets and two
decodings compare equal whatever order the entries had. A key may occur only once within one
collection.
"""

import struct
from dataclasses import dataclass, field
from typing import Dict, Set

_ID_LENGTH = 16


class DecodeError(ValueError):
    """The bytes are not a well-formed diff."""


@dataclass
class DecodedDiff:
    # node id -> JSON text of its update
    nodes: Dict[bytes, str] = field(default_factory=dict)
    deleted_nodes: Set[bytes] = field(default_factory=set)
    # source id -> target id -> weight as its 32-bit pattern (so NaN and -0.0 compare exactly)
    edges: Dict[bytes, Dict[bytes, int]] = field(default_factory=dict)
    # source id -> target ids
    deleted_edges: Dict[bytes, Set[bytes]] = field(default_factory=dict)


class _Reader:
    def __init__(self, data):
        self._data = data
        self._at = 0

    def _take(self, length):
        end = self._at + length
        if end > len(self._data):
            raise DecodeError(
                f"truncated: {length} bytes needed at offset {self._at}, "
                f"{len(self._data) - self._at} left"
            )
        piece = self._data[self._at : end]
        self._at = end
        return piece

    def count(self):
        return struct.unpack("<Q", self._take(8))[0]

    def id(self):
        offset = self._at
        length = self.count()
        if length != _ID_LENGTH:
            raise DecodeError(f"id length {length} at offset {offset}, expected 16")
        return bytes(self._take(_ID_LENGTH))

    def text(self):
        offset = self._at
        raw = self._take(self.count())
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as error:
            raise DecodeError(f"text at offset {offset} is not UTF-8") from error

    def weight_bits(self):
        return struct.unpack("<I", self._take(4))[0]

    def finish(self):
        if self._at != len(self._data):
            raise DecodeError(f"{len(self._data) - self._at} trailing bytes at offset {self._at}")


def _add_once(collection, key, value, what):
    if key in collection:
        raise DecodeError(f"{what} {key.hex()} occurs twice")
    collection[key] = value


def decode(data):
    """Returns the DecodedDiff of `data`; raises DecodeError for anything malformed."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"expected bytes, got {type(data).__name__}")
    reader = _Reader(bytes(data))
    diff = DecodedDiff()

    for _ in range(reader.count()):
        node = reader.id()
        _add_once(diff.nodes, node, reader.text(), "upserted node")

    for _ in range(reader.count()):
        node = reader.id()
        if node in diff.deleted_nodes:
            raise DecodeError(f"deleted node {node.hex()} occurs twice")
        diff.deleted_nodes.add(node)

    for _ in range(reader.count()):
        source = reader.id()
        targets = {}
        _add_once(diff.edges, source, targets, "edge upsert source")
        for _ in range(reader.count()):
            target = reader.id()
            _add_once(targets, target, reader.weight_bits(), f"target of {source.hex()}")

    for _ in range(reader.count()):
        source = reader.id()
        targets = set()
        _add_once(diff.deleted_edges, source, targets, "edge deletion source")
        for _ in range(reader.count()):
            target = reader.id()
            if target in targets:
                raise DecodeError(f"deleted target {target.hex()} of {source.hex()} occurs twice")
            targets.add(target)

    reader.finish()
    return diff


def same_content(first, second):
    """True when two byte forms hold the same changes, in whatever order."""
    return decode(first) == decode(second)
