"""The bulk methods add_nodes, delete_nodes, add_edges and delete_edges: the same effect, byte
for byte, as the single methods called for each index in order; every accepted and refused form
of their columns with the exact error; nothing changed by a failed call; buffers given back and
lists read safely while Python code that a conversion runs changes them."""

import array
import math
import random
import struct

import pytest

import vorel_api
from decoder import decode
from support import Raising, cause_of, state

try:
    import numpy
except ImportError:
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="numpy is not installed")

A = bytes(range(16))
B = bytes(range(16, 32))
C = bytes(range(32, 48))
PYUUID = "failed to extract field PyUuid.0"


def float_error(value):
    """The interpreter's own text for a value that PyFloat_AsDouble refuses."""
    try:
        math.copysign(value, 1.0)
    except (TypeError, OverflowError) as error:
        return type(error), str(error)
    raise AssertionError(value)


# ---- Forms --------------------------------------------------------------------------------------


def id_forms():
    """(name, makes the column from a list of 16-byte ids) for every accepted form of ids."""
    forms = [
        ("list", list),
        ("tuple", tuple),
        ("list of bytes subclass", lambda ids: [type("Sub", (bytes,), {})(i) for i in ids]),
        ("bytes", b"".join),
        ("bytearray", lambda ids: bytearray(b"".join(ids))),
        ("memoryview", lambda ids: memoryview(b"".join(ids))),
        ("memoryview 'c'", lambda ids: memoryview(b"".join(ids)).cast("c")),
        ("array B", lambda ids: array.array("B", b"".join(ids))),
        ("array b", lambda ids: array.array("b", b"".join(ids))),
    ]
    if numpy is not None:
        joined = lambda ids: numpy.frombuffer(b"".join(ids), dtype=numpy.uint8)  # noqa: E731
        forms += [
            ("numpy uint8 (n,16)", lambda ids: joined(ids).reshape(-1, 16)),
            ("numpy uint8 (16n,)", lambda ids: joined(ids).copy()),
            ("numpy int8 (n,16)", lambda ids: joined(ids).view(numpy.int8).reshape(-1, 16)),
            ("numpy S16", lambda ids: numpy.array(ids, dtype="S16")),
            ("numpy V16", lambda ids: joined(ids).view("V16")),
            ("numpy S1", lambda ids: joined(ids).view("S1")),
        ]
    return forms


def weight_forms():
    forms = [
        ("list", list),
        ("tuple", tuple),
        ("array d", lambda ws: array.array("d", ws)),
        ("array f", lambda ws: array.array("f", ws)),
        ("memoryview d", lambda ws: memoryview(array.array("d", ws))),
    ]
    if numpy is not None:
        forms += [
            ("numpy float64", lambda ws: numpy.array(ws, dtype=numpy.float64)),
            ("numpy float32", lambda ws: numpy.array(ws, dtype=numpy.float32)),
            ("numpy <f8", lambda ws: numpy.array(ws, dtype="<f8")),
            ("numpy float64 (n,1)", lambda ws: numpy.array(ws).reshape(-1, 1)),
        ]
    return forms


ID_FORMS = id_forms()
WEIGHT_FORMS = weight_forms()


def stored_weights(made):
    """The numbers a made weight column holds, as the single method must get them for the same
    effect: a float32 buffer holds its values already rounded."""
    if numpy is not None and isinstance(made, numpy.ndarray):
        return [float(x) for x in made.ravel()]
    return [float(x) for x in made]


def float32_column(name):
    return name in ("array f", "numpy float32")


@pytest.mark.parametrize("form", ID_FORMS, ids=[name for name, _ in ID_FORMS])
def test_every_id_form_is_read_as_the_single_methods_read_ids(form):
    name, make = form
    sources, targets = [A, B, C, A], [B, C, A, A]
    bulk, single = vorel_api.PyGraphDiff(), vorel_api.PyGraphDiff()
    bulk.add_nodes(make([C, A]), [{"label": "c"}, {"size": 2}])
    bulk.delete_nodes(make([C]))
    assert bulk.add_edges(make(sources), make(targets), [1.0, 2.0, 3.0, 4.0]) == 2
    bulk.delete_edges(make([A, B]), make([A, C]))
    single.add_node(C, {"label": "c"})
    single.add_node(A, {"size": 2})
    single.delete_node(C)
    for source, target, weight in zip(sources, targets, [1.0, 2.0, 3.0, 4.0]):
        single.add_edge(source, target, weight)
    single.delete_edge(A, A)
    single.delete_edge(B, C)
    assert state(bulk) == state(single)


