"""Reading a batch back: PyGraphDiff.from_bytes and to_dict.

Random diffs must come back with the same contents; malformed byte forms, and node texts in any
spelling but the writer's, must be refused with their exact messages; mutated payloads must never
crash the reader or make it allocate much more than the payload's size, and those it accepts must
encode back to the same entries in as many bytes.

The number of random diffs and of mutations default to sizes that keep the tests short; set
VOREL_FUZZ_EXAMPLES (say to 20000) for a long run.
"""

import array
import math
import os
import random
import struct
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from decoder import decode
from support import IS_PYPY, SANITIZED, as_float32, float32_bits, float32_value, run_in_child
from vorel_api import PyGraphDiff

EXAMPLES = int(os.environ.get("VOREL_FUZZ_EXAMPLES", "300"))

A = bytes(range(16))
B = bytes(range(16, 32))
C = b"\xff" * 16


def comparable(plain):
    """to_dict's result as the byte form expresses it: floats as their 32-bit patterns (so NaN
    and -0.0 compare), sizes that the JSON text writes as null (NaN and both infinities) as one
    marker, and the lists of deleted ids as sets."""

    def number(value):
        return "null" if not math.isfinite(value) else float32_bits(value)

    nodes = {
        node: {key: number(value) if key == "size" else value for key, value in fields.items()}
        for node, fields in plain["nodes"].items()
    }
    edges = {
        source: {target: float32_bits(weight) for target, weight in targets.items()}
        for source, targets in plain["edges"].items()
    }
    assert len(set(plain["deleted_nodes"])) == len(plain["deleted_nodes"])
    deleted_edges = {}
    for source, targets in plain["deleted_edges"].items():
        assert len(set(targets)) == len(targets)
        deleted_edges[source] = set(targets)
    return nodes, set(plain["deleted_nodes"]), edges, deleted_edges


# ---- The plain-object form ------------------------------------------------------------------


def test_to_dict_of_a_small_diff():
    diff = PyGraphDiff()
    diff.add_node(A, {"label": 'Hub "A"\n', "size": math.inf, "red": 0, "show_label": False})
    diff.add_node(B, {})
    diff.add_edge(A, B, -0.0)
    diff.add_edge(B, C, 0.1)
    diff.delete_node(C)  # B keeps an empty target map; B -> C becomes a deletion
    plain = diff.to_dict()
    assert list(plain) == ["nodes", "deleted_nodes", "edges", "deleted_edges"]
    assert plain["nodes"][A].pop("size") == math.inf  # the byte form would make it NaN
    assert plain == {
        "nodes": {A: {"label": 'Hub "A"\n', "red": 0, "show_label": False}, B: {}},
        "deleted_nodes": [C],
        "edges": {A: {B: -0.0}, B: {}},
        "deleted_edges": {B: [C]},
    }
    assert math.copysign(1.0, plain["edges"][A][B]) == -1.0
    every_type = diff.to_dict()
    assert all(type(node) is bytes and len(node) == 16 for node in every_type["nodes"])
    assert type(every_type["nodes"][A]["red"]) is int
    assert type(every_type["edges"][A][B]) is float
    assert PyGraphDiff().to_dict() == {
        "nodes": {},
        "deleted_nodes": [],
        "edges": {},
        "deleted_edges": {},
    }


def test_to_dict_gives_the_stored_32_bit_values_and_new_objects():
    diff = PyGraphDiff()
    diff.add_node(A, {"size": 0.1, "label": "é" * 40, "url": "u", "green": 255, "blue": 9,
                      "show_label": True})  # fmt: skip
    diff.add_edge(A, A, 1 / 3)
    first, second = diff.to_dict(), diff.to_dict()
    assert first["nodes"][A] == {"label": "é" * 40, "size": as_float32(0.1), "url": "u", "green": 255,
                                 "blue": 9, "show_label": True}  # fmt: skip
    assert first["edges"][A][A] == as_float32(1 / 3)
    first["nodes"][A]["label"] = "changed"
    first["edges"][A].clear()
    assert diff.to_dict() == second


# ---- Round trip -----------------------------------------------------------------------------

