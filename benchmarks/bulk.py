"""Bulk methods of vorel_api against per-call loops, on the running interpreter.

Each group times, side by side in the same rounds, a bulk call and the per-call loops it replaces
(vorel's own, and the pure-Python peer's where a target names it), on the data of bench.py:
1M power-law edges over 100k nodes, 100k node upserts, and for the deletions a diff of 100k edges
over 10k sources. Argument objects are made fresh for every round before the clock starts, as in
bench.py; for the buffer forms that is the numpy array, the `bytes` or the `array`. The first
round warms up (PyPy's JIT) and is dropped; figures are medians, in ns per edge or node.

    .venv-pypy/bin/python benchmarks/bulk.py [--quick] [--reps N]
    bash benchmarks/run.sh --bulk          (both interpreters)
"""

import argparse
import array
import os
import platform
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402
import numpy  # noqa: E402

IS_PYPY = platform.python_implementation() == "PyPy"


class Variant:
    """One timed way of doing a group's work; `run(prepared)` is timed, `prepare()` is not."""

    def __init__(self, name, prepare, run):
        self.name, self.prepare, self.run = name, prepare, run


def time_group(variants, reps):
    def body(variant):
        prepared = variant.prepare()
        bench.settle()
        start = bench.CLOCK()
        variant.run(*prepared)
        return bench.CLOCK() - start

    return {name: statistics.median(ts) for name, ts in bench.rounds(variants, reps, body).items()}


