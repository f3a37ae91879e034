"""The test decoder itself: it must refuse every malformed byte form, or the encoding tests that
lean on it could pass on wrong bytes."""

import struct

import pytest

from decoder import DecodeError, DecodedDiff, decode, same_content

A = bytes(range(16))
B = bytes(range(16, 32))


def count(n):
    return struct.pack("<Q", n)


def id_field(node, length=16):
    return count(length) + node


def empty_text(node):
    return id_field(node) + count(2) + b"{}"


EMPTY = count(0) * 4
REST = count(0) * 3  # sections 2 to 4, empty
ONE_NODE = count(1) + empty_text(A) + REST
HALF = b"\x00\x00\x00\x3f"
ONE_EDGE = count(0) * 2 + count(1) + id_field(A) + count(1) + id_field(B) + HALF + count(0)


def test_well_formed_forms():
    assert decode(EMPTY) == DecodedDiff()
    assert decode(ONE_NODE).nodes == {A: "{}"}
    assert decode(ONE_EDGE).edges == {A: {B: 0x3F000000}}


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(b"", id="nothing"),
        pytest.param(EMPTY[:-1], id="truncated count"),
        pytest.param(EMPTY + b"\x00", id="trailing byte"),
        pytest.param(ONE_NODE[:-30], id="truncated text"),
        pytest.param(count(1) + id_field(A[:15], 15) + count(2) + b"{}" + REST, id="short id"),
        pytest.param(count(1) + id_field(A + b"\0", 17) + count(2) + b"{}" + REST, id="long id"),
        pytest.param(count(1) + id_field(A) + count(1) + b"\xff" + REST, id="text not UTF-8"),
        pytest.param(count(2) + empty_text(A) * 2 + REST, id="node twice"),
        pytest.param(count(0) + count(2) + id_field(A) * 2 + count(0) * 2, id="deleted node twice"),
        pytest.param(ONE_EDGE[:-9], id="truncated weight"),
        pytest.param(count(2) + EMPTY[8:], id="count beyond the data"),
        pytest.param(
            count(0) * 3 + count(1) + id_field(A) + count(2) + id_field(B) * 2,
            id="deleted target twice",
        ),
    ],
)
def test_malformed_forms_are_refused(data):
    with pytest.raises(DecodeError):
        decode(data)


def test_same_content_ignores_order():
    C = bytes(range(32, 48))
    first = count(2) + empty_text(A) + empty_text(C) + REST
    second = count(2) + empty_text(C) + empty_text(A) + REST
    assert first != second
    assert same_content(first, second)
    assert not same_content(first, EMPTY)