POOL = [bytes(16), A, B, C, bytes(15) + b"\x01", b"\x10" * 16]
# Every character that the writer escapes, and some it copies as they are.
ESCAPED = '"\\\b\t\n\f\r\x00\x01\x1b\x1f/\x7fé\u2028\U0001f600'
texts = st.one_of(
    st.text(max_size=8),
    st.text(st.sampled_from(ESCAPED), min_size=1, max_size=300),
    st.sampled_from(["", "a" * 15, "a" * 16, ESCAPED * 20]),
)
sizes = st.one_of(
    st.floats(width=32),
    st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e-45, 3.4028235e38, 1e13, 1e-7]),
)
weights = st.one_of(
    st.floats(width=32),
    st.sampled_from([-0.0, math.nan, -math.nan, math.inf, 1e-45]),
    st.integers(0, 2**32 - 1).map(float32_value),
)
updates = st.fixed_dictionaries(
    {},
    optional={
        "label": texts,
        "size": sizes,
        "url": texts,
        "red": st.integers(0, 255),
        "green": st.integers(0, 255),
        "blue": st.integers(0, 255),
        "show_label": st.booleans(),
    },
)
operations = st.lists(
    st.one_of(
        st.tuples(st.just("add_node"), st.sampled_from(POOL), updates),
        st.tuples(st.just("delete_node"), st.sampled_from(POOL)),
        st.tuples(st.just("add_edge"), st.sampled_from(POOL), st.sampled_from(POOL), weights),
        st.tuples(st.just("delete_edge"), st.sampled_from(POOL), st.sampled_from(POOL)),
    ),
    max_size=40,
)


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(operations)
def test_round_trip_keeps_the_contents(steps):
    diff = PyGraphDiff()
    for name, *arguments in steps:
        getattr(diff, name)(*arguments)
    data = diff.to_bytes()
    read = PyGraphDiff.from_bytes(data)
    assert type(read) is PyGraphDiff
    assert (read.num_nodes(), read.num_edges()) == (diff.num_nodes(), diff.num_edges())
    again = read.to_bytes()
    # Same entries, in whatever order the tables put them; so the same length too.
    assert len(again) == len(data)
    assert decode(again) == decode(data)
    assert comparable(read.to_dict()) == comparable(diff.to_dict())
    # Weights keep their bits (NaN payloads and the sign of zero) through the byte form.
    assert decode(again).edges == decode(data).edges


def test_round_trip_of_a_large_diff_and_of_byte_order():
    # Tables of thousands of entries, and target maps past the short-list size. The entries come
    # back, but not always in the same order: the order of a table follows its growth history,
    # which a new diff filled from the bytes does not repeat.
    rng = random.Random(5)
    pool = [rng.randbytes(16) for _ in range(3000)]
    diff = PyGraphDiff()
    for step in range(20000):
        a, b = rng.choice(pool), rng.choice(pool[:60])
        kind = step % 10
        if kind < 3:
            diff.add_node(a, {"label": "n%d" % step, "size": rng.random()})
        elif kind < 8:
            diff.add_edge(b if kind == 3 else a, rng.choice(pool), rng.random())
        elif kind == 8:
            diff.delete_edge(a, b)
        elif rng.random() < 0.2:
            diff.delete_node(a)
    data = diff.to_bytes()
    read = PyGraphDiff.from_bytes(data)
    assert decode(read.to_bytes()) == decode(data)
    assert comparable(read.to_dict()) == comparable(diff.to_dict())


def test_null_size_reads_back_as_nan():
    diff = PyGraphDiff()
    diff.add_node(A, {"size": -math.inf})
    data = diff.to_bytes()
    assert b'{"size":null}' in data
    size = PyGraphDiff.from_bytes(data).to_dict()["nodes"][A]["size"]
    assert math.isnan(size)
    assert PyGraphDiff.from_bytes(data).to_bytes() == data


def test_reads_any_contiguous_buffer():
    diff = PyGraphDiff()
    diff.add_node(A, {"label": "a"})
    diff.add_edge(A, B, 2.5)
    data = diff.to_bytes()
    for buffer in [data, bytearray(data), memoryview(data), memoryview(b"xx" + data)[2:],
                   array.array("B", data)]:  # fmt: skip
        assert PyGraphDiff.from_bytes(buffer).to_bytes() == data, type(buffer)


@pytest.mark.parametrize(
    "data, error, message",
    [
        (None, TypeError, None),
        ("text", TypeError, None),
        (memoryview(bytes(64))[::2], BufferError, "memoryview: underlying buffer is not C-contiguous"),
    ],
)
def test_refuses_what_is_not_a_contiguous_buffer(data, error, message):
    with pytest.raises(error) as caught:
        PyGraphDiff.from_bytes(data)
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.skipif(
    IS_PYPY, reason="PyPy crashes when a released memoryview is passed to any C function"
)
def test_released_memoryview_is_refused():
    view = memoryview(bytes(32))
    view.release()
    with pytest.raises(ValueError):
        PyGraphDiff.from_bytes(view)