def id_array(raw):
    return numpy.frombuffer(b"".join(raw), dtype=numpy.uint8).reshape(-1, 16).copy()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a fifth of the sizes")
    parser.add_argument("--reps", type=int, default=3, help="timed rounds (after a warm-up)")
    args = parser.parse_args()
    scale = 5 if args.quick else 1

    import vorel_api

    vorel = bench.Impl("vorel", vorel_api.PyGraphDiff)
    peer = bench.Impl("peer", bench.peer.PyGraphDiff)
    New = vorel_api.PyGraphDiff
    rows = []  # (group, variant, ns per item, baseline variant, target ratio or None)

    started = time.perf_counter()
    # The groups that need the least data run first: on PyPy a collection that happens inside a
    # long bulk call walks every live object, so the million-edge inputs would weigh on the node
    # and deletion groups as much as on their own.

    # ---- add_node: 100k upserts --------------------------------------------------------------
    nodes = 100_000 // scale
    rng = random.Random(bench.SEED + 6)
    nodes_raw = bench.make_ids(rng, nodes)
    sizes = [rng.uniform(0.5, 40.0) for _ in range(nodes)]

    def updates():
        return [bench.short_update(i, sizes[i]) for i in range(nodes)]

    variants = [
        Variant("vorel add_node loop", lambda: (New(), bench.fresh(nodes_raw), updates()),
                lambda d, i, u: vorel.loops["add_node"](d, i, u)),
        Variant("add_nodes list of bytes + list of dict",
                lambda: (New(), bench.fresh(nodes_raw), updates()),
                lambda d, i, u: d.add_nodes(i, u)),
        Variant("add_nodes numpy uint8 (n,16) + list of dict",
                lambda: (New(), id_array(nodes_raw), updates()),
                lambda d, i, u: d.add_nodes(i, u)),
    ]
    group_nodes = {n: s / nodes * 1e9 for n, s in time_group(variants, args.reps).items()}
    for name, ns in group_nodes.items():
        rows.append(["add_node, %dk new ids {label,size}" % (nodes // 1000), name, ns])

    # ---- deletions: 100k edges over 10k sources ----------------------------------------------
    rng = random.Random(bench.SEED + 3)
    de_nodes = bench.make_ids(rng, 10_000 // scale)
    de_from, de_to = bench.regular_edges(rng, de_nodes, 10)
    order = list(range(len(de_from)))
    rng.shuffle(order)
    del_from = [de_from[i] for i in order]
    del_to = [de_to[i] for i in order]
    de_weights = [rng.random() for _ in de_from]
    victims = list(de_nodes)
    rng.shuffle(victims)

    def built():
        d = New()
        d.add_edges(id_array(de_from), id_array(de_to), numpy.array(de_weights))
        return d

    variants = [
        Variant("vorel delete_edge loop",
                lambda: (built(), bench.fresh(del_from), bench.fresh(del_to)),
                lambda d, f, t: vorel.loops["delete_edge"](d, f, t)),
        Variant("delete_edges numpy uint8 (n,16)",
                lambda: (built(), id_array(del_from), id_array(del_to)),
                lambda d, f, t: d.delete_edges(f, t)),
        Variant("delete_edges lists of bytes",
                lambda: (built(), bench.fresh(del_from), bench.fresh(del_to)),
                lambda d, f, t: d.delete_edges(f, t)),
    ]
    group_delete_edges = {
        n: s / len(del_from) * 1e9 for n, s in time_group(variants, args.reps).items()
    }
    for name, ns in group_delete_edges.items():
        rows.append(["delete_edge, all %dk edges" % (len(del_from) // 1000), name, ns])

    variants = [
        Variant("vorel delete_node loop", lambda: (built(), bench.fresh(victims)),
                lambda d, i: vorel.loops["delete_node"](d, i)),
        Variant("delete_nodes numpy uint8 (n,16)", lambda: (built(), id_array(victims)),
                lambda d, i: d.delete_nodes(i)),
        Variant("delete_nodes list of bytes", lambda: (built(), bench.fresh(victims)),
                lambda d, i: d.delete_nodes(i)),
    ]
    group_delete_nodes = {
        n: s / len(victims) * 1e9 for n, s in time_group(variants, args.reps).items()
    }
    for name, ns in group_delete_nodes.items():
        rows.append(["delete_node, all %dk nodes, deg 10" % (len(victims) // 1000), name, ns])

    # ---- add_edge: 1M power-law edges ----------------------------------------------------------
    edges = bench.PowerLawEdges(random.Random(bench.SEED), 100_000 // scale, 1_000_000 // scale)
    count = len(edges)
    weights = edges.weights
    froms_joined, tos_joined = b"".join(edges.from_raw), b"".join(edges.to_raw)
    variants = [
        Variant("vorel add_edge loop",
                lambda: (New(), bench.fresh(edges.from_raw), bench.fresh(edges.to_raw)),
                lambda d, f, t: vorel.loops["add_edge"](d, f, t, weights)),
        Variant("peer add_edge loop",
                lambda: (peer.cls(), bench.fresh(edges.from_raw), bench.fresh(edges.to_raw)),
                lambda d, f, t: peer.loops["add_edge"](d, f, t, weights)),
        Variant("add_edges numpy uint8 (n,16) + float64",
                lambda: (New(), id_array(edges.from_raw), id_array(edges.to_raw),
                         numpy.array(weights)),
                lambda d, f, t, w: d.add_edges(f, t, w)),
        Variant("add_edges bytes + array('f')",
                lambda: (New(), bytes(froms_joined), bytes(tos_joined), array.array("f", weights)),
                lambda d, f, t, w: d.add_edges(f, t, w)),
        Variant("add_edges lists of bytes + list of float",
                lambda: (New(), bench.fresh(edges.from_raw), bench.fresh(edges.to_raw)),
                lambda d, f, t: d.add_edges(f, t, weights)),
    ]
    times = time_group(variants, args.reps)
    group = "add_edge, %dk power-law edges" % (count // 1000)
    for name, seconds in times.items():
        rows.append([group, name, seconds / count * 1e9])
    group_edges = {name: seconds / count * 1e9 for name, seconds in times.items()}

    # ---- end to end: nodes, edges, to_bytes -------------------------------------------------
    def per_call_end_to_end(impl):
        def run(d, i, u, f, t):
            impl.loops["add_node"](d, i, u)
            impl.loops["add_edge"](d, f, t, weights)
            d.to_bytes()

        return Variant("%s per-call" % impl.name,
                       lambda: (impl.cls(), bench.fresh(nodes_raw), updates(),
                                bench.fresh(edges.from_raw), bench.fresh(edges.to_raw)),
                       run)

    def bulk_run(d, i, u, f, t, w):
        d.add_nodes(i, u)
        d.add_edges(f, t, w)
        d.to_bytes()

    variants = [
        per_call_end_to_end(peer),
        per_call_end_to_end(vorel),
        Variant("vorel bulk from numpy arrays",
                lambda: (New(), id_array(nodes_raw), updates(), id_array(edges.from_raw),
                         id_array(edges.to_raw), numpy.array(weights)),
                bulk_run),
    ]
    group_e2e = {n: s * 1e3 for n, s in time_group(variants, max(2, args.reps - 1)).items()}
    for name, ms in group_e2e.items():
        rows.append(["build+encode (ms): %dk nodes, %dk edges" % (nodes // 1000, count // 1000),
                     name, ms])

    # ---- targets -------------------------------------------------------------------------------
    # (text, faster variant, group figures, baseline variant, required speed-up, interpreters)
    np_edges = "add_edges numpy uint8 (n,16) + float64"
    targets = [
        ("add_edges numpy vs peer add_edge loop", group_edges, np_edges, "peer add_edge loop",
         6, "PyPy"),
        ("add_edges bytes+array('f') vs peer loop", group_edges, "add_edges bytes + array('f')",
         "peer add_edge loop", 6, "PyPy"),
        ("end to end bulk vs peer", group_e2e, "vorel bulk from numpy arrays", "peer per-call",
         3, "PyPy"),
        ("add_edges numpy vs vorel add_edge loop", group_edges, np_edges, "vorel add_edge loop",
         3, "CPython"),
        ("add_edges lists vs vorel add_edge loop", group_edges,
         "add_edges lists of bytes + list of float", "vorel add_edge loop", 1.5, "both"),
        ("add_nodes lists vs vorel add_node loop", group_nodes,
         "add_nodes list of bytes + list of dict", "vorel add_node loop", 1.3, "both"),
        ("delete_nodes numpy vs delete_node loop", group_delete_nodes,
         "delete_nodes numpy uint8 (n,16)", "vorel delete_node loop", 2, "both"),
        ("delete_edges numpy vs delete_edge loop", group_delete_edges,
         "delete_edges numpy uint8 (n,16)", "vorel delete_edge loop", 2, "both"),
    ]
    flavour = platform.python_implementation()
    print("== %s %s, vorel_api from %s" % (flavour, platform.python_version(),
                                           os.path.dirname(vorel_api.__file__)))
    print("   %s, %d rounds, CPU time; %.0f s; load average %.2f" % (
        "quick sizes (a fifth)" if args.quick else "full sizes", args.reps,
        time.perf_counter() - started, os.getloadavg()[0]))
    print()
    print("%-40s %-44s %10s" % ("group", "variant", "ns/item"))
    print("-" * 96)
    for group, name, value in rows:
        print("%-40s %-44s %10.1f" % (group, name, value))
    print()
    print("%-42s %9s %9s %9s  %s" % ("target", "speed-up", "required", "applies", "result"))
    print("-" * 84)
    for text, figures, fast, slow, required, applies in targets:
        ratio = figures[slow] / figures[fast]
        relevant = applies == "both" or applies == flavour
        result = ("pass" if ratio >= required else "FAIL (needs %.2fx more)" % (required / ratio))
        print("%-42s %8.2fx %8.1fx %9s  %s" % (text, ratio, required, applies,
                                              result if relevant else "(other interpreter)"))


if __name__ == "__main__":
    main()
