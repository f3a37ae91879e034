"""Memory stays put under a long run of calls: every method, on its success path and on each of
its error paths, about a million calls in all.

The calls run in ten equal blocks, each of which makes every call of the table below in turn.
Resident memory is read after each block, once garbage is collected; from the end of the warm-up
blocks on it may grow by at most a fixed slack:

- CPython: warm-up 1 block, slack 2 MiB. CPython frees at once and reuses its pools, so the size
  is flat from the first block on; a leak of 3 bytes per call would exceed the slack.
- PyPy: warm-up 3 blocks, slack 8 MiB. Objects made or raised in C are freed only by major
  collections there, and freed memory stays mapped, so the resident size climbs to a plateau
  over the first two blocks and stays flat from then on; a leak of 12 bytes per call would
  exceed the slack. Buffers there come from bytes and numpy arrays (see cases()).

Under CPython the reference counts of the argument objects must also come back exactly after a
hundred calls of each case.

The Arrow columns come from nanoarrow, which has wheels for every interpreter; where it does not
import, the table has no Arrow calls and the reference count check says so by a skipped case.

VOREL_LEAK_CALLS changes the number of calls (default 1,000,000).
"""

import array
import gc
import os
import platform
import sys

import pytest

try:
    import nanoarrow
except ImportError:
    nanoarrow = None
try:
    import numpy
except ImportError:
    numpy = None

from support import IS_PYPY, SANITIZED, Indexable, run_in_child
from vorel_api import PyGraphDiff

CALLS = int(os.environ.get("VOREL_LEAK_CALLS", "1000000"))
BLOCKS = 10
WARM_UP_BLOCKS = 3 if IS_PYPY else 1
SLACK = (8 if IS_PYPY else 2) * 1024 * 1024

IDS = [i.to_bytes(2, "little") * 8 for i in range(64)]
# Longer than any short-string buffer, so that each stored label is a heap allocation.
LABEL = "a label long enough to live on the heap " * 2
URL = "https://example.org/nodes/" + "x" * 40


class RaisingFloat:
    def __float__(self):
        raise LookupError("no float here")


class BorrowingFloat:
    """A weight whose conversion calls the instance being converted for."""

    def __init__(self):
        self.diff = None

    def __float__(self):
        self.diff.num_nodes()  # raises RuntimeError: the instance is mutably borrowed
        return 1.0


NumpyLookalike = type("bool_", (), {"__module__": "numpy"})  # a numpy bool with no __bool__