@pytest.mark.skipif(not IS_PYPY, reason="only PyPy lets PyGraphDiff be subclassed")
def test_a_subclass_reads_into_an_instance_of_itself():
    class Sub(PyGraphDiff):
        pass

    diff = PyGraphDiff()
    diff.add_edge(A, B, 1.0)
    read = Sub.from_bytes(diff.to_bytes())
    assert type(read) is Sub
    assert read.to_bytes() == diff.to_bytes()


@pytest.mark.skipif(IS_PYPY, reason="PyPy hides the text signatures of methods")
def test_text_signatures():
    assert PyGraphDiff.from_bytes.__text_signature__ == "($type, data)"
    assert PyGraphDiff.to_dict.__text_signature__ == "($self)"


def test_to_dict_from_inside_a_writing_method_is_refused():
    diff = PyGraphDiff()

    class Weight:
        def __float__(self):
            diff.to_dict()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        diff.add_edge(A, B, Weight())
    assert diff.to_dict()["edges"] == {}


# ---- Refusals -------------------------------------------------------------------------------


def count(n):
    return struct.pack("<Q", n)


def node_id(node, length=16):
    return count(length) + node


def text(data):
    return count(len(data)) + data


def upsert(node, json=b"{}"):
    return node_id(node) + text(json)


EMPTY = count(0) * 4
ONE_EDGE = count(0) * 2 + count(1) + node_id(A) + count(1) + node_id(B) + b"\x00\x00\x00\x3f"
HEX_A, HEX_B = A.hex(), B.hex()

# fmt: off
MALFORMED = [
    ("empty", b"", "truncated count: 8 bytes needed, 0 left at offset 0"),
    ("truncated", EMPTY[:-1], "truncated count: 8 bytes needed, 7 left at offset 24"),
    ("trailing", EMPTY + b"\x00", "1 trailing bytes at offset 32"),
    ("huge count", count(2**63) + EMPTY,
     "count 9223372036854775808 exceeds what the 32 bytes left can hold at offset 0"),
    ("count beyond the data", count(2) + upsert(A) + count(0) * 3,
     "count 2 exceeds what the 58 bytes left can hold at offset 0"),
    ("short id", count(1) + node_id(A[:15], 15) + text(b"{}") + count(0) * 3,
     "id length 15, expected 16 at offset 8"),
    ("text beyond the data", count(1) + node_id(A) + count(99) + count(0) * 3,
     "truncated text: 99 bytes needed, 24 left at offset 40"),
    ("weight cut off", ONE_EDGE[:-12],
     "count 1 exceeds what the 16 bytes left can hold at offset 48"),
    ("not UTF-8", count(1) + upsert(A, b'{"label":"\xc3("}') + count(0) * 3,
     "node update text: invalid UTF-8 at offset 50"),
    ("not an object", count(1) + upsert(A, b"[]") + count(0) * 3,
     "node update text: expected '{' at offset 40"),
    ("unknown member", count(1) + upsert(A, b'{"colour":1}') + count(0) * 3,
     'node update text: unknown member "colour" at offset 41'),
    ("python key", count(1) + upsert(A, b'{"show_label":true}') + count(0) * 3,
     'node update text: unknown member "show_label" at offset 41'),
    ("repeated member", count(1) + upsert(A, b'{"red":1, "red":1}') + count(0) * 3,
     'node update text: repeated member "red" at offset 50'),
    ("wrong type", count(1) + upsert(A, b'{"label":5}') + count(0) * 3,
     'node update text: member "label" must be a string at offset 49'),
    ("colour out of range", count(1) + upsert(A, b'{"blue":256}') + count(0) * 3,
     'node update text: member "blue" must be an integer from 0 to 255 at offset 48'),
    ("size beyond float32", count(1) + upsert(A, b'{"size":1e39}') + count(0) * 3,
     'node update text: member "size" is out of the 32-bit float range at offset 48'),
    ("null label", count(1) + upsert(A, b'{"label":null}') + count(0) * 3,
     'node update text: member "label" must be a string at offset 49'),
    ("lone surrogate", count(1) + upsert(A, b'{"url":"\\udfff"}') + count(0) * 3,
     "node update text: unpaired surrogate in a \\u escape at offset 48"),
    ("raw control character", count(1) + upsert(A, b'{"url":"\n"}') + count(0) * 3,
     "node update text: control character in a string at offset 48"),
    ("node upserted twice", count(2) + upsert(A) + upsert(A) + count(0) * 3,
     f"node {HEX_A} repeated in the node upserts at offset 42"),
    ("node deleted twice", count(0) + count(2) + node_id(A) * 2 + count(0) * 2,
     f"node {HEX_A} repeated in the node deletions at offset 40"),
    ("upserted and deleted", count(1) + upsert(A) + count(1) + node_id(A) + count(0) * 2,
     f"node {HEX_A} both upserted and deleted at offset 50"),
    ("edge to a deleted node", count(0) + count(1) + node_id(B) + ONE_EDGE[16:],
     f"edge upsert target {HEX_B} is a deleted node at offset 80"),
    ("empty deletion group", count(0) * 3 + count(1) + node_id(A) + count(0),
     f"source {HEX_A} has no targets in the edge deletions at offset 56"),
    ("edge upserted and deleted", ONE_EDGE + count(1) + node_id(A) + count(1) + node_id(B),
     f"edge {HEX_A} -> {HEX_B} both upserted and deleted at offset 124"),
]
# fmt: on


