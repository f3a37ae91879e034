"""to_columns: the batch as flat columns (ids as runs of 16 bytes, numbers in native byte order,
texts as lists of str), which must say exactly what to_dict says; and the fixed order of
deletions in both reads, so that batches with the same contents read the same."""

import math
import random
import struct
from array import array

import pytest

from support import F32_EXPONENT, IS_PYPY, float32_bits, run_in_child
from vorel_api import PyGraphDiff

A, B, C, D = (bytes([i]) * 16 for i in (4, 3, 2, 1))  # A > B > C > D as bytes
KEYS = ["label", "size", "url", "red", "green", "blue", "show_label"]
NUMBERS = ["size", "red", "green", "blue", "show_label"]
TEXTS = ["", "a", "a" * 16, "é" * 9, "\x00", "a\x00b", "\U0001f600", '"\\\n', "\ud7ff\ue000"]


def split(ids):
    assert type(ids) is bytes and len(ids) % 16 == 0
    return [ids[at : at + 16] for at in range(0, len(ids), 16)]


def numbers(code, data):
    assert type(data) is bytes
    return array(code, data).tolist()


def grouped(edges):
    """{source: [(target, index)]} from a group of edge columns, checking the counts."""
    sources, targets = split(edges["sources"]), split(edges["targets"])
    counts = numbers("Q", edges["counts"])
    assert len(counts) == len(sources) and sum(counts) == len(targets)
    out, at = {}, 0
    for source, count in zip(sources, counts):
        out[source] = [(targets[k], k) for k in range(at, at + count)]
        at += count
    return out


def columns_to_dict(columns):
    """to_dict's result rebuilt from to_columns', floats as float32 bits."""
    nodes = columns["nodes"]
    ids = split(nodes["ids"])
    values = {key: numbers("f" if key == "size" else "B", nodes[key]) for key in NUMBERS}
    present = {key: numbers("B", nodes["present"][key]) for key in NUMBERS}
    for key in ["label", "url"]:
        assert type(nodes[key]) is list and len(nodes[key]) == len(ids)
    for key in NUMBERS:
        assert len(values[key]) == len(present[key]) == len(ids)
        assert set(present[key]) <= {0, 1}
    plain = {}
    for index, node in enumerate(ids):
        fields = {}
        for key in KEYS:
            if key in ("label", "url"):
                if nodes[key][index] is not None:
                    fields[key] = nodes[key][index]
            elif present[key][index]:
                fields[key] = values[key][index]
        if "size" in fields:
            fields["size"] = float32_bits(fields["size"])
        if "show_label" in fields:
            fields["show_label"] = fields["show_label"] == 1
        plain[node] = fields
    weights = numbers("f", columns["edges"]["weights"])
    edges = grouped(columns["edges"])
    assert len(weights) == sum(map(len, edges.values()))
    return {
        "nodes": plain,
        "deleted_nodes": split(columns["deleted_nodes"]),
        "edges": {
            source: {target: float32_bits(weights[k]) for target, k in targets}
            for source, targets in edges.items()
        },
        "deleted_edges": {
            source: [target for target, _ in targets]
            for source, targets in grouped(columns["deleted_edges"]).items()
        },
    }


def with_bits(plain):
    """to_dict's result with its floats as float32 bits, so that NaN and -0.0 compare."""
    nodes = {
        node: {key: float32_bits(value) if key == "size" else value for key, value in f.items()}
        for node, f in plain["nodes"].items()
    }
    edges = {
        source: {target: float32_bits(weight) for target, weight in targets.items()}
        for source, targets in plain["edges"].items()
    }
    return {**plain, "nodes": nodes, "edges": edges}


