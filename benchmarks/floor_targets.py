"""Per-call methods and to_bytes against the memory floor, on the running interpreter.

The ratios of vorel to the floor extension (and, for to_bytes, to allocating and filling a
`bytes` of the same size) for the workloads whose cost is table misses and fresh pages, with the
page faults that each one takes beside its time. Reuses bench.py's inputs, floor, peer and
rounds; run it after benchmarks/run.sh has built the floor:

    .venv-cpython/bin/python benchmarks/floor_targets.py --floor-dir build/bench-floor-cpython
    .venv-pypy/bin/python benchmarks/floor_targets.py --floor-dir build/bench-floor-pypy

The figures are medians of the timed rounds after a warm-up round; the implementations take
turns within a round. `faults` is the median count of minor page faults that one timed loop
took (getrusage), per call or per encoding.
"""

import argparse
import os
import platform
import random
import resource
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402
from bench import SEED, fresh, make_ids, rounds, settle, short_update  # noqa: E402

IS_PYPY = platform.python_implementation() == "PyPy"


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


class Measured:
    """Time and page faults of timed loops, kept per implementation."""

    def __init__(self):
        self.faults = {}

    def clock(self, name, function, *args):
        settle()
        faults = minor_faults()
        start = bench.CLOCK()
        function(*args)
        seconds = bench.CLOCK() - start
        self.faults.setdefault(name, []).append(minor_faults() - faults)
        return seconds


