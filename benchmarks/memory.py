"""Bytes per pending change: one fresh child process per case and implementation, which fills one
diff and reports the growth of its memory per entry."""

import random

from harness import IS_PYPY, SEED, Row, load_impls, run_child, settle, status_kib
from workloads import PowerLawEdges, fresh, k, make_ids, short_update

CASES = {
    "edge_power_law": "edge upserts, power-law",
    "edge_one_each": "edge upserts, one per source",
    "node_upsert": "node upserts {label,size}",
}

# Many live diffs of a few changes each: what a diff costs beyond an empty one.
SMALL_DIFFS = 10_000


def small_diffs_probe(impl_name, floor_dir):
    """Runs in the child: SMALL_DIFFS diffs, each given one node upsert, one edge upsert and one
    edge deletion and then read; returns the growth per diff over the same diffs empty."""
    impl = load_impls(floor_dir, (impl_name,))[impl_name]
    ids = [i.to_bytes(16, "little") for i in range(SMALL_DIFFS + 1)]
    update = {"label": "a label"}
    diffs = [impl.cls() for _ in range(SMALL_DIFFS)]
    for diff in diffs:
        diff.num_nodes()
    settle()
    heap_before, rss_before = native_heap_bytes(), status_kib("VmRSS")
    for i, diff in enumerate(diffs):
        diff.add_node(ids[i], update)
        diff.add_edge(ids[i], ids[i + 1], 1.0)
        diff.delete_edge(ids[i + 1], ids[i])
        diff.num_nodes()
    settle()
    heap_after, rss_after = native_heap_bytes(), status_kib("VmRSS")
    return {
        "rss_per_diff": (rss_after - rss_before) * 1024 / SMALL_DIFFS,
        "heap_per_diff": None if heap_before is None else (heap_after - heap_before) / SMALL_DIFFS,
    }


def native_heap_bytes():
    """Bytes that glibc's malloc has handed out and not taken back, or None elsewhere. It sees
    what the extension allocates and none of the interpreter's own object heap (PyPy's GC,
    CPython's small-object arenas), so it separates the diff from interpreter garbage."""
    try:
        import ctypes

        class MallInfo2(ctypes.Structure):
            _fields_ = [
                (name, ctypes.c_size_t)
                for name in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks "
                "fordblks keepcost".split()
            ]

        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd
    except (OSError, AttributeError):
        return None


