"""Every performance target, in one table that the report reads.

A target compares two figures of one row, `top / bottom`, or one figure on its own when `bottom`
is None, with a limit: ">=" means at least that many times (a speed-up), "<=" at most. Where a
target names vorel and its row also has the floor (the extension that converts the same arguments
and stores nothing), the report also checks the floor's figure (or that of the target's `best`
column) in vorel's place: a target that even the floor misses is one that no implementation can
meet, and is reported as unreachable. A target that does not name vorel but names a `best` column
of its own has that column checked in place of `top`.

The columns of the rows are the implementations (floor, vorel, peer) or, in the bulk and reading
rows, the variants timed side by side (see workloads.py)."""

from collections import namedtuple

# `best`: the column that stands for the best any extension can do on that row, put in vorel's
# place to tell a target that is missed from one that cannot be met.
Target = namedtuple(
    "Target", "text interpreters row top bottom op limit best", defaults=("floor",)
)

BOTH = ("CPython", "PyPy")
CPYTHON = ("CPython",)
PYPY = ("PyPy",)

TARGETS = [
    # ---- per-call methods against the pure-Python peer and the floor
    Target(
        "add_node new ids >= 12x faster than the peer",
        CPYTHON, "add_node_new", "peer", "vorel", ">=", 12,
    ),
    Target(
        "add_node partial >= 12x faster than the peer",
        CPYTHON, "add_node_merge", "peer", "vorel", ">=", 12,
    ),
    Target(
        "add_node new ids <= 2.5x the floor",
        CPYTHON, "add_node_new", "vorel", "floor", "<=", 2.5,
    ),
    Target(
        "add_node partial merges <= 2.5x the floor",
        CPYTHON, "add_node_merge", "vorel", "floor", "<=", 2.5,
    ),
    Target(
        "add_node at 1M nodes into a new diff <= 2x the floor",
        CPYTHON, "add_node_million", "vorel", "floor", "<=", 2,
    ),
    Target(
        "add_edge >= 6x faster than the peer",
        CPYTHON, "add_edge", "peer", "vorel", ">=", 6,
    ),
    Target(
        "add_edge on 1M power-law edges <= 3x the floor",
        CPYTHON, "add_edge", "vorel", "floor", "<=", 3,
    ),
    Target(
        "delete_edge >= 10x faster than the peer",
        CPYTHON, "delete_edge", "peer", "vorel", ">=", 10,
    ),
    Target(
        "delete_edge <= 3x the floor",
        CPYTHON, "delete_edge", "vorel", "floor", "<=", 3,
    ),
    Target(
        "add_node new ids within 1.25x of the floor",
        PYPY, "add_node_new", "vorel", "floor", "<=", 1.25,
    ),
    Target(
        "add_node partial within 1.25x of the floor",
        PYPY, "add_node_merge", "vorel", "floor", "<=", 1.25,
    ),
    Target(
        "add_edge within 1.25x of the floor",
        PYPY, "add_edge", "vorel", "floor", "<=", 1.25,
    ),
    Target(
        "delete_edge within 1.25x of the floor",
        PYPY, "delete_edge", "vorel", "floor", "<=", 1.25,
    ),
    Target(
        "delete_node within 1.25x of the floor",
        PYPY, "delete_node", "vorel", "floor", "<=", 1.25,
    ),
    Target(
        "add_node <= 1.3x the floor",
        PYPY, "add_node_new", "vorel", "floor", "<=", 1.3,
    ),
    Target(
        "add_edge <= 1.3x the floor",
        PYPY, "add_edge", "vorel", "floor", "<=", 1.3,
    ),
    Target(
        "delete_node on 1M sources within 2x of 10k sources",
        BOTH, "delete_node_growth", "vorel", None, "<=", 2,
    ),
    # ---- to_bytes. Its floor column is allocating and filling a bytes of the same size; the best
    # an extension can do is making and filling one through the C API, which on PyPy also copies
    # it into the interpreter's own object.
    Target(
        "to_bytes >= 5x faster than the peer",
        BOTH, "to_bytes", "peer", "vorel", ">=", 5, "C API fill",
    ),
    Target(
        "to_bytes within 1.5x of allocating and filling",
        BOTH, "to_bytes", "vorel", "floor", "<=", 1.5, "C API fill",
    ),
    Target(
        "to_bytes of the 47 MB batch >= 10x faster than the peer",
        PYPY, "to_bytes", "peer", "vorel", ">=", 10, "C API fill",
    ),
    # ---- memory per pending change
    Target(
        "memory <= 64 B per power-law edge upsert",
        BOTH, "memory_edge_power_law", "vorel", None, "<=", 64,
    ),
    Target(
        "memory <= 160 B per edge, 1M sources x 1 target",
        BOTH, "memory_edge_one_each", "vorel", None, "<=", 160,
    ),
    Target(
        "memory <= 160 B per node upsert",
        BOTH, "memory_node_upsert", "vorel", None, "<=", 160,
    ),
    Target(
        "a diff of 3 changes <= 1 KB beyond an empty one",
        BOTH, "memory_small_diff", "vorel", None, "<=", 1024,
    ),
    # ---- bulk methods against the per-call loops they replace
    Target(
        "add_edges from numpy arrays >= 6x faster per edge than the peer's add_edge loop",
        PYPY, "bulk_add_edges", "peer add_edge loop", "numpy + float64", ">=", 6,
    ),
    Target(
        "add_edges from bytes + array('f') >= 6x faster per edge than the peer's add_edge loop",
        PYPY, "bulk_add_edges", "peer add_edge loop", "bytes + array('f')", ">=", 6,
    ),
    Target(
        "end to end (nodes, edges from arrays, to_bytes) >= 3x faster than the peer",
        PYPY, "end_to_end", "peer", "bulk numpy", ">=", 3,
    ),
    Target(
        "add_edges from arrays >= 3x faster per edge than the add_edge loop",
        CPYTHON, "bulk_add_edges", "vorel add_edge loop", "numpy + float64", ">=", 3,
    ),
    Target(
        "add_edges from lists of bytes >= 1.5x faster than the add_edge loop",
        BOTH, "bulk_add_edges", "vorel add_edge loop", "lists", ">=", 1.5,
    ),
    Target(
        "add_nodes from lists of bytes >= 1.3x faster than the add_node loop",
        BOTH, "bulk_add_nodes", "add_node loop", "lists", ">=", 1.3,
    ),
    Target(
        "delete_nodes from arrays >= 2x faster than the delete_node loop",
        BOTH, "bulk_delete_nodes", "delete_node loop", "numpy", ">=", 2,
    ),
    Target(
        "delete_edges from arrays >= 2x faster than the delete_edge loop",
        BOTH, "bulk_delete_edges", "delete_edge loop", "numpy", ">=", 2,
    ),
    # ---- add_nodes from attribute columns, end to end from columns, Arrow columns
    Target(
        "add_nodes from 7 columns as lists >= 1.5x faster per node than the peer's add_node loop",
        PYPY, "columns_add_nodes", "peer add_node loop", "lists", ">=", 1.5,
    ),
    Target(
        "add_nodes from 7 columns, numpy >= 1.5x faster per node than the peer's add_node loop",
        PYPY, "columns_add_nodes", "peer add_node loop", "numpy", ">=", 1.5,
    ),
    Target(
        "add_nodes from 7 columns as lists >= 1.5x faster per node than the add_node loop",
        CPYTHON, "columns_add_nodes", "vorel add_node loop", "lists", ">=", 1.5,
    ),
    Target(
        "add_nodes from 7 columns, numpy >= 1.5x faster per node than the add_node loop",
        CPYTHON, "columns_add_nodes", "vorel add_node loop", "numpy", ">=", 1.5,
    ),
    Target(
        "end to end from columns (7 attributes, edges from arrays, to_bytes) >= 4x the peer",
        PYPY, "end_to_end_columns", "peer per call", "columns", ">=", 4,
    ),
    Target(
        "add_edges from Arrow columns within 1.2x of numpy arrays",
        CPYTHON, "arrow_add_edges", "arrow", "numpy", "<=", 1.2,
    ),
    Target(
        "add_nodes from Arrow columns within 1.2x of numpy arrays",
        CPYTHON, "arrow_add_nodes", "arrow", "numpy", "<=", 1.2,
    ),
    # ---- reading a batch back
    Target(
        "from_bytes >= 10x faster than the test suite's pure-Python decoder",
        BOTH, "from_bytes", "decoder.py", "from_bytes", ">=", 10,
    ),
    Target(
        "from_bytes within 2x of to_bytes on the same batch",
        BOTH, "from_bytes", "from_bytes", "to_bytes", "<=", 2,
    ),
    Target(
        "to_dict costs at most building the same dicts in pure Python from the decoded values",
        BOTH, "to_dict", "from decoded", "to_dict", ">=", 1,
    ),
    Target(
        "from_bytes + to_columns <= 1.5x from_bytes alone",
        BOTH, "read_columns", "from_bytes + to_columns", "from_bytes", "<=", 1.5,
    ),
    Target(
        "from_bytes + to_dict <= 3x from_bytes alone",
        CPYTHON, "read_columns", "from_bytes + to_dict", "from_bytes", "<=", 3,
        "from_bytes + marshal.loads",
    ),
    # ---- ids built by a simple rule
    Target(
        "add_node: ids built by a simple rule <= 3x the time of random ids",
        BOTH, "ids_worst", "add_node", None, "<=", 3,
    ),
    Target(
        "add_edge: ids built by a simple rule <= 3x the time of random ids",
        BOTH, "ids_worst", "add_edge", None, "<=", 3,
    ),
]