class Workloads:
    def __init__(self, impls, reps):
        self.impls = impls
        self.reps = reps
        self._edges = None

    def all(self, *names):
        return [self.impls[name] for name in names if name in self.impls]

    def power_law(self):
        if self._edges is None:
            self._edges = bench.PowerLawEdges(random.Random(SEED), 100_000, 1_000_000)
        return self._edges

    def row(self, name, times, measured, calls, scale=1e9, unit="ns/call"):
        row = bench.per_call_row(name, times, calls, scale, unit)
        row.faults = {
            impl: statistics.median(counts[1:] or counts) / calls
            for impl, counts in measured.faults.items()
        }
        return row

    def add_node_new(self, count):
        raw = make_ids(random.Random(SEED + 1), count)
        sizes = [1.0 + (i % 64) * 0.5 for i in range(count)]
        measured = Measured()

        def body(impl):
            ids = fresh(raw)
            updates = [short_update(i, sizes[i]) for i in range(count)]
            diff = impl.cls()
            return measured.clock(impl.name, impl.loops["add_node"], diff, ids, updates)

        times = rounds(self.all("floor", "vorel"), self.reps, body)
        name = "add_node, %dk new ids, new diff" % (count // 1000)
        return self.row(name, times, measured, count)

    def add_node_merge(self):
        # bench.py's own workload; its loop is timed without fault counts.
        result = self._bench().add_node_merge()
        result.faults = {}
        return result

    def _bench(self):
        chosen = {name: self.impls[name] for name in ("floor", "vorel") if name in self.impls}
        return bench.Bench(argparse.Namespace(quick=False, reps=self.reps), chosen)

    def add_edge(self):
        edges = self.power_law()
        measured = Measured()

        def body(impl):
            froms, tos = fresh(edges.from_raw), fresh(edges.to_raw)
            diff = impl.cls()
            loop = impl.loops["add_edge"]
            return measured.clock(impl.name, loop, diff, froms, tos, edges.weights)

        times = rounds(self.all("floor", "vorel"), self.reps, body)
        return self.row("add_edge, 1M power-law over 100k", times, measured, len(edges))

    def delete_edge(self):
        result = self._bench().delete_edge()
        result.faults = {}
        return result

    def to_bytes(self):
        rng = random.Random(SEED + 5)
        edges = self.power_law()
        count = 100_000
        nodes_raw = make_ids(rng, count)
        updates = [bench.full_update(rng, i) for i in range(count)]
        # The peer only on PyPy, where its target is; on CPython it would only add minutes.
        impls = self.all("vorel", "peer") if IS_PYPY else self.all("vorel")
        diffs = {}
        for impl in impls:
            diff = impl.cls()
            impl.loops["build_nodes"](diff, fresh(nodes_raw), updates)
            froms, tos = fresh(edges.from_raw), fresh(edges.to_raw)
            impl.loops["build_edges"](diff, froms, tos, edges.weights)
            diffs[impl.name] = diff
        size = len(diffs["vorel"].to_bytes())
        measured = Measured()

        class Fill:
            name = "floor"

        def fill():
            b"\x01" * size

        def body(impl):
            if impl.name == "floor":
                return measured.clock("floor", fill)
            return measured.clock(impl.name, diffs[impl.name].to_bytes)

        times = rounds([Fill()] + impls, self.reps, body)
        name = "to_bytes, %.1f MB (floor: fill a bytes)" % (size / 1e6)
        return self.row(name, times, measured, 1, 1e3, "ms")


TARGETS = {
    # row key: (interpreter, text, top, bottom, limit, higher_is_better)
    "add_node_new": [("CPython", "vorel/floor <= 2.5x", "vorel", "floor", 2.5, False),
                     ("PyPy", "vorel/floor <= 1.3x", "vorel", "floor", 1.3, False)],
    "add_node_merge": [("CPython", "vorel/floor <= 2.5x", "vorel", "floor", 2.5, False)],
    "add_node_million": [("CPython", "vorel/floor <= 2x", "vorel", "floor", 2.0, False)],
    "add_edge": [("CPython", "vorel/floor <= 3x", "vorel", "floor", 3.0, False),
                 ("PyPy", "vorel/floor <= 1.3x", "vorel", "floor", 1.3, False)],
    "delete_edge": [("CPython", "vorel/floor <= 3x", "vorel", "floor", 3.0, False)],
    "to_bytes": [("CPython", "vorel/fill <= 1.5x", "vorel", "floor", 1.5, False),
                 ("PyPy", "peer/vorel >= 10x", "peer", "vorel", 10.0, True)],
}

WORKLOADS = ("add_node_new", "add_node_merge", "add_node_million", "add_edge", "delete_edge",
             "to_bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor-dir", required=True, help="folder holding the built vorel_floor")
    parser.add_argument("--reps", type=int, default=3, help="timed rounds (after a warm-up)")
    parser.add_argument("--only", help="comma-separated workloads out of: " + ",".join(WORKLOADS))
    args = parser.parse_args()
    chosen = args.only.split(",") if args.only else list(WORKLOADS)
    flavour = platform.python_implementation()
    wanted = ("floor", "vorel", "peer") if IS_PYPY else ("floor", "vorel")
    impls = bench.load_impls(args.floor_dir, wanted)
    work = Workloads(impls, args.reps)
    rows = []
    for name in chosen:
        if name == "add_node_million":
            row = work.add_node_new(1_000_000)
        elif name == "add_node_new":
            row = work.add_node_new(200_000)
        else:
            row = getattr(work, name)()
        rows.append((name, row))

    import vorel_api

    thp = "unknown"
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as mode:
            thp = mode.read().strip()
    except OSError:
        pass
    print("== %s %s, vorel_api from %s" % (flavour, platform.python_version(),
                                            os.path.dirname(vorel_api.__file__)))
    print("   %d rounds, %s time; transparent huge pages: %s; GLIBC_TUNABLES=%s" % (
        args.reps, "CPU", thp, os.environ.get("GLIBC_TUNABLES", "")))
    header = "%-40s %-7s %9s %9s %9s %8s %13s  %s" % (
        "workload", "unit", "floor", "vorel", "peer", "ratio", "faults f/v", "target")
    print(header)
    print("-" * len(header))
    for key, row in rows:
        faults = getattr(row, "faults", {})
        fault_text = "-"
        if "vorel" in faults:
            fault_text = "%s/%s" % (
                bench.figure(faults.get("floor")),
                bench.figure(faults["vorel"]),
            )
        verdicts = []
        shown_ratio = None
        for interpreter, text, top, bottom, limit, higher in TARGETS.get(key, []):
            if interpreter != flavour:
                continue
            measured = row.ratio(top, bottom)
            shown_ratio = shown_ratio or measured
            verdicts.append("%s: %s @ %s" % (text, bench.verdict(measured, limit, higher),
                                             "-" if measured is None else "%.2f" % measured))
        if shown_ratio is None:
            shown_ratio = row.ratio("vorel", "floor")
        print("%-40s %-7s %9s %9s %9s %8s %13s  %s" % (
            row.name, row.unit,
            bench.figure(row.values.get("floor")),
            bench.figure(row.values.get("vorel")),
            bench.figure(row.values.get("peer")),
            bench.ratio_text(shown_ratio),
            fault_text,
            "; ".join(verdicts)))


if __name__ == "__main__":
    main()