@pytest.mark.parametrize("form", WEIGHT_FORMS, ids=[name for name, _ in WEIGHT_FORMS])
def test_every_weight_form_is_rounded_as_add_edge_rounds(form):
    name, make = form
    weights = [0.1, -0.0, 1e-46, 3.4028234663852886e38, math.inf, -math.inf, 1 / 3, 5e-324]
    if not float32_column(name):
        # Beyond the largest float32: rounded down to it, or to infinity, as add_edge rounds.
        weights += [1e39, -1e39, 3.4028235677973366e38, 3.4028235677973362e38]
    sources = [bytes([i]) * 16 for i in range(len(weights))]
    made = make(weights)
    bulk, single = vorel_api.PyGraphDiff(), vorel_api.PyGraphDiff()
    assert bulk.add_edges(sources, sources, made) == 0
    for source, weight in zip(sources, stored_weights(made)):
        single.add_edge(source, source, weight)
    assert state(bulk) == state(single)


def test_float32_buffer_keeps_bits_and_sequences_take_numbers():
    """A float32 buffer's bits are stored as they are, a NaN's payload included; list items
    are converted like add_edge's weight (ints, objects with __float__)."""

    class Half:
        def __float__(self):
            return 0.5

    nan_bits = 0x7FC12345
    weights = array.array("f", b"".join(struct.pack("<I", b) for b in [nan_bits, 0x00000001]))
    diff = vorel_api.PyGraphDiff()
    diff.add_edges([A, B], [B, A], weights)
    diff.add_edges((C, C), (A, B), (7, Half()))
    edges = decode(diff.to_bytes()).edges
    assert edges[A][B] == nan_bits and edges[B][A] == 1
    assert edges[C] == {A: 0x40E00000, B: 0x3F000000}


def test_empty_columns_change_nothing():
    diff = vorel_api.PyGraphDiff()
    assert diff.add_edges(b"", [], ()) == 0
    diff.add_nodes((), [])
    diff.delete_nodes(bytearray())
    diff.delete_edges([], b"")
    assert state(diff) == state(vorel_api.PyGraphDiff())