def cases():
    """(name, call taking the instance, exception it raises or None, objects it receives)."""
    node, other = bytes(range(16)), bytes(range(1, 17))
    update = {
        "label": LABEL,
        "url": URL,
        "size": 2.5,
        "red": 1,
        "green": 2,
        "blue": 3,
        "show_label": True,
    }
    merge = {"label": LABEL + "!", "size": 0.5}
    borrowing = BorrowingFloat()
    bad = {
        "short id": bytes(15),
        "str id": "0123456789abcdef",
        "list update": [("label", LABEL)],
        # Ints made at run time, above the small ones that the interpreter shares.
        "int label": {"label": int("5000")},
        "surrogate label": {"label": "\ud800" + LABEL},
        "str size": {"size": "2.5"},
        "red 300": {"red": int("300")},
        "huge red": {"red": 2**80},
        "index red": {"red": Indexable(None)},
        "int show_label": {"show_label": int("1000")},
        "numpy look-alike": {"show_label": NumpyLookalike()},
        "str weight": "1.5",
        "huge weight": 2**1024,
        "raising weight": RaisingFloat(),
    }
    counter = iter(range(10**9))

    def next_id():
        return IDS[next(counter) % len(IDS)]

    def clear_now_and_then(diff):
        if next(counter) % 256 == 0:
            diff.clear()

    # A read leaves a dict or list per node as garbage. On PyPy such garbage keeps the resident
    # size climbing long after the warm-up (21-26 MB over 3M calls with to_dict among them, before
    # to_dict was made in C), so there a read runs one call in 16: about a thousand reads, which
    # still shows a leak of a kilobyte per read.
    def read(method):
        if not IS_PYPY:
            return lambda d: getattr(d, method)()
        return lambda d: getattr(d, method)() if next(counter) % 16 == 0 else None

    table = [
        ("add_node", lambda d: d.add_node(next_id(), update), None, [update]),
        ("add_node merge", lambda d: d.add_node(next_id(), merge), None, [merge]),
        ("add_node by keyword", lambda d: d.add_node(id=node, update=update), None, [node, update]),
        ("delete_node", lambda d: d.delete_node(next_id()), None, []),
        ("add_edge", lambda d: d.add_edge(next_id(), next_id(), 0.5), None, []),
        (
            "add_edge refused",
            lambda d: (d.delete_node(other), d.add_edge(node, other, 1.0)),
            None,
            [node, other],
        ),
        ("delete_edge", lambda d: d.delete_edge(next_id(), next_id()), None, []),
        ("num_nodes", lambda d: d.num_nodes(), None, []),
        ("num_edges", lambda d: d.num_edges(), None, []),
        ("to_bytes", lambda d: d.to_bytes(), None, []),
        ("to_dict", read("to_dict"), None, []),
        ("to_columns", read("to_columns"), None, []),
        ("clear", clear_now_and_then, None, []),
        ("new instance", lambda d: PyGraphDiff(), None, []),
        ("new with arguments", lambda d: PyGraphDiff(node, x=1), TypeError, [node]),
        ("surplus arguments", lambda d: d.delete_node(node, node), TypeError, [node]),
        (
            "repeated argument",
            lambda d: d.add_node(node, update, id=node),
            TypeError,
            [node, update],
        ),
        (
            "unknown keyword",
            lambda d: d.delete_edge(node, other, weight=1.0),
            TypeError,
            [node, other],
        ),
        ("missing argument", lambda d: d.add_edge(node), TypeError, [node]),
        (
            "borrowed",
            lambda d: d.add_edge(node, other, borrowing),
            RuntimeError,
            [node, other, borrowing],
        ),
        ("short id", lambda d: d.delete_node(bad["short id"]), TypeError, [bad["short id"]]),
        ("str id", lambda d: d.delete_edge(node, bad["str id"]), TypeError, [node, bad["str id"]]),
        (
            "not a dict",
            lambda d: d.add_node(node, bad["list update"]),
            TypeError,
            [bad["list update"]],
        ),
        (
            "str weight",
            lambda d: d.add_edge(node, other, bad["str weight"]),
            TypeError,
            [bad["str weight"]],
        ),
        (
            "huge weight",
            lambda d: d.add_edge(node, other, bad["huge weight"]),
            OverflowError,
            [bad["huge weight"]],
        ),
        (
            "raising weight",
            lambda d: d.add_edge(node, other, bad["raising weight"]),
            LookupError,
            [bad["raising weight"]],
        ),
    ]
    # Bulk methods: every form of column, and an error at each stage (form, length, item), with
    # the buffers they hold given back on every path.
    column = [next_id() for _ in range(8)]
    # Under PyPy, every export of a buffer of its own bytearray, array or memoryview objects
    # leaves about 30 bytes behind, and a memoryview made per call about a kilobyte, whoever takes
    # the export (numpy.frombuffer leaks the same). So there the buffers are bytes and numpy
    # arrays, whose exports PyPy gives back, and what could grow is this module's own.
    if IS_PYPY:
        byte_buffer = bytes
        typed = lambda format, values: numpy.array(values, dtype=format)  # noqa: E731
    else:
        byte_buffer = bytearray
        typed = array.array
    joined = byte_buffer(b"".join(column))
    weights64 = typed("d", [0.25] * 8)
    weights32 = typed("f", [0.5] * 8)
    updates = [update, merge] * 4
    bad_updates = updates[:-1] + [{"label": int("5000")}]
    bad_weights = [0.5] * 7 + [RaisingFloat()]
    table += [
        ("add_nodes list", lambda d: d.add_nodes(column, updates), None, column + updates),
        ("add_nodes buffer", lambda d: d.add_nodes(joined, tuple(updates)), None, [joined]),
        ("delete_nodes", lambda d: d.delete_nodes(joined), None, [joined]),
        ("add_edges buffers", lambda d: d.add_edges(joined, bytes(joined), weights64), None,
         [joined, weights64]),
        ("add_edges lists", lambda d: d.add_edges(column, column[::-1], [0.5] * 8), None, column),
        ("add_edges float32", lambda d: d.add_edges(tuple(column), joined, weights32), None,
         [joined, weights32]),
        ("delete_edges", lambda d: d.delete_edges(joined, column), None, [joined] + column),
        ("bulk bad form", lambda d: d.add_edges(joined, joined, "weights"), TypeError, [joined]),
        ("bulk bad buffer", lambda d: d.delete_edges(joined, joined[:15]), ValueError, [joined]),
        ("bulk lengths", lambda d: d.add_nodes(joined, updates[1:]), ValueError, [joined]),
        ("bulk bad id", lambda d: d.delete_nodes(column[:-1] + [bad["short id"]]), TypeError,
         column),
        ("bulk bad update", lambda d: d.add_nodes(joined, bad_updates), TypeError,
         [joined] + bad_updates),
        ("bulk raising weight", lambda d: d.add_edges(joined, joined, bad_weights), LookupError,
         [joined] + bad_weights),
        ("bulk borrowed", lambda d: d.add_edges([node], [other], [borrowing]), RuntimeError,
         [node, other, borrowing]),
    ]
    # Attribute columns: lists (packed into arrays under PyPy), buffers strided and gathered,
    # and errors at the last item, found while reading or while checking a buffer.
    labels = ["label"] * 7 + [None]
    channels = typed("h", [1, 2, 3, 4, 5, 6, 7, 8])
    flags = byte_buffer([1, 0] * 4)
    bad_channels = typed("q", [1] * 7 + [256])
    if IS_PYPY:
        flag_column = numpy.array([True, False] * 4)
        flag_view = lambda: flag_column  # noqa: E731
    else:
        flag_view = lambda: memoryview(flags).cast("?")  # noqa: E731
    bad_labels = labels[:-1] + [int("5000")]
    table += [
        ("columns lists", lambda d: d.add_nodes(column, label=labels, size=[1.5] * 8,
                                                 show_label=[True, None] * 4), None,
         column + labels),
        ("columns buffers", lambda d: d.add_nodes(joined, red=channels, size=weights64[::-1],
                                                   show_label=flag_view()),
         None, [joined, channels, weights64, flags]),
        ("columns bad channel", lambda d: d.add_nodes(joined, url=labels, green=bad_channels),
         OverflowError, [joined, bad_channels] + labels),
        ("columns bad label", lambda d: d.add_nodes(column, label=bad_labels, blue=channels),
         TypeError, column + bad_labels + [channels]),
    ]
    # Arrow columns: read in place, gathered, and refused for their format and for a null, with
    # every structure they export released on each path.
    if nanoarrow is not None:
        # Numbers from buffers: nanoarrow's list conversion leaves a generator behind whose
        # finalizer aborts PyPy.
        arrow_ids = nanoarrow.c_array(column, nanoarrow.fixed_size_binary(16))
        arrow_weights = nanoarrow.c_array(array.array("f", [0.5] * 8), nanoarrow.float32())
        arrow_ints = nanoarrow.c_array(array.array("i", range(8)), nanoarrow.int32())
        arrow_null = nanoarrow.c_array_from_buffers(  # the last item null
            nanoarrow.float64(), 8, [bytes([0x7F]), array.array("d", [0.5] * 8).tobytes()])
        table += [
            ("arrow add_edges", lambda d: d.add_edges(arrow_ids, arrow_ids, arrow_weights), None,
             [arrow_ids, arrow_weights]),
            ("arrow integer weights", lambda d: d.add_edges(column, arrow_ids, arrow_ints), None,
             [arrow_ids, arrow_ints]),
            ("arrow refused format", lambda d: d.delete_nodes(arrow_ints), TypeError,
             [arrow_ints]),
            ("arrow null weight", lambda d: d.add_edges(arrow_ids, column, arrow_null),
             ValueError, [arrow_ids, arrow_null]),
        ]
    for name, error in [
        ("int label", TypeError),
        ("surrogate label", UnicodeEncodeError),
        ("str size", TypeError),
        ("red 300", OverflowError),
        ("huge red", OverflowError),
        ("index red", TypeError),
        ("int show_label", TypeError),
        ("numpy look-alike", TypeError),
    ]:
        value = bad[name]
        watched = [value] + list(value.values())
        table.append((name, lambda d, v=value: d.add_node(node, v), error, watched))
    return table, borrowing