def random_diff(seed, calls=400, pool=40):
    rng = random.Random(seed)
    ids = [rng.getrandbits(128).to_bytes(16, "little") for _ in range(pool)]
    floats = [0.5, -0.0, math.nan, math.inf, 1e-45, 3.0e38]
    diff = PyGraphDiff()
    for _ in range(calls):
        kind = rng.choices(["node", "delete node", "edge", "delete edge"], [4, 1, 6, 2])[0]
        if kind == "node":
            update = {}
            for key in rng.sample(KEYS, rng.randint(0, len(KEYS))):
                if key in ("label", "url"):
                    update[key] = rng.choice(TEXTS)
                elif key == "size":
                    update[key] = rng.choice(floats)
                elif key == "show_label":
                    update[key] = rng.random() < 0.5
                else:
                    update[key] = rng.randrange(256)
            diff.add_node(rng.choice(ids), update)
        elif kind == "delete node":
            diff.delete_node(rng.choice(ids))
        elif kind == "edge":
            diff.add_edge(rng.choice(ids), rng.choice(ids), rng.choice(floats + [rng.random()]))
        else:
            diff.delete_edge(rng.choice(ids), rng.choice(ids))
    return diff


@pytest.mark.parametrize("seed", range(12))
def test_columns_say_what_to_dict_says(seed):
    diff = random_diff(seed)
    columns = diff.to_columns()
    assert list(columns) == ["nodes", "deleted_nodes", "edges", "deleted_edges"]
    plain = diff.to_dict()
    assert columns_to_dict(columns) == with_bits(plain)
    # The same order of node upserts and edge sources in both reads.
    assert split(columns["nodes"]["ids"]) == list(plain["nodes"])
    assert list(grouped(columns["edges"])) == list(plain["edges"])
    # Read back from the byte form, the batch gives the same columns' contents, but for the sizes
    # that the byte form sends as null.
    read = PyGraphDiff.from_bytes(diff.to_bytes())
    assert as_sent(columns_to_dict(read.to_columns())) == as_sent(columns_to_dict(columns))


def as_sent(plain):
    """columns_to_dict's result with NaN and infinite sizes as one marker, as the byte form
    sends them."""
    for fields in plain["nodes"].values():
        if "size" in fields and fields["size"] & F32_EXPONENT == F32_EXPONENT:
            fields["size"] = "null"
    return plain


def node_columns(update):
    diff = PyGraphDiff()
    diff.add_node(A, update)
    nodes = diff.to_columns()["nodes"]
    row = {key: nodes[key] for key in ["ids", "label", "url", "red", "green", "blue"]}
    row["size"] = numbers("f", nodes["size"])
    row["show_label"] = nodes["show_label"]
    row["present"] = {key: nodes["present"][key] for key in NUMBERS}
    return row


NONE_PRESENT = {key: b"\x00" for key in NUMBERS}


@pytest.mark.parametrize(
    "update, expected",
    [
        ({}, {}),
        ({"label": "", "url": ""}, {"label": [""], "url": [""]}),
        (
            {"size": 0.0, "red": 0, "green": 0, "blue": 0, "show_label": False},
            {"present": {key: b"\x01" for key in NUMBERS}},
        ),
        (
            {"label": "é\x00", "size": -1.5, "green": 255, "show_label": True},
            {
                "label": ["é\x00"],
                "size": [-1.5],
                "green": b"\xff",
                "show_label": b"\x01",
                "present": {**NONE_PRESENT, "size": b"\x01", "green": b"\x01",
                            "show_label": b"\x01"},  # fmt: skip
            },
        ),
        ({"url": "u", "blue": 7}, {"url": ["u"], "blue": b"\x07",
                                   "present": {**NONE_PRESENT, "blue": b"\x01"}}),  # fmt: skip
    ],
    ids=["nothing", "empty texts", "zeros present", "some", "url and blue"],
)
def test_absent_values_read_as_none_or_zero(update, expected):
    absent = {
        "ids": A,
        "label": [None],
        "url": [None],
        "size": [0.0],
        "red": b"\x00",
        "green": b"\x00",
        "blue": b"\x00",
        "show_label": b"\x00",
        "present": NONE_PRESENT,
    }
    assert node_columns(update) == {**absent, **expected}


@pytest.mark.parametrize(
    "labels",
    [
        ["a", None, "é" * 20, "", "\U0001f600"],
        ["a\x00", None, "\x00", ""],
        [None, None, None],
        ["x" * 100, "y"],
    ],
    ids=["absent and empty", "NULs of their own", "all absent", "all present"],
)
def test_texts_in_node_order(labels):
    nodes = [bytes([i + 1]) * 16 for i in range(len(labels))]
    diff = PyGraphDiff()
    for node, label in zip(nodes, labels):
        diff.add_node(node, {} if label is None else {"label": label, "url": label[::-1]})
    columns = diff.to_columns()["nodes"]
    read = zip(split(columns["ids"]), columns["label"], columns["url"])
    assert {node: (label, url) for node, label, url in read} == {
        node: (label, label and label[::-1]) for node, label in zip(nodes, labels)
    }