def test_keywords_and_parser_messages():
    diff = vorel_api.PyGraphDiff()
    assert diff.add_edges(weights=[1.0], targets=[B], sources=[A]) == 0
    diff.add_nodes(updates=[{}], ids=[C])
    diff.delete_edges([A], targets=[B])
    diff.delete_nodes(ids=[C])
    cases = [
        (lambda: diff.add_edges(), "PyGraphDiff.add_edges() missing 3 required positional "
         "arguments: 'sources', 'targets', and 'weights'"),
        (lambda: diff.add_nodes([A]), "PyGraphDiff.add_nodes() missing 1 required positional "
         "argument: 'updates'"),
        (lambda: diff.delete_nodes([A], [A]), "PyGraphDiff.delete_nodes() takes 1 positional "
         "arguments but 2 were given"),
        (lambda: diff.delete_edges([A], [B], sources=[A]), "PyGraphDiff.delete_edges() got "
         "multiple values for argument 'sources'"),
        (lambda: diff.add_edges([A], [B], [1.0], weight=1), "PyGraphDiff.add_edges() got an "
         "unexpected keyword argument 'weight'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message


# ---- Refused forms and failing items ----------------------------------------------------------


def rejected_cases():
    """(call, exception type, message, cause as (type, message) or None)."""
    ids_form = "expected a buffer of 16-byte ids, an Arrow column or a list or tuple of bytes"
    weights_form = ("expected a buffer of float32 or float64, an Arrow column or a list or "
                    "tuple of numbers")
    two = [A, B]
    cases = [
        # Columns of another kind.
        (lambda d: d.delete_nodes(None), TypeError,
         f"argument 'ids': {ids_form}, not 'NoneType'", None),
        (lambda d: d.delete_nodes("0123456789abcdef"), TypeError,
         f"argument 'ids': {ids_form}, not 'str'", None),
        (lambda d: d.delete_nodes(iter(two)), TypeError,
         f"argument 'ids': {ids_form}, not '{type(iter(two)).__name__}'", None),
        (lambda d: d.add_edges(two, {A: 1, B: 2}, [1.0, 1.0]), TypeError,
         f"argument 'targets': {ids_form}, not 'dict'", None),
        (lambda d: d.add_edges(two, two, "12"), TypeError,
         f"argument 'weights': {weights_form}, not 'str'", None),
        (lambda d: d.add_edges(two, two, 1.0), TypeError,
         f"argument 'weights': {weights_form}, not 'float'", None),
        (lambda d: d.add_nodes(two, {"label": "x"}), TypeError,
         "argument 'updates': expected a list or tuple of dicts, not 'dict'", None),
        (lambda d: d.add_nodes(two, b"{}{}"), TypeError,
         "argument 'updates': expected a list or tuple of dicts, not 'bytes'", None),
        # Buffers of another format.
        (lambda d: d.delete_nodes(array.array("i", [0] * 8)), TypeError,
         "argument 'ids': a buffer of ids must hold bytes (item size 1) or 16-byte strings "
         "(item size 16), not items of format 'i' and size 4", None),
        (lambda d: d.add_edges(two, two, array.array("i", [1, 2])), TypeError,
         "argument 'weights': a buffer of weights must hold float32 ('f') or float64 ('d') in "
         "native byte order, not items of format 'i' and size 4", None),
        (lambda d: d.add_edges(two, two, b"\x00" * 8), TypeError,
         "argument 'weights': a buffer of weights must hold float32 ('f') or float64 ('d') in "
         "native byte order, not items of format 'B' and size 1", None),
        # Buffers of a size that is not whole ids.
        (lambda d: d.delete_nodes(bytes(17)), ValueError,
         "argument 'ids': a buffer of 17 bytes does not hold a whole number of 16-byte ids",
         None),
        (lambda d: d.delete_edges(bytes(32), bytearray(15)), ValueError,
         "argument 'targets': a buffer of 15 bytes does not hold a whole number of 16-byte ids",
         None),
        # Lengths.
        (lambda d: d.add_edges(two, [A], [1.0, 2.0]), ValueError,
         "arguments 'sources' and 'targets' differ in length: 2 and 1", None),
        (lambda d: d.add_edges(b"".join(two), two, [1.0]), ValueError,
         "arguments 'sources' and 'weights' differ in length: 2 and 1", None),
        (lambda d: d.add_nodes(bytes(48), [{}, {}]), ValueError,
         "arguments 'ids' and 'updates' differ in length: 3 and 2", None),
        # Forms are checked before lengths, lengths before items, columns in parameter order.
        (lambda d: d.add_edges([A, 5], [A], "x"), TypeError,
         f"argument 'weights': {weights_form}, not 'str'", None),
        (lambda d: d.add_edges([A, 5], [A], [1.0, 2.0]), ValueError,
         "arguments 'sources' and 'targets' differ in length: 2 and 1", None),
        (lambda d: d.add_edges([A, A], [B, 5], ["x", 1.0]), TypeError,
         "argument 'targets', item 1: " + PYUUID,
         (TypeError, "'int' object cannot be converted to 'PyBytes'")),
        # Items: the single method's error with the column and the index.
        (lambda d: d.delete_nodes([A, B, bytes(15)]), TypeError,
         "argument 'ids', item 2: " + PYUUID, (Exception, "Expected 16 bytes.")),
        (lambda d: d.delete_edges([bytearray(16)], [A]), TypeError,
         "argument 'sources', item 0: " + PYUUID,
         (TypeError, "'bytearray' object cannot be converted to 'PyBytes'")),
        (lambda d: d.add_nodes([A, B], [{}, None]), TypeError,
         "argument 'updates', item 1: 'NoneType' object cannot be converted to 'PyDict'", None),
        (lambda d: d.add_nodes([A], [{"label": 5}]), TypeError,
         "argument 'updates', item 0, key 'label': 'int' object cannot be converted to "
         "'PyString'", None),
        # Every item error names the column, the index and, in an update, the key.
        (lambda d: d.add_nodes([A], [{"red": 300}]), OverflowError,
         "argument 'updates', item 0, key 'red': out of range integral type conversion "
         "attempted", None),
        (lambda d: d.add_nodes([A, B], [{}, {"size": 1.0, "show_label": 1}]), TypeError,
         "argument 'updates', item 1, key 'show_label': 'int' object cannot be converted to "
         "'PyBool'", None),
        (lambda d: d.add_edges(two, two, [1.0, "x"]), TypeError,
         "argument 'weights', item 1: " + float_error("x")[1], None),
        (lambda d: d.add_edges(two, two, [1.0, 10**400]), OverflowError,
         "argument 'weights', item 1: " + float_error(10**400)[1], None),
        (lambda d: d.add_edges(two, two, [Raising(TypeError("hook")), 1.0]), TypeError,
         "argument 'weights', item 0: hook", None),
        (lambda d: d.add_edges(two, two, [Raising(KeyError("hook")), 1.0]), KeyError,
         "'hook'", None),
    ]
    if numpy is not None:
        cases += [
            (lambda d: d.delete_nodes(numpy.zeros(1, "U4")), TypeError,
             "argument 'ids': a buffer of ids must hold bytes (item size 1) or 16-byte strings "
             "(item size 16), not items of format '4w' and size 16", None),
            (lambda d: d.delete_nodes(numpy.zeros(2, numpy.uint16)), TypeError,
             "argument 'ids': a buffer of ids must hold bytes (item size 1) or 16-byte strings "
             "(item size 16), not items of format 'H' and size 2", None),
            (lambda d: d.delete_nodes(numpy.zeros(1, "S8")), TypeError,
             "argument 'ids': a buffer of ids must hold bytes (item size 1) or 16-byte strings "
             "(item size 16), not items of format '8s' and size 8", None),
            (lambda d: d.add_edges([A], [A], numpy.zeros(1, ">f4")), TypeError,
             "argument 'weights': a buffer of weights must hold float32 ('f') or float64 ('d') "
             "in native byte order, not items of format '>f' and size 4", None),
            (lambda d: d.add_edges([A], [A], numpy.zeros(1, numpy.float16)), TypeError,
             "argument 'weights': a buffer of weights must hold float32 ('f') or float64 ('d') "
             "in native byte order, not items of format 'e' and size 2", None),
        ]
    return cases


REJECTED = rejected_cases()


@pytest.mark.parametrize("case", range(len(REJECTED)))
def test_rejected_forms_raise_exact_errors_and_change_nothing(case):
    call, error_type, message, cause = REJECTED[case]
    diff = vorel_api.PyGraphDiff()
    diff.add_node(A, {"label": "kept"})
    diff.add_edge(A, B, 1.0)
    diff.delete_node(C)
    before = state(diff)
    with pytest.raises(BaseException) as caught:
        call(diff)
    error = caught.value
    assert type(error) is error_type
    assert str(error) == message
    assert cause_of(error) == cause
    assert state(diff) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda d, ids: d.add_nodes(ids + [b"short"], [{"label": "x"}] * (len(ids) + 1)),
        lambda d, ids: d.add_nodes(ids, [{"label": "x"}] * (len(ids) - 1) + [{"size": "big"}]),
        lambda d, ids: d.delete_nodes(ids[:-1] + [None]),
        lambda d, ids: d.add_edges(ids, ids[::-1], [1.0] * (len(ids) - 1) + [None]),
        lambda d, ids: d.add_edges(ids, ids[:-1] + [7], [1.0] * len(ids)),
        lambda d, ids: d.delete_edges(b"".join(ids), ids[:-1] + [b""]),
    ],
    ids=["add_nodes id", "add_nodes update", "delete_nodes", "add_edges weight",
         "add_edges target", "delete_edges target"],
)
def test_bad_last_item_leaves_the_diff_unchanged(call):
    ids = [bytes([i]) * 16 for i in range(1, 200)]
    diff = vorel_api.PyGraphDiff()
    diff.add_nodes(ids[:50], [{"label": "n"}] * 50)
    diff.add_edges(ids[:100], ids[100:] + [A], [0.5] * 100)
    diff.delete_nodes([ids[7], ids[150]])
    before = state(diff)
    with pytest.raises((TypeError, ValueError)):
        call(diff, ids)
    assert state(diff) == before


