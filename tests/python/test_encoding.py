"""to_bytes: the exact byte form of small diffs, the JSON text of node updates, weights bit for
bit, and the same bytes for the same operations."""

import hashlib
import inspect
import json
import math
import random
import struct
import subprocess
import sys

import pytest

import vorel_api
from decoder import decode, same_content
from support import as_float32, float32_bits

A = bytes(range(16))
B = bytes(range(16, 32))
C = bytes(range(32, 48))

ZERO = "00 00 00 00 00 00 00 00 "
ONE = "01 00 00 00 00 00 00 00 "
ID_A = "10 00 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
ID_B = "10 00 00 00 00 00 00 00 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "


def node_text(update):
    diff = vorel_api.PyGraphDiff()
    diff.add_node(A, update)
    return decode(diff.to_bytes()).nodes[A]


@pytest.mark.parametrize(
    "operations, expected",
    [
        pytest.param([], ZERO * 4, id="empty, 32 bytes"),
        pytest.param(
            [("add_node", A, {"label": "A"})],
            ONE + ID_A + "0d 00 00 00 00 00 00 00 " + b'{"label":"A"}'.hex(" ") + " " + ZERO * 3,
            id="one node, 77 bytes",
        ),
        pytest.param(
            [("add_node", A, {})],
            ONE + ID_A + "02 00 00 00 00 00 00 00 7b 7d " + ZERO * 3,
            id="node with nothing set",
        ),
        pytest.param(
            [("add_edge", A, B, 0.5)],
            ZERO * 2 + ONE + ID_A + ONE + ID_B + "00 00 00 3f " + ZERO,
            id="one edge, 92 bytes",
        ),
        pytest.param(
            [("delete_node", B), ("delete_edge", A, B)],
            ZERO + ONE + ID_B + ZERO + ONE + ID_A + ONE + ID_B,
            id="deletions, 112 bytes",
        ),
        pytest.param(
            [("add_edge", A, B, 1.0), ("delete_node", B)],
            ZERO + ONE + ID_B + ONE + ID_A + ZERO + ONE + ID_A + ONE + ID_B,
            id="emptied target map, 144 bytes",
        ),
    ],
)
def test_byte_vectors(operations, expected):
    diff = vorel_api.PyGraphDiff()
    for name, *arguments in operations:
        getattr(diff, name)(*arguments)
    assert diff.to_bytes() == bytes.fromhex(expected)


@pytest.mark.parametrize(
    "update, text",
    [
        ({}, "{}"),
        ({"label": "A"}, '{"label":"A"}'),
        (
            {"show_label": True, "green": 0, "red": 255, "size": 2.5, "label": 'Hub "A"'},
            '{"label":"Hub \\"A\\"","size":2.5,"red":255,"green":0,"showLabel":true}',
        ),
        ({"label": ""}, '{"label":""}'),
        ({"show_label": False}, '{"showLabel":false}'),
        ({"blue": 100, "green": 9, "red": 0}, '{"red":0,"green":9,"blue":100}'),
        ({"size": math.nan}, '{"size":null}'),
        ({"size": math.inf}, '{"size":null}'),
        ({"size": -math.inf}, '{"size":null}'),
        ({"size": 1e39}, '{"size":null}'),
        ({"size": 3}, '{"size":3.0}'),
        ({"size": 0.1}, '{"size":0.1}'),
        ({"size": -0.0}, '{"size":-0.0}'),
        ({"size": 123456789}, '{"size":123456790.0}'),
        ({"size": 1e13}, '{"size":1e13}'),
        ({"size": 9.9e-7}, '{"size":9.9e-7}'),
        ({"label": "\n\t\x01\\/"}, '{"label":"\\n\\t\\u0001\\\\/"}'),
        ({"label": "é€😀", "url": "http://x/?a=<2>"}, '{"label":"é€😀","url":"http://x/?a=<2>"}'),
        (
            dict(url="U", blue=3, show_label=True, label="L", green=2, size=1, red=1),
            '{"label":"L","size":1.0,"url":"U","red":1,"green":2,"blue":3,"showLabel":true}',
        ),
    ],
)
def test_node_texts(update, text):
    assert node_text(update) == text


@pytest.mark.parametrize(
    "update",
    [
        {"label": "x\x00y\x1f\x7f\"\\", "url": "https://example.invalid/é", "size": 0.1},
        {"size": 1 / 3, "red": 1, "green": 2, "blue": 3, "show_label": False},
        {"size": -3.4028234663852886e38},
        {"size": 1e-45, "label": "\u2028\u2029"},
        {"size": -2.5e-7},
    ],
)
def test_node_texts_parse_as_json(update):
    parsed = json.loads(node_text(update))
    keys = {"show_label": "showLabel"}
    expected = {keys.get(key, key): value for key, value in update.items()}
    if "size" in expected:
        # The text holds the stored 32-bit value, which the parsed double rounds back to.
        assert as_float32(parsed.pop("size")) == as_float32(expected.pop("size"))
    assert parsed == expected


def test_text_length_counts_utf8_bytes():
    diff = vorel_api.PyGraphDiff()
    diff.add_node(A, {"label": "é"})
    data = diff.to_bytes()
    assert data[32:40] == struct.pack("<Q", 14)
    assert len(data) == 32 + 32 + 14


@pytest.mark.parametrize(
    "weight, bits",
    [
        (0.5, 0x3F000000),
        (-0.0, 0x80000000),
        (0.0, 0x00000000),
        (math.inf, 0x7F800000),
        (-math.inf, 0xFF800000),
        (1e39, 0x7F800000),
        (0.1, float32_bits(0.1)),
        (1, 0x3F800000),
    ],
)
def test_weights_bit_for_bit(weight, bits):
    diff = vorel_api.PyGraphDiff()
    diff.add_edge(A, B, weight)
    assert decode(diff.to_bytes()).edges == {A: {B: bits}}