def test_source_whose_targets_a_node_deletion_took():
    diff = PyGraphDiff()
    diff.add_edge(A, B, 1.0)
    diff.add_edge(C, B, 2.0)
    diff.add_edge(C, D, 3.0)
    diff.delete_node(B)
    columns = diff.to_columns()
    assert {source: targets for source, targets in grouped(columns["edges"]).items()} == {
        A: [],
        C: [(D, 0)],
    }
    assert numbers("f", columns["edges"]["weights"]) == [3.0]
    assert columns["deleted_edges"] == {
        "sources": C + A,
        "counts": struct.pack("=QQ", 1, 1),
        "targets": B + B,
    }
    assert columns["deleted_nodes"] == B
    assert diff.to_dict()["edges"] == {A: {}, C: {D: 3.0}}


def test_empty_batch():
    no_edges = {"sources": b"", "counts": b"", "targets": b""}
    assert PyGraphDiff().to_columns() == {
        "nodes": {
            "ids": b"",
            "label": [],
            "url": [],
            "size": b"",
            "red": b"",
            "green": b"",
            "blue": b"",
            "show_label": b"",
            "present": {key: b"" for key in NUMBERS},
        },
        "deleted_nodes": b"",
        "edges": {**no_edges, "weights": b""},
        "deleted_edges": no_edges,
    }


def test_weights_and_sizes_keep_their_bits():
    weights = [-0.0, struct.unpack("=d", struct.pack("=Q", 0xFFF0_0000_1234_5678))[0], math.inf,
               1e-45]  # fmt: skip
    diff = PyGraphDiff()
    diff.add_edges([A] * len(weights), [A, B, C, D], weights)
    diff.add_node(A, {"size": weights[1]})
    columns = diff.to_columns()
    edges = columns["edges"]
    by_target = dict(zip(split(edges["targets"]), numbers("I", edges["weights"])))
    assert by_target == dict(zip([A, B, C, D], map(float32_bits, weights)))
    assert numbers("I", columns["nodes"]["size"]) == [float32_bits(weights[1])]


def test_new_objects_every_time():
    diff = random_diff(1, calls=50)
    first, second = diff.to_columns(), diff.to_columns()
    assert first == second
    first["nodes"]["label"].append("changed")
    first["nodes"]["present"].clear()
    assert diff.to_columns() == second


# ---- Deletions in a fixed order -----------------------------------------------------------------


def commuting_calls(rng):
    """Calls whose order does not change the contents: upserts of distinct nodes and of
    distinct edges between them, deletions of other nodes and of edges into them."""
    ids = [rng.getrandbits(128).to_bytes(16, "big") for _ in range(60)]
    kept, gone = ids[:30], ids[30:]
    calls = [("add_node", node, {"label": node.hex()[:5]}) for node in kept]
    calls += [("delete_node", node) for node in gone]
    pairs = {(rng.choice(kept), rng.choice(kept)) for _ in range(80)}
    calls += [("add_edge", source, target, 0.25) for source, target in pairs]
    deletions = {(rng.choice(ids), rng.choice(gone)) for _ in range(80)}
    calls += [("delete_edge", source, target) for source, target in deletions]
    return calls


@pytest.mark.parametrize("seed", range(4))
def test_same_contents_in_another_order_read_the_same(seed):
    rng = random.Random(seed)
    calls = commuting_calls(rng)
    diffs = []
    for _ in range(2):
        rng.shuffle(calls)
        diff = PyGraphDiff()
        for name, *arguments in calls:
            getattr(diff, name)(*arguments)
        diffs.append(diff)
    first, second = diffs
    assert first.to_dict() == second.to_dict()
    plain = first.to_dict()
    assert plain["deleted_nodes"] == sorted(plain["deleted_nodes"])
    assert all(targets == sorted(targets) for targets in plain["deleted_edges"].values())
    assert list(plain["deleted_edges"]) == sorted(plain["deleted_edges"])
    one, other = first.to_columns(), second.to_columns()
    assert one["deleted_nodes"] == other["deleted_nodes"]
    assert one["deleted_edges"] == other["deleted_edges"]