# ---- Resources and hostile Python code --------------------------------------------------------


def test_buffers_are_released_on_success_and_on_error():
    """A bytearray cannot be resized while a buffer of it is held."""
    ids = bytearray(A + B)
    weights = bytearray(struct.pack("<2d", 1.0, 2.0))
    view_of_weights = memoryview(weights).cast("d")
    diff = vorel_api.PyGraphDiff()
    assert diff.add_edges(ids, ids, view_of_weights) == 0
    diff.delete_edges(ids, ids)
    diff.delete_nodes(ids)
    for bad in ([1.0, None], bytes(3), [1.0]):
        with pytest.raises((TypeError, ValueError)):
            diff.add_edges(ids, ids, bad)
    with pytest.raises(ValueError):
        diff.delete_edges(ids, bytearray(17))
    view_of_weights.release()
    ids += b"x"
    weights += b"x"
    assert len(ids) == 33 and len(weights) == 17


def test_list_changed_during_conversion_is_read_as_it_was():
    """A weight's __float__ empties the lists and deletes their items: the call goes on with the
    items that the lists held when it started, and owns them while it reads them."""
    sources = [bytes([i]) * 16 for i in range(8)]
    targets = [bytes([i + 100]) * 16 for i in range(8)]
    expected = vorel_api.PyGraphDiff()
    for source, target in zip(sources, targets):
        expected.add_edge(source, target, 2.0)

    class Clearing:
        def __float__(self):
            del sources[:], targets[:], weights[:]
            return 2.0

    weights = [Clearing() for _ in range(8)]
    columns = (sources, targets, weights)
    diff = vorel_api.PyGraphDiff()
    assert diff.add_edges(*columns) == 0
    assert sources == [] and weights == []
    assert state(diff) == state(expected)