@pytest.mark.parametrize(
    "data, message", [pytest.param(data, message, id=name) for name, data, message in MALFORMED]
)
def test_malformed_input_is_refused_with_its_offset(data, message):
    with pytest.raises(ValueError) as caught:
        PyGraphDiff.from_bytes(data)
    assert type(caught.value) is ValueError
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


# Other JSON spellings of an update, each with the writer's own text of the same update and the
# offset of the first byte that the writer would have written otherwise.
# fmt: off
NONCANONICAL = [
    ("whitespace", b'{ "label" : "A" }', b'{"label":"A"}', 41),
    ("space before", b" {}", b"{}", 40),
    ("space after", b"{} ", b"{}", 42),
    ("escaped letter", b'{"label":"\\u0041"}', b'{"label":"A"}', 50),
    ("escaped solidus", b'{"label":"\\/"}', b'{"label":"/"}', 50),
    ("escaped non-ASCII", b'{"label":"\\u00e9"}', '{"label":"é"}'.encode(), 50),
    ("upper-case hex", b'{"label":"\\u001B"}', b'{"label":"\\u001b"}', 50),
    ("integer", b'{"size":1}', b'{"size":1.0}', 49),
    ("trailing zero", b'{"size":1.00}', b'{"size":1.0}', 51),
    ("negative zero", b'{"size":-0}', b'{"size":-0.0}', 50),
    ("exponent", b'{"size":1e0}', b'{"size":1.0}', 49),
    ("not the shortest digits", b'{"size":0.1000000015}', b'{"size":0.1}', 51),
    ("member order", b'{"size":1.0,"label":"A"}', b'{"label":"A","size":1.0}', 52),
    ("flag first", b'{"showLabel":true,"red":1}', b'{"red":1,"showLabel":true}', 58),
    ("several at once", b' {"showLabel" : true,\n"s\\u0069ze":-0,"label":"\\ud83d\\ude00\\/"} ',
     '{"label":"😀/","size":-0.0,"showLabel":true}'.encode(), 40),
]
# fmt: on


@pytest.mark.parametrize(
    "json, canonical, offset",
    [pytest.param(json, canonical, at, id=name) for name, json, canonical, at in NONCANONICAL],
)
def test_other_spellings_of_an_update_are_refused(json, canonical, offset):
    # Read and written again, such a text would come out as the writer's, often of another length.
    with pytest.raises(ValueError) as caught:
        PyGraphDiff.from_bytes(count(1) + upsert(A, json) + count(0) * 3)
    assert str(caught.value) == f"node update text: not in canonical form at offset {offset}"
    data = count(1) + upsert(A, canonical) + count(0) * 3
    assert PyGraphDiff.from_bytes(data).to_bytes() == data


# ---- Mutation fuzzing -----------------------------------------------------------------------