# ---- numpy --------------------------------------------------------------------------------------


def test_numpy_reads_the_columns_and_the_bulk_methods_take_them_back():
    np = pytest.importorskip("numpy", reason="numpy is not installed for this interpreter")
    rng = random.Random(7)
    ids = [rng.getrandbits(128).to_bytes(16, "little") for _ in range(50)]
    diff = PyGraphDiff()
    diff.delete_nodes(ids[40:])
    diff.add_nodes(ids[:40], [{"size": i / 4, "red": i} for i in range(40)])
    edges = {(rng.choice(ids[:40]), rng.choice(ids[:40])) for _ in range(300)}
    diff.add_edges([s for s, _ in edges], [t for _, t in edges], [rng.random() for _ in edges])
    diff.delete_edges([rng.choice(ids) for _ in range(30)], ids[40:] * 3)
    columns = diff.to_columns()

    nodes = columns["nodes"]
    node_ids = np.frombuffer(nodes["ids"], dtype=np.uint8).reshape(-1, 16)
    listed = np.array(list(diff.to_dict()["nodes"]), dtype="S16")
    assert np.array_equal(np.frombuffer(nodes["ids"], dtype="S16"), listed)
    sizes = np.frombuffer(nodes["size"], dtype=np.float32)
    red = np.frombuffer(nodes["red"], dtype=np.uint8)
    assert np.array_equal(sizes * 4, red.astype(np.float32))
    edge_columns, deleted = columns["edges"], columns["deleted_edges"]
    sources = np.frombuffer(edge_columns["sources"], dtype=np.uint8).reshape(-1, 16)
    counts = np.frombuffer(edge_columns["counts"], dtype=np.uint64)
    deleted_sources = np.frombuffer(deleted["sources"], dtype=np.uint8).reshape(-1, 16)
    deleted_counts = np.frombuffer(deleted["counts"], dtype=np.uint64)

    again = PyGraphDiff()
    again.delete_nodes(np.frombuffer(columns["deleted_nodes"], dtype=np.uint8).reshape(-1, 16))
    updates = [{"size": float(s), "red": int(r)} for s, r in zip(sizes, red)]
    again.add_nodes(node_ids, updates)
    again.add_edges(
        np.repeat(sources, counts.astype(np.intp), axis=0),
        np.frombuffer(edge_columns["targets"], dtype=np.uint8).reshape(-1, 16),
        np.frombuffer(edge_columns["weights"], dtype=np.float32),
    )
    again.delete_edges(
        np.repeat(deleted_sources, deleted_counts.astype(np.intp), axis=0),
        np.frombuffer(deleted["targets"], dtype="S16"),
    )
    assert again.to_dict() == diff.to_dict()


# ---- The call ------------------------------------------------------------------------------------


@pytest.mark.parametrize("read", ["to_dict", "to_columns"])
def test_read_from_inside_a_writing_method_is_refused(read):
    diff = PyGraphDiff()
    diff.add_node(A, {"label": "a"})
    before = diff.to_bytes()

    class Weight:
        def __float__(self):
            getattr(diff, read)()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        diff.add_edge(A, B, Weight())
    assert diff.to_bytes() == before


def test_columns_ignore_builtins_rebound_after_import():
    result = run_in_child(
        """
        import builtins
        import vorel_api
        diff = vorel_api.PyGraphDiff()
        diff.add_node(bytes(16), {"label": "x", "url": "y"})
        saved = builtins.zip, builtins.range, builtins.enumerate
        builtins.zip = builtins.range = builtins.enumerate = lambda *args: iter(())
        nodes = diff.to_columns()["nodes"]
        builtins.zip, builtins.range, builtins.enumerate = saved  # PyPy's print uses them
        print(nodes["label"], nodes["url"])
        """
    )
    assert result.stdout.strip() == "['x'] ['y']", result.stdout + result.stderr


@pytest.mark.skipif(IS_PYPY, reason="PyPy hides the text signatures of methods")
def test_text_signature():
    assert PyGraphDiff.to_columns.__text_signature__ == "($self)"
