"""Reading a batch back, on the running interpreter: PyGraphDiff.from_bytes and to_dict against
their yardsticks, side by side in one run.

The batch is the one that bench.py encodes in its to_bytes workload (100k nodes with every
attribute and a power-law graph of 1M edges over 100k more nodes, about 47 MB), built with the
same workload builders. Each round times, in rotating order:

  to_bytes           encoding the batch (the yardstick for from_bytes: at most 2x)
  from_bytes         reading it back into a new diff
  decoder.py         the test suite's pure-Python reader (from_bytes must be 10x faster or more)
  to_dict            the plain-object form of the read diff
  dicts from decoded the same plain objects built in pure Python from decoder.py's output: JSON
                     texts through json.loads, weight bit patterns through struct (to_dict must
                     cost no more)
  dicts from values  for reference only: the same dicts copied from ready-made Python values
                     (attribute dicts and float weights already made), the bare cost of building
                     the containers

The first three run side by side with only the batch alive, the last three with their inputs
(a few hundred MB of Python objects) alive. The first round warms up (PyPy's JIT) and is
dropped; figures are medians of the rest. Run it
against a build of the module, e.g.

    PYTHONPATH=build/quick-cpython-311 .venv-cpython/bin/python benchmarks/reader.py
"""

import argparse
import json
import math
import os
import platform
import random
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import bench  # noqa: E402
import decoder  # noqa: E402
from vorel_api import PyGraphDiff  # noqa: E402

_KEYS = {"showLabel": "show_label"}
_WEIGHT = struct.Struct("<f")
_BITS = struct.Struct("<I")


def build_batch(scale):
    """The diff of bench.py's to_bytes workload."""
    edges = bench.PowerLawEdges(random.Random(bench.SEED), 100_000 // scale, 1_000_000 // scale)
    rng = random.Random(bench.SEED + 5)
    count = 100_000 // scale
    nodes_raw = bench.make_ids(rng, count)
    updates = [bench.full_update(rng, i) for i in range(count)]
    diff = PyGraphDiff()
    for node, update in zip(bench.fresh(nodes_raw), updates):
        diff.add_node(node, update)
    for source, target, weight in zip(bench.fresh(edges.from_raw), bench.fresh(edges.to_raw),
                                      edges.weights):
        diff.add_edge(source, target, weight)
    return diff


def dicts_from_decoded(decoded):
    """to_dict's result, built in pure Python from decoder.py's output."""
    nodes = {}
    for node, text in decoded.nodes.items():
        fields = {}
        for key, value in json.loads(text).items():
            if key == "size":
                # The stored value is the 32-bit float that the text's digits name.
                value = math.nan if value is None else _WEIGHT.unpack(_WEIGHT.pack(value))[0]
            fields[_KEYS.get(key, key)] = value
        nodes[node] = fields
    unpack, pack = _WEIGHT.unpack, _BITS.pack
    return {
        "nodes": nodes,
        "deleted_nodes": list(decoded.deleted_nodes),
        "edges": {
            source: {target: unpack(pack(bits))[0] for target, bits in targets.items()}
            for source, targets in decoded.edges.items()
        },
        "deleted_edges": {source: list(targets) for source, targets in decoded.deleted_edges.items()},
    }


def dicts_from_values(values):
    nodes, deleted_nodes, edges, deleted_edges = values
    return {
        "nodes": {node: dict(fields) for node, fields in nodes.items()},
        "deleted_nodes": list(deleted_nodes),
        "edges": {source: dict(targets) for source, targets in edges.items()},
        "deleted_edges": {source: list(targets) for source, targets in deleted_edges.items()},
    }


def timed(cases, reps, ms, spreads):
    """Runs the cases in rotating order, reps + 1 rounds with the first dropped; adds each
    case's median in ms and its spread ((max - min) / median) to `ms` and `spreads`."""
    names = list(cases)
    times = {name: [] for name in names}
    for rep in range(reps + 1):
        shift = rep % len(names)
        for name in names[shift:] + names[:shift]:
            seconds = bench.clock(cases[name])
            if rep:
                times[name].append(seconds)
    for name, ts in times.items():
        middle = statistics.median(ts)
        ms[name] = middle * 1e3
        spreads[name] = (max(ts) - min(ts)) / middle if middle else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3, help="timed rounds after a warm-up round")
    parser.add_argument("--quick", action="store_true", help="a fifth of the sizes")
    args = parser.parse_args()

    diff = build_batch(5 if args.quick else 1)
    data = diff.to_bytes()
    assert decoder.same_content(PyGraphDiff.from_bytes(data).to_bytes(), data)

    # Two groups, each timed with only its own inputs alive: reading the bytes, then making the
    # plain objects (whose inputs take a few hundred MB of Python objects).
    ms, spreads = {}, {}
    timed(
        {
            "to_bytes": diff.to_bytes,
            "from_bytes": lambda: PyGraphDiff.from_bytes(data),
            "decoder.py": lambda: decoder.decode(data),
        },
        args.reps,
        ms,
        spreads,
    )
    read = PyGraphDiff.from_bytes(data)
    decoded = decoder.decode(data)
    plain = read.to_dict()
    values = (plain["nodes"], plain["deleted_nodes"], plain["edges"], plain["deleted_edges"])
    # The batch has no NaN and no deletions, so the three forms compare equal as they are.
    assert dicts_from_decoded(decoded) == plain == dicts_from_values(values)
    timed(
        {
            "to_dict": read.to_dict,
            "dicts from decoded": lambda: dicts_from_decoded(decoded),
            "dicts from values": lambda: dicts_from_values(values),
        },
        args.reps,
        ms,
        spreads,
    )
    names = list(ms)

    print(
        "== %s %s, %.1f MB batch, %d rounds, CPU time, load average %.2f"
        % (
            platform.python_implementation(),
            platform.python_version(),
            len(data) / 1e6,
            args.reps,
            os.getloadavg()[0],
        )
    )
    for name in names:
        print("  %-20s %10.1f ms   (spread %3.0f%%)" % (name, ms[name], spreads[name] * 100))
    checks = [
        ("decoder.py / from_bytes", ms["decoder.py"] / ms["from_bytes"], ">= 10", lambda r: r >= 10),
        ("from_bytes / to_bytes", ms["from_bytes"] / ms["to_bytes"], "<= 2", lambda r: r <= 2),
        (
            "dicts from decoded / to_dict",
            ms["dicts from decoded"] / ms["to_dict"],
            ">= 1",
            lambda r: r >= 1,
        ),
        ("dicts from values / to_dict", ms["dicts from values"] / ms["to_dict"], "(reference)", None),
    ]
    for text, ratio, target, met in checks:
        verdict = "" if met is None else ("met" if met(ratio) else "MISSED")
        print("  %-30s %6.2fx   target %-12s %s" % (text, ratio, target, verdict))


if __name__ == "__main__":
    main()