FUZZ_SOURCE = """
import random, struct
from decoder import decode
from vorel_api import PyGraphDiff

def seeds():
    diff = PyGraphDiff()
    a, b, c, d = bytes(range(16)), bytes(range(16, 32)), b"\\xff" * 16, b"\\x01" * 16
    diff.add_node(a, {"label": 'x"\\n\\u00e9', "size": 2.5, "url": "u" * 20, "red": 1,
                      "show_label": True})
    diff.add_node(b, {"size": float("nan")})
    diff.add_node(d, {"label": "/\\x7f\\x1b", "size": 1e-7, "green": 0, "blue": 255,
                      "show_label": False})
    diff.add_edge(a, b, -0.0)
    diff.add_edge(b, c, 1.5)
    diff.delete_node(c)
    diff.delete_edge(a, c)
    yield diff.to_bytes()
    big = PyGraphDiff()
    for n in range(40):
        big.add_edge(a, n.to_bytes(16, "little"), n)
    yield big.to_bytes()

def text_spans(data):
    # (start, end) of every node text of a byte form that is intact.
    spans, at = [], 8
    for _ in range(struct.unpack_from("<Q", data)[0]):
        length = struct.unpack_from("<Q", data, at + 24)[0]
        spans.append((at + 32, at + 32 + length))
        at += 32 + length
    return spans

# Edits that keep a node text JSON and often an update: other spellings of what it holds.
TEXT_EDITS = [b" ", b"\\n", b"0", b".0", b"e0", b"E+0", b"-", b"\\\\/", b"\\\\u0041", b"\\\\u001B",
              b"\\\\u00e9", b'"', b",", b"a", b"1"]

def edit_text(rng, data, spans):
    # One edit inside a node text, its length field kept right.
    start, end = rng.choice(spans)
    text = bytearray(data[start:end])
    at = rng.randrange(len(text) + 1)
    if rng.randrange(3):
        text[at:at] = rng.choice(TEXT_EDITS)
    else:
        del text[at:at + rng.randrange(1, 4)]
    return data[:start - 8] + struct.pack("<Q", len(text)) + bytes(text) + data[end:]

def mutate(rng, data, spans):
    if spans and rng.randrange(3) == 0:
        data = edit_text(rng, data, spans)
        if rng.randrange(2):
            return data
    data = bytearray(data)
    for _ in range(rng.randrange(1, 4)):
        kind = rng.randrange(6)
        at = rng.randrange(len(data) + 1)
        if kind == 0 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif kind == 1:
            data[at:at] = bytes([rng.randrange(256)]) * rng.randrange(1, 4)
        elif kind == 2:
            del data[at:at + rng.randrange(1, 9)]
        elif kind == 3 and len(data) >= 8:
            # A count or length field made large, or nearly right.
            at = min(at, len(data) - 8)
            value = rng.choice([2**64 - 1, 2**63, 2**32, 10**9, rng.randrange(64)])
            data[at:at + 8] = struct.pack("<Q", value)
        elif kind == 4:
            del data[at:]
        else:
            data[at:at] = rng.choice([b"\\\\u", b'"', b"{", b"\\xf0\\x9f", b"null", b"1e99"])
    return bytes(data)

def fuzz(count, seed):
    rng = random.Random(seed)
    accepted = refused = 0
    for data in seeds():
        spans = text_spans(data)
        for _ in range(count):
            mutated = mutate(rng, data, spans)
            try:
                read = PyGraphDiff.from_bytes(mutated)
            except ValueError:
                refused += 1
                continue
            accepted += 1
            # What is accepted is written back as the same entries, node texts byte for byte, in
            # whatever order: so in as many bytes.
            again = read.to_bytes()
            assert len(again) == len(mutated), (mutated, again)
            assert decode(again) == decode(mutated), (mutated, again)
            read.to_dict()
    return accepted, refused
"""


def test_mutated_payloads_are_refused_or_read():
    namespace = {}
    exec(compile(FUZZ_SOURCE, "<fuzz>", "exec"), namespace)
    accepted, refused = namespace["fuzz"](EXAMPLES * 10, 14)
    assert refused > accepted > 0


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer cannot run with a capped address space")
def test_mutated_payloads_stay_within_a_capped_address_space():
    # Counts near 2**64 in a short payload must not reach an allocation: with the address space
    # capped at 64 MB above what the interpreter uses, any allocation sized by such a count would
    # end the child.
    result = run_in_child(
        FUZZ_SOURCE
        + textwrap.dedent(
            """
            import resource
            with open("/proc/self/status") as status:
                size = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
            hard = resource.getrlimit(resource.RLIMIT_AS)[1]
            resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + (64 << 20), hard))
            print(*fuzz(%d, 41))
            """
            % (EXAMPLES * 10)
        ),
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    accepted, refused = map(int, result.stdout.split())
    assert refused > accepted > 0


def test_to_dict_ignores_builtins_rebound_after_import():
    result = run_in_child(
        """
        import builtins
        import vorel_api
        diff = vorel_api.PyGraphDiff()
        expected = {bytes(16): {bytes(range(16)): 1.5}}
        diff.add_edge(bytes(16), bytes(range(16)), 1.5)
        builtins.zip = builtins.range = builtins.enumerate = lambda *args: iter(())
        print(diff.to_dict()["edges"] == expected)
        """
    )
    assert result.stdout.strip() == "True", result.stdout + result.stderr