def probe(case, impl_name, floor_dir, entries):
    """Runs in the child: fills one diff with `entries` entries, returns the memory figures."""
    if case == "small_diffs":
        return small_diffs_probe(impl_name, floor_dir)
    rng = random.Random(SEED + 7)
    impls = load_impls(floor_dir, ("floor", impl_name))
    floor, impl = impls["floor"], impls[impl_name]
    if case == "edge_power_law":
        # At least 20k nodes: fewer could not take the top node's out-degree.
        edges = PowerLawEdges(rng, max(entries // 10, 20_000), entries)
        nodes = fresh(edges.nodes)
        index = {id(raw): i for i, raw in enumerate(edges.nodes)}
        args = (
            [nodes[index[id(raw)]] for raw in edges.from_raw],
            [nodes[index[id(raw)]] for raw in edges.to_raw],
            edges.weights,
        )
        del edges, index
        loop = "build_edges"
    elif case == "edge_one_each":
        nodes = fresh(make_ids(rng, entries))
        targets = list(range(entries))
        rng.shuffle(targets)
        args = (nodes, [nodes[t] for t in targets], [rng.random() for _ in range(entries)])
        del targets
        loop = "build_edges"
    else:
        nodes = fresh(make_ids(rng, entries))
        args = (nodes, [short_update(i, 1.0 + (i % 64) * 0.5) for i in range(entries)])
        loop = "build_nodes"
    # A first floor pass gives every argument object whatever the interpreter attaches to it when
    # it crosses the C API (PyPy's proxies), so that this does not count as the diff's.
    floor.loops[loop](floor.cls(), *args)
    settle()
    rss_before, heap_before = status_kib("VmRSS"), native_heap_bytes()
    diff = impl.cls()
    impl.loops[loop](diff, *args)
    settle()
    rss_after, heap_after = status_kib("VmRSS"), native_heap_bytes()
    peak = status_kib("VmHWM")
    indexed = None
    if loop == "build_edges" and impl_name == "vorel":
        # vorel builds its reverse index of edge targets on the first delete_node: the same diff
        # once a node (one that no edge touches) has been deleted.
        diff.delete_node(bytes(16))
        settle()
        heap_indexed = native_heap_bytes()
        indexed = {
            "rss_per_entry": (status_kib("VmRSS") - rss_before) * 1024 / entries,
            "heap_per_entry": (
                None if heap_before is None else (heap_indexed - heap_before) / entries
            ),
            "peak_mib": status_kib("VmHWM") / 1024,
        }
    # One more floor pass, after the reading, shows how much the interpreter's own garbage
    # moves RSS when nothing is stored.
    rss_reference = status_kib("VmRSS")
    floor.loops[loop](floor.cls(), *args)
    settle()
    noise = status_kib("VmRSS") - rss_reference
    return {
        "rss_per_entry": (rss_after - rss_before) * 1024 / entries,
        "heap_per_entry": None if heap_before is None else (heap_after - heap_before) / entries,
        "floor_rss_per_entry": noise * 1024 / entries,
        "peak_mib": peak / 1024,
        "indexed": indexed,
    }


def memory(ctx, floor_dir):
    """One row per case: growth per entry for vorel and peer, from RSS on CPython. Under PyPy, RSS
    moves with the interpreter's own garbage even when nothing is stored, so vorel's figure there
    is the growth of the native heap instead; the note gives both."""
    entries = ctx.n(1_000_000)
    names = [name for name in ("vorel", "peer") if name in ctx.impls]
    if ctx.quick:
        names = [name for name in names if name == "vorel"]

    def chosen(figures):
        if IS_PYPY and figures["heap_per_entry"] is not None:
            return figures["heap_per_entry"]
        return figures["rss_per_entry"]

    rows = []
    for case, label in CASES.items():
        values, notes, indexed = {}, [], None
        for name in names:
            arguments = ["--floor-dir", floor_dir, "--memory-probe", case, name, str(entries)]
            figures = run_child(arguments)
            if figures is None:
                continue
            values[name] = figures["rss_per_entry"]
            text = "%s: RSS %+.1f" % (name, figures["rss_per_entry"])
            if name == "vorel":
                values[name] = chosen(figures)
                if figures["heap_per_entry"] is not None:
                    text += ", native heap %+.1f" % figures["heap_per_entry"]
                indexed = figures["indexed"]
            if name == "peer":
                text += " (without the argument objects it keeps)"
            text += ", floor pass RSS %+.1f B/entry, peak RSS %.0f MB" % (
                figures["floor_rss_per_entry"],
                figures["peak_mib"],
            )
            notes.append(text)
        label = "memory: %s %s" % (k(entries), label)
        rows.append(Row("memory_" + case, label, "B/entry", values, note="; ".join(notes)))
        if indexed:
            note = "vorel: RSS %+.1f, native heap %+.1f B/entry, peak RSS %.0f MB" % (
                indexed["rss_per_entry"],
                indexed["heap_per_entry"] or 0.0,
                indexed["peak_mib"],
            )
            label = "  the same after one delete_node"
            values = {"vorel": chosen(indexed)}
            rows.append(Row("memory_%s_indexed" % case, label, "B/entry", values, note=note))
    rows.append(small_diffs_row(names, floor_dir))
    return rows


def small_diffs_row(names, floor_dir):
    """Bytes per diff of a few changes beyond an empty one: the native heap for vorel (which
    holds all it allocates there), RSS for the peer."""
    values, notes = {}, []
    for name in names:
        arguments = ["--floor-dir", floor_dir, "--memory-probe", "small_diffs", name, "0"]
        figures = run_child(arguments)
        if figures is None:
            continue
        heap = figures["heap_per_diff"]
        values[name] = heap if name == "vorel" and heap is not None else figures["rss_per_diff"]
        notes.append(
            "%s: RSS %+.0f%s B/diff"
            % (name, figures["rss_per_diff"], "" if heap is None else ", native heap %+.0f" % heap)
        )
    label = "memory: %s diffs of 3 changes, beyond empty ones" % k(SMALL_DIFFS)
    return Row("memory_small_diff", label, "B/diff", values, note="; ".join(notes))