def test_update_that_changes_the_list_of_updates():
    class Key(str):
        pass

    updates = []

    class Clear:
        def __index__(self):
            updates.clear()
            ids.clear()
            return 9

    ids = [A, B]
    updates += [{"red": Clear()}, {"label": "b"}]
    diff = vorel_api.PyGraphDiff()
    diff.add_nodes(ids, updates)
    expected = vorel_api.PyGraphDiff()
    expected.add_node(A, {"red": 9})
    expected.add_node(B, {"label": "b"})
    assert state(diff) == state(expected)


@pytest.mark.parametrize("method, error", [("num_nodes", "Already mutably borrowed"),
                                           ("to_bytes", "Already mutably borrowed"),
                                           ("to_columns", "Already mutably borrowed"),
                                           ("clear", "Already borrowed")])
def test_call_back_into_the_diff_gets_the_borrow_error(method, error):
    diff = vorel_api.PyGraphDiff()
    diff.add_edge(A, B, 1.0)
    before = state(diff)

    class CallsBack:
        def __float__(self):
            getattr(diff, method)()
            return 1.0

    with pytest.raises(RuntimeError) as caught:
        diff.add_edges([B, C], [C, A], [1.0, CallsBack()])
    assert str(caught.value) == error
    with pytest.raises(RuntimeError) as caught:
        diff.add_nodes([C], [{"size": CallsBack()}])
    assert str(caught.value) == error

    class BulkCallsBack:
        def __float__(self):
            diff.delete_nodes([A])
            return 1.0

    with pytest.raises(RuntimeError) as caught:
        diff.add_edges([C], [A], [BulkCallsBack()])
    assert str(caught.value) == "Already borrowed"
    assert state(diff) == before


# ---- Equivalence on random batches ------------------------------------------------------------


