"""add_nodes from attribute columns, and buffers of any layout, against the per-call loop."""

import array
import random

import pytest

import vorel_api

numpy = pytest.importorskip("numpy")

A = bytes(range(16))
B = bytes(range(16, 32))
C = bytes(range(32, 48))

ATTRIBUTES = ("label", "url", "size", "red", "green", "blue", "show_label")


def per_call_bytes(ids, columns):
    diff = vorel_api.PyGraphDiff()
    for i, node in enumerate(ids):
        update = {}
        for key, column in columns.items():
            if column[i] is not None:
                update[key] = column[i]
        diff.add_node(node, update)
    return diff.to_bytes()


def column_bytes(ids, columns):
    diff = vorel_api.PyGraphDiff()
    assert diff.add_nodes(ids, **columns) is None
    return diff.to_bytes()


def random_columns(rng, count):
    """Lists with None where a node leaves the attribute out; ids repeat, so updates merge."""
    pool = [bytes([rng.randrange(256)]) * 16 for _ in range(max(1, count // 3))]
    ids = [rng.choice(pool) for _ in range(count)]

    def maybe(make):
        return [make() if rng.random() < 0.7 else None for _ in range(count)]

    columns = {
        "label": maybe(lambda: rng.choice(["", "a", "ünï", "x" * 40, "\"q\"\n"])),
        "url": maybe(lambda: "https://example.org/" + str(rng.randrange(100))),
        "size": maybe(lambda: rng.choice([0.1, -2.5, 1e39, float("nan"), 3])),
        "red": maybe(lambda: rng.randrange(256)),
        "green": maybe(lambda: rng.randrange(256)),
        "blue": maybe(lambda: rng.randrange(256)),
        "show_label": maybe(lambda: rng.random() < 0.5),
    }
    for key in ATTRIBUTES:  # any subset of the columns
        if rng.random() < 0.2:
            del columns[key]
    return ids, columns


@pytest.mark.parametrize("seed", range(8))
def test_random_columns_give_the_bytes_of_the_per_call_loop(seed):
    rng = random.Random(seed)
    ids, columns = random_columns(rng, rng.choice([1, 7, 300, 5000]))
    expected = per_call_bytes(ids, columns)
    assert column_bytes(ids, columns) == expected
    assert column_bytes(tuple(ids), {k: tuple(v) for k, v in columns.items()}) == expected
    assert column_bytes(b"".join(ids), columns) == expected


def test_numeric_buffers_read_as_their_values():
    rng = random.Random(5)
    count = 600
    ids = [bytes([i % 251]) * 16 for i in range(count)]
    sizes = [rng.uniform(-10, 10) for _ in range(count)]
    channels = [rng.randrange(256) for _ in range(count)]
    flags = [rng.random() < 0.5 for _ in range(count)]
    expected = per_call_bytes(
        ids, {"size": sizes, "red": channels, "green": channels, "show_label": flags})
    id_array = numpy.frombuffer(b"".join(ids), numpy.uint8).reshape(count, 16)
    forms = [
        (numpy.array(sizes), numpy.array(channels, numpy.uint8), numpy.array(flags)),
        (numpy.array(sizes), numpy.array(channels, numpy.int64), numpy.array(flags, numpy.int8)),
        (array.array("d", sizes), array.array("H", channels), array.array("b", flags)),
        # Strided: every other item of a longer array, and columns of a 2-D array.
        (numpy.repeat(numpy.array(sizes), 2)[::2], numpy.stack(
            [channels, channels], axis=1)[:, 1], numpy.asfortranarray(
            numpy.array([flags, flags]).T)[:, 0]),
    ]
    for size, channel, flag in forms:
        got = column_bytes(numpy.asfortranarray(id_array),
                           {"size": size, "red": channel, "green": channel, "show_label": flag})
        assert got == expected


def test_float32_sizes_keep_their_bits():
    sizes = numpy.array([1.5, numpy.nan, -0.0], numpy.float32)
    ids = [A, B, C]
    expected = per_call_bytes(ids, {"size": [float(x) for x in sizes]})
    assert column_bytes(ids, {"size": sizes}) == expected


def test_strided_id_and_weight_buffers_are_gathered():
    ids = numpy.frombuffer(b"".join([A, B, C, A]), numpy.uint8).reshape(4, 16)
    weights = numpy.arange(8, dtype=numpy.float64)
    plain = vorel_api.PyGraphDiff()
    plain.add_edges([A, B, C, A], [B, C, A, C], [0.0, 2.0, 4.0, 6.0])
    strided = vorel_api.PyGraphDiff()
    strided.add_edges(numpy.asfortranarray(ids), numpy.frombuffer(
        b"".join([B, C, A, C]), "S16")[::-1][::-1], weights[::2])
    assert strided.to_bytes() == plain.to_bytes()
    stepped = vorel_api.PyGraphDiff()
    stepped.delete_nodes(numpy.zeros((2, 32), numpy.uint8)[:, ::2])
    assert stepped.to_dict()["deleted_nodes"] == [bytes(16)]


def test_columns_and_the_update_dicts_agree_on_every_call_form():
    diff = vorel_api.PyGraphDiff()
    diff.add_nodes([A, B], None, label=["a", None], red=None)  # a None column is not given
    diff.add_nodes(ids=[C], show_label=[True])
    expected = vorel_api.PyGraphDiff()
    expected.add_nodes([A, B, C], [{"label": "a"}, {}, {"show_label": True}])
    assert diff.to_bytes() == expected.to_bytes()


def rejected_cases():
    """(call, exception type, message)."""
    two = [A, B]
    return [
        # Call forms.
        (lambda d: d.add_nodes(two, [{}, {}], label=["a", "b"]), TypeError,
         "PyGraphDiff.add_nodes() takes either 'updates' or attribute columns, not both"),
        (lambda d: d.add_nodes(two), TypeError,
         "PyGraphDiff.add_nodes() missing 1 required positional argument: 'updates'"),
        (lambda d: d.add_nodes(two, label=None), TypeError,
         "PyGraphDiff.add_nodes() missing 1 required positional argument: 'updates'"),
        (lambda d: d.add_nodes(two, None, ["a", "b"]), TypeError,
         "PyGraphDiff.add_nodes() takes 2 positional arguments but 3 were given"),
        (lambda d: d.add_nodes(two, colour=[1, 2]), TypeError,
         "PyGraphDiff.add_nodes() got an unexpected keyword argument 'colour'"),
        # Column forms.
        (lambda d: d.add_nodes(two, label=b"ab"), TypeError,
         "argument 'label': expected an Arrow column of strings or a list or tuple of str or "
         "None, not 'bytes'"),
        (lambda d: d.add_nodes(two, size="12"), TypeError,
         "argument 'size': expected a buffer of float32 or float64, an Arrow column or a list or "
         "tuple of numbers or None, not 'str'"),
        (lambda d: d.add_nodes(two, red=7), TypeError,
         "argument 'red': expected a buffer of integers, an Arrow column or a list or tuple of "
         "integers or None, not 'int'"),
        (lambda d: d.add_nodes(two, show_label={True, False}), TypeError,
         "argument 'show_label': expected a buffer of booleans or integers, an Arrow column or "
         "a list or tuple of bools or None, not 'set'"),
        (lambda d: d.add_nodes(two, size=array.array("i", [1, 2])), TypeError,
         "argument 'size': a buffer of sizes must hold float32 ('f') or float64 ('d') in native "
         "byte order, not items of format 'i' and size 4"),
        (lambda d: d.add_nodes(two, green=array.array("f", [1, 2])), TypeError,
         "argument 'green': a buffer of colour channels must hold integers in native byte "
         "order, not items of format 'f' and size 4"),
        (lambda d: d.add_nodes(two, show_label=array.array("d", [1, 0])), TypeError,
         "argument 'show_label': a buffer of flags must hold booleans ('?') or integers in "
         "native byte order, not items of format 'd' and size 8"),
        (lambda d: d.add_nodes(two, blue=numpy.zeros(2, ">i4")), TypeError,
         "argument 'blue': a buffer of colour channels must hold integers in native byte order, "
         "not items of format '>i' and size 4"),
        # Lengths.
        (lambda d: d.add_nodes(two, url=["x"]), ValueError,
         "arguments 'ids' and 'url' differ in length: 2 and 1"),
        # Items, lists and buffers alike, at the last index.
        (lambda d: d.add_nodes(two, label=["a", 5]), TypeError,
         "argument 'label', item 1: 'int' object cannot be converted to 'PyString'"),
        (lambda d: d.add_nodes(two, size=[1.0, "x"]), TypeError,
         "argument 'size', item 1: must be real number, not str"),
        (lambda d: d.add_nodes(two, red=[0, 256]), OverflowError,
         "argument 'red', item 1: out of range integral type conversion attempted"),
        (lambda d: d.add_nodes(two, red=numpy.array([0, 256])), OverflowError,
         "argument 'red', item 1: out of range integral type conversion attempted"),
        (lambda d: d.add_nodes(two, green=array.array("b", [0, -1])), OverflowError,
         "argument 'green', item 1: out of range integral type conversion attempted"),
        (lambda d: d.add_nodes(two, blue=numpy.array([1, 2**64 - 1], numpy.uint64)),
         OverflowError,
         "argument 'blue', item 1: out of range integral type conversion attempted"),
        (lambda d: d.add_nodes(two, blue=[1.0, 2]), TypeError,
         "argument 'blue', item 0: 'float' object cannot be interpreted as an integer"),
        (lambda d: d.add_nodes(two, show_label=[True, 1]), TypeError,
         "argument 'show_label', item 1: 'int' object cannot be converted to 'PyBool'"),
        (lambda d: d.add_nodes(two, show_label=numpy.array([0, 2])), ValueError,
         "argument 'show_label', item 1: a flag must be 0 or 1, not 2"),
        # A flat column's values are checked before any list is read.
        (lambda d: d.add_nodes(two, label=["a", "b"], red=numpy.array([300, 0])),
         OverflowError,
         "argument 'red', item 0: out of range integral type conversion attempted"),
        (lambda d: d.add_nodes([A, 5], label=["a", 5]), TypeError,
         "argument 'ids', item 1: failed to extract field PyUuid.0"),
    ]


REJECTED = rejected_cases()


@pytest.mark.parametrize("case", range(len(REJECTED)))
def test_refused_columns_raise_exact_errors_and_change_nothing(case):
    call, error_type, message = REJECTED[case]
    diff = vorel_api.PyGraphDiff()
    diff.add_node(A, {"label": "kept"})
    before = diff.to_bytes()
    with pytest.raises(error_type) as caught:
        call(diff)
    assert type(caught.value) is error_type
    assert str(caught.value) == message
    assert diff.to_bytes() == before


def test_an_error_that_cannot_take_a_prefix_gets_a_note():
    diff = vorel_api.PyGraphDiff()
    with pytest.raises(UnicodeEncodeError) as caught:
        diff.add_nodes([A, B], label=["a", "\ud800"])
    assert caught.value.__notes__ == ["argument 'label', item 1"]
    with pytest.raises(UnicodeEncodeError) as caught:
        diff.add_nodes([A], [{"url": "\udc80"}])
    assert caught.value.__notes__ == ["argument 'updates', item 0, key 'url'"]
    assert diff.num_nodes() == 0


def test_buffers_are_released_on_success_and_on_error():
    ids = bytearray(b"".join([A, B]))
    sizes = bytearray(array.array("d", [1.0, 2.0]).tobytes())
    flags = bytearray([0, 5])
    diff = vorel_api.PyGraphDiff()
    diff.add_nodes(ids, size=memoryview(sizes).cast("d"))
    with pytest.raises(ValueError):
        diff.add_nodes(ids, size=memoryview(sizes).cast("d"), show_label=memoryview(flags).cast("?"))
    # A bytearray cannot change its size while an export of it is held.
    for held in (ids, sizes, flags):
        held.append(0)
