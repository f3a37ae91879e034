"""Two builds of the module side by side: the rows that a change to the core may move, each timed
in a fresh child process, alternating between the builds, so that a slow phase of the machine
falls on both alike. This is the check behind the speed rule in CONTRIBUTING.md.

    python benchmarks/ab.py OLD_DIR NEW_DIR [--runs 3] [--only add_node,add_edge]

Each DIR holds a built vorel_api for this interpreter ({tag} stands for its cache tag, as in
build/quick-{tag}). Prints, per row, the time per item of each run and the median ratio new/old
(below 1: the new build is faster)."""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from harness import SEED, clock  # noqa: E402
from workloads import PowerLawEdges, columns_diff, fresh, make_ids, short_update  # noqa: E402


def _power_law(rng, count):
    edges = PowerLawEdges(rng, count // 10, count)
    nodes = fresh(edges.nodes)
    index = {id(raw): i for i, raw in enumerate(edges.nodes)}
    froms = [nodes[index[id(raw)]] for raw in edges.from_raw]
    tos = [nodes[index[id(raw)]] for raw in edges.to_raw]
    return froms, tos, edges.weights


def _as_numpy(froms, tos, weights):
    import numpy as np

    def ids(column):
        return np.frombuffer(b"".join(column), dtype=np.uint8).reshape(-1, 16)

    return ids(froms), ids(tos), np.asarray(weights, dtype=np.float32)


# Each row: (items, set-up returning the timed function and its arguments).
def add_node(cls, rng):
    ids = fresh(make_ids(rng, 200_000))
    updates = [short_update(i, 1.0 + (i % 64) * 0.5) for i in range(len(ids))]

    def run(diff):
        for i, u in zip(ids, updates):
            diff.add_node(i, u)

    return len(ids), run, cls()


def add_edge(cls, rng):
    froms, tos, weights = _power_law(rng, 1_000_000)

    def run(diff):
        for f, t, w in zip(froms, tos, weights):
            diff.add_edge(f, t, w)

    return len(froms), run, cls()


def delete_edge(cls, rng):
    froms, tos, weights = _power_law(rng, 1_000_000)
    diff = cls()
    diff.add_edges(froms, tos, weights)
    order = list(range(len(froms)))
    rng.shuffle(order)
    froms, tos = [froms[i] for i in order], [tos[i] for i in order]

    def run(diff):
        for f, t in zip(froms, tos):
            diff.delete_edge(f, t)

    return len(froms), run, diff


def add_edges_numpy(cls, rng):
    columns = _as_numpy(*_power_law(rng, 1_000_000))

    def run(diff):
        diff.add_edges(*columns)

    return len(columns[0]), run, cls()


def to_bytes(cls, rng):
    froms, tos, weights = _power_law(rng, 1_000_000)
    diff = cls()
    nodes = sorted(set(froms))
    diff.add_nodes(nodes, [short_update(i, 2.0) for i in range(len(nodes))])
    diff.add_edges(froms, tos, weights)

    def run(diff):
        diff.to_bytes()

    return len(froms), run, diff


def _read(method, received=True):
    """A read of the read_columns batch, per edge: the median of five, after two that warm up
    (PyPy's JIT). The batch as from_bytes makes it, or as the calls that built it left it (whose
    node updates lie in another order than the table's)."""

    def row(cls, rng):
        diff = columns_diff(cls)
        if received:
            diff = cls.from_bytes(diff.to_bytes())
        read = getattr(cls, method)
        read(diff)
        read(diff)
        return 400_000, read, diff, 5

    return row


ROWS = {
    "add_node": add_node,
    "add_edge": add_edge,
    "delete_edge": delete_edge,
    "add_edges_numpy": add_edges_numpy,
    "to_bytes": to_bytes,
    "to_columns": _read("to_columns"),
    "to_columns_built": _read("to_columns", received=False),
    "to_dict": _read("to_dict"),
}


def child(row, module_dir):
    sys.path.insert(0, module_dir)
    import vorel_api

    items, run, diff, *repeats = ROWS[row](vorel_api.PyGraphDiff, random.Random(SEED))
    # A row that leaves its diff as it found it may be timed several times: the median counts.
    seconds = statistics.median(clock(run, diff) for _ in range(repeats[0] if repeats else 1))
    print(json.dumps(seconds * 1e9 / items))


def module_dir(pattern):
    tag = sys.implementation.cache_tag
    return os.path.abspath(pattern.replace("{tag}", tag))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", help="comma-separated rows out of: " + ",".join(ROWS))
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    rows = args.only.split(",") if args.only else list(ROWS)
    builds = {"old": module_dir(args.old), "new": module_dir(args.new)}
    print("%s, %d alternating runs, ns per item" % (sys.implementation.cache_tag, args.runs))
    for row in rows:
        times = {"old": [], "new": []}
        for run in range(args.runs):
            # Alternate which build goes first, so that neither always follows the other.
            order = ("old", "new") if run % 2 == 0 else ("new", "old")
            for build in order:
                command = [sys.executable, __file__, "x", "x", "--child", row, builds[build]]
                output = subprocess.run(command, capture_output=True, text=True, check=True)
                times[build].append(float(output.stdout.strip().splitlines()[-1]))
        old, new = statistics.median(times["old"]), statistics.median(times["new"])
        print(
            "%-16s old %s  new %s  new/old %.2f"
            % (
                row,
                " ".join("%6.0f" % t for t in times["old"]),
                " ".join("%6.0f" % t for t in times["new"]),
                new / old,
            )
        )


if __name__ == "__main__":
    main()
