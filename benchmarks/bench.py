"""Benchmarks of vorel_api against its floor and a pure-Python peer, on the running interpreter.

Three implementations of PyGraphDiff run the same workloads side by side in one process:

  floor  benchmarks/floor: same class shape and calling conventions, parses and checks the
         arguments, stores nothing; the cost of getting arguments across the C API.
  vorel  vorel_api, as imported (installed, or a build folder on PYTHONPATH).
  peer   benchmarks/peer.py: what a careful user would write in pure Python.

The first round of every workload warms up (PyPy's JIT) and is dropped; figures are medians of
the rounds after it. Run through benchmarks/run.sh, which builds the floor and runs this under
both interpreters.
"""

import argparse
import json
import os
import platform
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import columns  # noqa: E402
import harness  # noqa: E402
import memory  # noqa: E402
import real_graph  # noqa: E402
import report  # noqa: E402
import workloads  # noqa: E402

# In the order they run: the groups that need little data first, so that on PyPy the collections
# inside their timed calls do not walk the large inputs of the others.
GROUPS = (
    "ids",
    "percall",
    "scaling",
    "columns",
    "arrow",
    "bulk",
    "to_bytes",
    "reader",
    "read_columns",
    "end_to_end",
    "real_graph",
    "memory",
)


def huge_page_mode():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as mode:
            return mode.read().strip()
    except OSError:
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor-dir", required=True, help="folder holding the built vorel_floor")
    parser.add_argument("--quick", action="store_true", help="a twentieth of the sizes, 1 round")
    parser.add_argument("--reps", type=int, help="timed rounds per workload (after a warm-up)")
    parser.add_argument("--only", help="comma-separated groups out of: " + ",".join(GROUPS))
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--wall", action="store_true", help="time elapsed, not CPU, time")
    parser.add_argument(
        "--memory-probe", nargs=3, metavar=("CASE", "IMPL", "N"), help=argparse.SUPPRESS
    )
    args = parser.parse_args()
    if args.memory_probe:
        case, name, entries = args.memory_probe
        print(json.dumps(memory.probe(case, name, args.floor_dir, int(entries))))
        return 0
    if args.wall:
        harness.use_wall_clock()
    if args.reps is None:
        args.reps = 1 if args.quick else 3
    chosen = args.only.split(",") if args.only else list(GROUPS)
    unknown = set(chosen) - set(GROUPS)
    if unknown:
        parser.error("unknown groups: " + ", ".join(sorted(unknown)))

    interpreter = platform.python_implementation()
    impls = harness.load_impls(args.floor_dir)
    decoder = harness.load_decoder()
    problem = workloads.check_agreement(impls, decoder)
    load_before = os.getloadavg()[0]
    started = time.perf_counter()
    ctx = workloads.Context(impls, args.reps, args.quick)
    run = {
        "ids": workloads.id_families,
        "percall": workloads.per_call,
        "scaling": workloads.delete_node_scaling,
        "columns": columns.node_columns,
        "arrow": columns.arrow,
        "bulk": workloads.bulk,
        "to_bytes": workloads.to_bytes,
        "reader": lambda ctx: workloads.reader(ctx, decoder),
        "read_columns": workloads.read_columns,
        "end_to_end": workloads.end_to_end,
        "real_graph": lambda ctx: real_graph.real_graph(ctx, decoder),
        "memory": lambda ctx: memory.memory(ctx, args.floor_dir),
    }
    rows = []
    for group in GROUPS:
        if group in chosen:
            rows += run[group](ctx)
    elapsed = time.perf_counter() - started

    title = "== %s %s, vorel_api from %s" % (
        interpreter,
        platform.python_version(),
        os.path.dirname(impls["vorel"].module.__file__),
    )
    title += "\n   %s, %d rounds, %s time; load average %.2f at start, %.2f at end; %.0f s" % (
        "quick sizes (a twentieth)" if args.quick else "full sizes",
        args.reps,
        "elapsed" if args.wall else "CPU",
        load_before,
        os.getloadavg()[0],
        elapsed,
    )
    title += "\n   transparent huge pages: %s; GLIBC_TUNABLES=%s" % (
        huge_page_mode(),
        os.environ.get("GLIBC_TUNABLES", ""),
    )
    title += "\n   byte form agreement of vorel and peer: %s" % (problem or "identical")
    title += "\n   each figure with its ratio to its row's base (the column at 1.00x)"
    report.print_rows(title, rows)
    report.print_targets(rows, interpreter)
    if args.json:
        with open(args.json, "w") as out:
            keep = "key label unit values base spread faults note missing".split()
            figures = [{name: getattr(row, name) for name in keep} for row in rows]
            result = {
                "interpreter": interpreter,
                "version": platform.python_version(),
                "date": time.strftime("%Y-%m-%d %H:%M"),
                "quick": args.quick,
                "reps": args.reps,
                "rows": figures,
            }
            json.dump(result, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