def run(diff, call, error):
    if error is None:
        call(diff)
        return
    try:
        call(diff)
    except error:
        return
    raise AssertionError("the call should have failed")


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def collected_rss():
    for _ in range(3):
        gc.collect()
    return rss()


@pytest.mark.slow
@pytest.mark.skipif(
    not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc"
)
def test_resident_memory_stops_growing():
    if SANITIZED:
        pytest.skip("AddressSanitizer holds freed memory in quarantine, so the resident size grows")
    if IS_PYPY and numpy is None:
        pytest.skip("under PyPy the buffers come from numpy, which does not import")
    diff = PyGraphDiff()
    table, borrowing = cases()
    borrowing.diff = diff
    per_block = CALLS // BLOCKS // len(table)
    calls = 0

    def block():
        nonlocal calls
        for _name, call, error in ((n, c, e) for n, c, e, _ in table):
            for _ in range(per_block):
                run(diff, call, error)
            calls += per_block

    sizes = []  # after each block, with garbage collected
    for _ in range(BLOCKS):
        block()
        sizes.append(collected_rss())
    growth = max(sizes[WARM_UP_BLOCKS:]) - sizes[WARM_UP_BLOCKS - 1]

    print(
        f"{platform.python_implementation()}: {calls} calls, resident size grew by "
        f"{growth / 1024:.0f} KiB after the warm-up (allowed {SLACK // 1024} KiB); "
        f"KiB after each block: {[size // 1024 for size in sizes]}"
    )
    assert calls >= CALLS * 99 // 100
    assert growth <= SLACK