def random_batches(rng, pool, count):
    """Batches of (method, columns) drawn so that ids repeat, edges meet deleted endpoints and
    deletions fall inside a batch's run of upserts."""
    for _ in range(count):
        size = rng.choice([0, 1, 2, rng.randrange(3, 40), rng.randrange(40, 400)])
        pick = lambda: rng.choice(pool)  # noqa: E731
        kind = rng.choice(["add_nodes", "add_edges", "add_edges", "delete_nodes", "delete_edges"])
        if kind == "add_nodes":
            updates = []
            for _ in range(size):
                update = {}
                if rng.random() < 0.5:
                    update["label"] = rng.choice(["a", "bb", "ü", "x" * 20])
                if rng.random() < 0.5:
                    update["size"] = rng.choice([0.1, -2.5, 1e39, rng.random()])
                if rng.random() < 0.3:
                    update["red"] = rng.randrange(256)
                updates.append(update)
            yield kind, ([pick() for _ in range(size)], updates)
        elif kind == "add_edges":
            weights = [rng.choice([0.5, -0.0, 1e-40, -math.inf, 0.1, rng.uniform(-9, 9)])
                       for _ in range(size)]
            yield kind, ([pick() for _ in range(size)], [pick() for _ in range(size)], weights)
        elif kind == "delete_nodes":
            yield kind, ([pick() for _ in range(max(1, size // 8))],)
        else:
            yield kind, ([pick() for _ in range(size)], [pick() for _ in range(size)])


SINGLE = {"add_nodes": "add_node", "delete_nodes": "delete_node", "add_edges": "add_edge",
          "delete_edges": "delete_edge"}


@pytest.mark.parametrize("seed, pool_size", [(1, 6), (2, 20), (3, 300), (4, 3000)])
def test_random_batches_match_single_calls_byte_for_byte(seed, pool_size):
    rng = random.Random(seed)
    pool = [rng.getrandbits(128).to_bytes(16, "little") for _ in range(pool_size)]
    bulk, single = vorel_api.PyGraphDiff(), vorel_api.PyGraphDiff()
    deleted = set()
    for kind, columns in random_batches(rng, pool, 60):
        forms = list(columns)
        for index in range(len(columns) if kind != "add_nodes" else 1):
            if kind == "add_edges" and index == 2:
                name, make = rng.choice(WEIGHT_FORMS)
                forms[2] = make(columns[2])
                columns = columns[:2] + (stored_weights(forms[2]),)
            else:
                name, make = rng.choice(ID_FORMS)
                forms[index] = make(columns[index])
        result = getattr(bulk, kind)(*forms)
        refused = 0
        for entry in zip(*columns):
            if kind == "add_edges" and (entry[0] in deleted or entry[1] in deleted):
                refused += 1
            elif kind == "add_nodes":
                deleted.discard(entry[0])
            elif kind == "delete_nodes":
                deleted.add(entry[0])
            getattr(single, SINGLE[kind])(*entry)
        assert result == (refused if kind == "add_edges" else None)
        assert state(bulk) == state(single)


def test_long_buffer_batches_match_single_calls():
    """Batches long enough to be applied in several parts: the refusals of every part count,
    and the result is that of the single calls."""
    rng = random.Random(5)
    pool = [rng.getrandbits(128).to_bytes(16, "little") for _ in range(3000)]
    count = 10_007
    sources = [rng.choice(pool) for _ in range(count)]
    targets = [rng.choice(pool) for _ in range(count)]
    weights = array.array("d", [rng.uniform(-1, 1) for _ in range(count)])
    gone = pool[:300]
    bulk, single = vorel_api.PyGraphDiff(), vorel_api.PyGraphDiff()
    bulk.delete_nodes(b"".join(gone))
    refused = bulk.add_edges(b"".join(sources), bytearray(b"".join(targets)), weights)
    bulk.delete_edges(b"".join(targets[::2]), b"".join(sources[::2]))
    for node in gone:
        single.delete_node(node)
    for source, target, weight in zip(sources, targets, weights):
        single.add_edge(source, target, weight)
    for source, target in zip(targets[::2], sources[::2]):
        single.delete_edge(source, target)
    gone = set(gone)
    assert refused == sum(s in gone or t in gone for s, t in zip(sources, targets)) > 0
    assert state(bulk) == state(single)