def test_nan_weight_stays_nan():
    diff = vorel_api.PyGraphDiff()
    diff.add_edge(A, B, math.nan)
    bits = decode(diff.to_bytes()).edges[A][B]
    assert bits & 0x7F800000 == 0x7F800000 and bits & 0x007FFFFF != 0


def test_content_of_a_mixed_diff():
    diff = vorel_api.PyGraphDiff()
    ids = [bytes([i]) * 16 for i in range(40)]
    for i, node in enumerate(ids[:20]):
        diff.add_node(node, {"red": i})
    for node in ids[20:25]:
        diff.delete_node(node)
    for i, source in enumerate(ids[:10]):
        for target in ids[i : i + 3]:
            diff.add_edge(source, target, float(i))
    diff.delete_edge(ids[30], ids[31])
    diff.delete_edge(ids[30], ids[32])

    data = diff.to_bytes()
    decoded = decode(data)
    assert decoded.nodes == {node: '{"red":%d}' % i for i, node in enumerate(ids[:20])}
    assert decoded.deleted_nodes == set(ids[20:25])
    assert decoded.edges == {
        source: {target: float32_bits(i) for target in ids[i : i + 3]}
        for i, source in enumerate(ids[:10])
    }
    assert decoded.deleted_edges == {ids[30]: {ids[31], ids[32]}}
    text_bytes = sum(len(text.encode()) for text in decoded.nodes.values())
    assert len(data) == 32 + 20 * 32 + text_bytes + 5 * 24 + 10 * 32 + 30 * 28 + 32 + 2 * 24


def fill(diff):
    for i in range(200):
        diff.add_node(i.to_bytes(16, "big"), {"label": str(i), "size": i / 7})
    for i in range(0, 200, 3):
        diff.add_edge(i.to_bytes(16, "big"), ((i * 7) % 200).to_bytes(16, "big"), i / 3)
    for i in range(0, 200, 11):
        diff.delete_node(i.to_bytes(16, "big"))
    diff.delete_edge(bytes(16), bytes([255]) * 16)


def test_same_operations_give_the_same_bytes():
    first, second = vorel_api.PyGraphDiff(), vorel_api.PyGraphDiff()
    fill(first)
    fill(second)
    assert first.to_bytes() == second.to_bytes()


# Ids are hashed without a per-process seed, so a fresh process must produce the same bytes.
FILL_AND_PRINT = f"""
import hashlib, vorel_api
{inspect.getsource(fill)}
diff = vorel_api.PyGraphDiff()
fill(diff)
print(hashlib.sha256(diff.to_bytes()).hexdigest())
"""


def test_same_operations_give_the_same_bytes_in_every_process():
    diff = vorel_api.PyGraphDiff()
    fill(diff)
    here = hashlib.sha256(diff.to_bytes()).hexdigest()
    for _ in range(2):
        run = subprocess.run(
            [sys.executable, "-c", FILL_AND_PRINT], capture_output=True, text=True, check=True
        )
        assert run.stdout.strip() == here


def mixed_operations(diff, count=10_000, seed=2026):
    """A fixed, seeded run of every kind of call over a small pool of ids, so that repeats,
    merges, cancellations and refusals all occur."""
    rng = random.Random(seed)
    ids = [rng.randbytes(16) for _ in range(600)]
    for _ in range(count):
        kind = rng.random()
        a, b = rng.choice(ids), rng.choice(ids)
        if kind < 0.3:
            update = {"label": f"n{rng.randrange(1000)}", "size": rng.uniform(-5, 5)}
            if rng.random() < 0.3:
                update.update(red=rng.randrange(256), show_label=rng.random() < 0.5)
            diff.add_node(a, update)
        elif kind < 0.4:
            diff.delete_node(a)
        elif kind < 0.85:
            diff.add_edge(a, b, rng.uniform(-1, 1))
        else:
            diff.delete_edge(a, b)


# The byte order is a function of the operations, of the id hash and of the tables' own
# implementation and version (pinned in pyproject.toml). This digest changes only when one of
# those does, which must then be a deliberate decision for a release: receivers that compare
# payloads byte for byte would see every batch change.
PINNED_DIGEST = "636f59f1eeaaf4652d208bf133bb3ebb38b786091a57763aa987b5c9f759807f"


def test_byte_order_is_pinned():
    diff = vorel_api.PyGraphDiff()
    mixed_operations(diff)
    assert hashlib.sha256(diff.to_bytes()).hexdigest() == PINNED_DIGEST


def test_encoding_leaves_the_diff_unchanged():
    diff = vorel_api.PyGraphDiff()
    fill(diff)
    counts = (diff.num_nodes(), diff.num_edges())
    first = diff.to_bytes()
    assert diff.to_bytes() == first
    assert (diff.num_nodes(), diff.num_edges()) == counts


def test_after_clear_as_new():
    diff = vorel_api.PyGraphDiff()
    fill(diff)
    diff.clear()
    assert diff.to_bytes() == bytes(32)
    # The cleared tables keep their capacity, so entries may come in another order than in a
    # new instance: compare the content.
    fill(diff)
    fresh = vorel_api.PyGraphDiff()
    fill(fresh)
    assert same_content(diff.to_bytes(), fresh.to_bytes())


def test_result_is_exactly_bytes():
    diff = vorel_api.PyGraphDiff()
    assert type(diff.to_bytes()) is bytes
    fill(diff)
    assert type(diff.to_bytes()) is bytes