LIST_COLUMNS = """
    import gc, os
    from vorel_api import PyGraphDiff

    def collected_rss():
        for _ in range(3):
            gc.collect()
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    diff = PyGraphDiff()
    ids = bytes(range(16)) * 8
    columns = {
        "label": ["label"] * 7 + [None],
        "size": [1.5, None] * 4,
        "red": list(range(8)),
        "show_label": [True, None] * 4,
    }

    def block():
        for _ in range(20_000):
            diff.add_nodes(ids, **columns)

    for _ in range(3):
        block()
    before = collected_rss()
    for _ in range(6):
        block()
    print(collected_rss() - before)
"""


@pytest.mark.skipif(
    not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc"
)
def test_list_columns_leave_nothing_behind():
    """Under PyPy, lists given as attribute columns are packed by the module's own Python code
    into parts that native code reads; parts exported as arrays once left about 30 bytes each
    behind on every call. A fresh process, whose heap has no free room to hide a leak in."""
    if SANITIZED:
        pytest.skip("AddressSanitizer holds freed memory in quarantine, so the resident size grows")
    child = run_in_child(LIST_COLUMNS)
    assert child.returncode == 0, child.stderr
    # PyPy's heap may still take a step of a megabyte or so; the leak was 28 MB here.
    assert int(child.stdout) <= 4 * 1024 * 1024


def case_params():
    params = [pytest.param(i, id=name) for i, (name, *_) in enumerate(cases()[0])]
    if nanoarrow is None:
        skip = pytest.mark.skip(reason="nanoarrow does not import: no Arrow calls to check")
        params.append(pytest.param(None, id="arrow calls", marks=skip))
    return params


@pytest.mark.skipif(IS_PYPY, reason="sys.getrefcount does not exist on PyPy")
@pytest.mark.parametrize("case", case_params())
def test_reference_counts_come_back(case):
    diff = PyGraphDiff()
    table, borrowing = cases()
    borrowing.diff = diff
    _name, call, error, watched = table[case]
    watched = watched + [diff, PyGraphDiff]
    run(diff, call, error)  # the first call may fill caches
    before = [sys.getrefcount(item) for item in watched]
    for _ in range(100):
        run(diff, call, error)
    after = [sys.getrefcount(item) for item in watched]
    assert after == before


SMALL_DIFFS = """
    import ctypes, gc, sys
    from vorel_api import PyGraphDiff

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2

    def native_heap():
        gc.collect()
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    COUNT = 10_000
    ids = [i.to_bytes(16, "little") for i in range(COUNT + 1)]
    update = {"label": "a label"}
    diffs = [PyGraphDiff() for _ in range(COUNT)]
    for diff in diffs:
        diff.num_nodes()
    before = native_heap()
    for i, diff in enumerate(diffs):
        diff.add_node(ids[i], update)
        diff.add_edge(ids[i], ids[i + 1], 1.0)
        diff.delete_edge(ids[i + 1], ids[i])
        diff.num_nodes()
    print((native_heap() - before) / COUNT)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer replaces malloc, whose statistics this reads")
def test_a_diff_holding_a_few_changes_stays_small():
    """One change of each kind costs less than a kilobyte beyond an empty diff: tables that hold
    their first entries in short arrays (a hash table's first groups once cost 3.7 KB here), and
    a buffer that grows with what it holds (it once reserved 64 entries of each kind, 12 KB)."""
    child = run_in_child(SMALL_DIFFS)
    assert child.returncode == 0, child.stderr
    assert float(child.stdout) < 1024
