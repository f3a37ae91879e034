"""Benchmarks of vorel_api against its floor and a pure-Python peer, on the running interpreter.

Three implementations of PyGraphDiff run the same workloads side by side in one process:

  floor  benchmarks/floor: same class shape and calling conventions, parses and checks the
         arguments, stores nothing; the cost of getting arguments across the C API.
  vorel  the installed vorel_api.
  peer   benchmarks/peer.py: what a careful user would write in pure Python.

Every timed call gets its own, freshly made `bytes` ids and `dict` updates, as real callers pass
them; the objects are made before the clock starts. The first round of every workload warms
up (PyPy's JIT) and is dropped; figures are medians of the rounds after it, and the order of
the implementations rotates from round to round so that drift hits all of them alike. Memory
is measured in a fresh subprocess per case. Run through benchmarks/run.sh, which builds what
is needed and runs this under both interpreters.
"""

import argparse
import gc
import importlib.util
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import peer  # noqa: E402

SEED = 20240611
# CPU time of this process by default: the machine is shared, and time spent waiting for a core
# is not the code's. --wall switches to elapsed time.
CLOCK = time.process_time
IS_PYPY = platform.python_implementation() == "PyPy"

# One copy of the loops per implementation, compiled separately, so that PyPy traces each
# implementation's calls on its own instead of stacking bridges onto one shared trace.
LOOP_SOURCE = """
def add_node(d, ids, updates):
    for i, u in zip(ids, updates):
        d.add_node(i, u)

def add_edge(d, froms, tos, weights):
    for f, t, w in zip(froms, tos, weights):
        d.add_edge(f, t, w)

def delete_edge(d, froms, tos):
    for f, t in zip(froms, tos):
        d.delete_edge(f, t)

def delete_node(d, ids):
    for i in ids:
        d.delete_node(i)

def build_edges(d, froms, tos, weights):
    for f, t, w in zip(froms, tos, weights):
        d.add_edge(f, t, w)

def build_nodes(d, ids, updates):
    for i, u in zip(ids, updates):
        d.add_node(i, u)
"""


class Impl:
    def __init__(self, name, cls, module=None):
        self.name = name
        self.cls = cls
        self.module = module
        namespace = {}
        exec(compile(LOOP_SOURCE, "<loops of %s>" % name, "exec"), namespace)
        self.loops = namespace


def load_floor(folder):
    for entry in sorted(os.listdir(folder)):
        if entry.startswith("vorel_floor.") and entry.endswith(".so"):
            path = os.path.join(folder, entry)
            module_spec = importlib.util.spec_from_file_location("vorel_floor", path)
            module = importlib.util.module_from_spec(module_spec)
            module_spec.loader.exec_module(module)
            return module
    raise SystemExit("no vorel_floor module in %s: run benchmarks/run.sh" % folder)


def load_impls(floor_dir, wanted=("floor", "vorel", "peer")):
    impls = {}
    if "floor" in wanted:
        floor = load_floor(floor_dir)
        impls["floor"] = Impl("floor", floor.PyGraphDiff, floor)
    if "vorel" in wanted:
        import vorel_api

        impls["vorel"] = Impl("vorel", vorel_api.PyGraphDiff)
    if "peer" in wanted:
        impls["peer"] = Impl("peer", peer.PyGraphDiff)
    return impls


# ---------------------------------------------------------------------------------------------
# Inputs. Ids live as bytearrays; bytes(raw) makes a new `bytes` object every time.


def make_ids(rng, count):
    return [bytearray(rng.getrandbits(128).to_bytes(16, "little")) for _ in range(count)]


def fresh(raw):
    return list(map(bytes, raw))


def power_law_degrees(num_nodes, num_edges):
    """Out-degree of the node of rank r proportional to 1/(r+1), at least 1, summing exactly."""
    weights = [1.0 / (rank + 1) for rank in range(num_nodes)]
    scale = num_edges / sum(weights)
    exact = [w * scale for w in weights]
    degrees = [max(1, int(x)) for x in exact]
    missing = num_edges - sum(degrees)
    by_remainder = sorted(range(num_nodes), key=lambda r: int(exact[r]) - exact[r])
    for rank in by_remainder[:missing]:
        degrees[rank] += 1
    return degrees


class PowerLawEdges:
    """`num_edges` distinct directed edges over `num_nodes` random ids, power-law out-degree,
    in shuffled order."""

    def __init__(self, rng, num_nodes, num_edges):
        self.nodes = make_ids(rng, num_nodes)
        order = list(range(num_nodes))
        rng.shuffle(order)
        pairs = []
        everyone = range(num_nodes)
        for rank, degree in enumerate(power_law_degrees(num_nodes, num_edges)):
            source = order[rank]
            pairs.extend((source, target) for target in rng.sample(everyone, degree))
        rng.shuffle(pairs)
        self.from_raw = [self.nodes[s] for s, _ in pairs]
        self.to_raw = [self.nodes[t] for _, t in pairs]
        self.weights = [rng.random() for _ in pairs]
        self.max_degree = max(power_law_degrees(num_nodes, num_edges))

    def __len__(self):
        return len(self.from_raw)


def regular_edges(rng, nodes, degree):
    """Every node gets `degree` distinct random targets; returns (from_raw, to_raw)."""
    count = len(nodes)
    froms, tos = [], []
    for index, node in enumerate(nodes):
        for target in rng.sample(range(count), degree):
            froms.append(node)
            tos.append(nodes[target])
    return froms, tos


def short_update(index, size):
    return {"label": "node-%d" % index, "size": size}


def full_update(rng, index):
    return {
        "label": "Node %d" % index,
        "size": rng.uniform(0.5, 40.0),
        "url": "https://graph.example/nodes/%d" % index,
        "red": rng.randrange(256),
        "green": rng.randrange(256),
        "blue": rng.randrange(256),
        "show_label": index % 3 != 0,
    }


# ---------------------------------------------------------------------------------------------
# Timing


def _spin():
    total = 0
    for i in range(20_000):
        total += i
    return total


def settle():
    """On PyPy, collects garbage and lets the interpreter finish with it before a clock starts:
    PyPy frees the C-side proxies of dead objects lazily, on later bytecodes, which would
    otherwise bill one workload's garbage to the next timed loop. CPython frees by reference
    count already, and a full collection there would walk every live input object and leave the
    caches cold for the timed loop."""
    if IS_PYPY:
        for _ in range(2):
            gc.collect()
            _spin()


def clock(function, *args):
    settle()
    start = CLOCK()
    function(*args)
    return CLOCK() - start


def rounds(impls, reps, body):
    """Runs body(impl) -> seconds for every implementation, reps + 1 rounds, the first dropped."""
    times = {impl.name: [] for impl in impls}
    for rep in range(reps + 1):
        shift = rep % len(impls)
        for impl in impls[shift:] + impls[:shift]:
            seconds = body(impl)
            if rep:
                times[impl.name].append(seconds)
    return times


class Row:
    def __init__(self, name, unit, values, spread=None, note=""):
        self.name = name
        self.unit = unit
        self.values = values  # impl -> figure
        self.spread = spread or {}  # impl -> (max - min) / median of the rounds
        self.note = note
        self.show_ratios = True  # off for rows whose figures are not costs of one operation
        self.targets = []  # (text, measured, limit, higher_is_better)

    def ratio(self, top, bottom):
        if not self.show_ratios:
            return None
        a, b = self.values.get(top), self.values.get(bottom)
        if a is None or b is None or b == 0:
            return None
        return a / b

    def target(self, text, measured, limit, higher_is_better):
        self.targets.append((text, measured, limit, higher_is_better))
        return self


def per_call_row(name, times, calls, unit_scale=1e9, unit="ns/call"):
    values, spread = {}, {}
    for impl, ts in times.items():
        middle = statistics.median(ts)
        values[impl] = middle / calls * unit_scale
        spread[impl] = (max(ts) - min(ts)) / middle if middle else 0.0
    return Row(name, unit, values, spread)


# ---------------------------------------------------------------------------------------------
# Workloads


class Bench:
    def __init__(self, args, impls):
        self.args = args
        self.impls = impls
        self.scale = 5 if args.quick else 1
        self.reps = args.reps
        self.rows = []
        self._edges = None

    def n(self, count):
        return count // self.scale

    def all(self, *names):
        return [self.impls[name] for name in names if name in self.impls]

    def power_law(self):
        if self._edges is None:
            self._edges = PowerLawEdges(random.Random(SEED), self.n(100_000), self.n(1_000_000))
        return self._edges

    def add_node_new(self):
        count = self.n(200_000)
        raw = make_ids(random.Random(SEED + 1), count)
        sizes = [1.0 + (i % 64) * 0.5 for i in range(count)]

        def body(impl):
            ids = fresh(raw)
            updates = [short_update(i, sizes[i]) for i in range(count)]
            diff = impl.cls()
            return clock(impl.loops["add_node"], diff, ids, updates)

        times = rounds(self.all("floor", "vorel", "peer"), self.reps, body)
        return per_call_row("add_node, %dk new ids {label,size}" % (count // 1000), times, count)

    def add_node_merge(self):
        rng = random.Random(SEED + 2)
        count, distinct = self.n(200_000), self.n(20_000)
        raw = make_ids(rng, distinct)
        picks = [rng.randrange(distinct) for _ in range(count)]
        sizes = [rng.uniform(0.5, 40.0) for _ in range(count)]
        kinds = [rng.randrange(5) for _ in range(count)]

        def partial(i):
            kind = kinds[i]
            if kind == 0:
                return {"size": sizes[i]}
            if kind == 1:
                return {"label": "node %d v%d" % (picks[i], i)}
            if kind == 2:
                return {"red": i & 255, "green": (i >> 3) & 255, "blue": (i >> 5) & 255}
            if kind == 3:
                return {"show_label": i % 2 == 0}
            return {"url": "https://graph.example/n/%d" % i, "size": sizes[i]}

        def body(impl):
            diff = impl.cls()
            impl.loops["build_nodes"](
                diff, fresh(raw), [short_update(i, 1.0) for i in range(distinct)]
            )
            ids = [bytes(raw[p]) for p in picks]
            updates = [partial(i) for i in range(count)]
            return clock(impl.loops["add_node"], diff, ids, updates)

        times = rounds(self.all("floor", "vorel", "peer"), self.reps, body)
        name = "add_node, %dk partial over %dk ids" % (count // 1000, distinct // 1000)
        return per_call_row(name, times, count)

    def add_edge(self):
        edges = self.power_law()

        def body(impl):
            froms, tos = fresh(edges.from_raw), fresh(edges.to_raw)
            diff = impl.cls()
            return clock(impl.loops["add_edge"], diff, froms, tos, edges.weights)

        times = rounds(self.all("floor", "vorel", "peer"), self.reps, body)
        name = "add_edge, %dk power-law over %dk" % (len(edges) // 1000, len(edges.nodes) // 1000)
        return per_call_row(name, times, len(edges))

    def _ten_per_source(self):
        rng = random.Random(SEED + 3)
        nodes = make_ids(rng, self.n(10_000))
        froms, tos = regular_edges(rng, nodes, 10)
        order = list(range(len(froms)))
        rng.shuffle(order)
        weights = [rng.random() for _ in froms]
        build = (fresh(froms), fresh(tos), weights)
        return rng, nodes, froms, tos, order, build

    def delete_edge(self):
        rng, nodes, froms, tos, order, build = self._ten_per_source()
        del_from = [froms[i] for i in order]
        del_to = [tos[i] for i in order]

        def body(impl):
            diff = impl.cls()
            if impl.name != "floor":
                impl.loops["build_edges"](diff, *build)
            a, b = fresh(del_from), fresh(del_to)
            return clock(impl.loops["delete_edge"], diff, a, b)

        times = rounds(self.all("floor", "vorel", "peer"), self.reps, body)
        name = "delete_edge, all %dk of %dk sources" % (len(froms) // 1000, len(nodes) // 1000)
        return per_call_row(name, times, len(froms))

    def delete_node(self):
        rng, nodes, froms, tos, order, build = self._ten_per_source()
        victims = list(nodes)
        rng.shuffle(victims)

        def body(impl):
            diff = impl.cls()
            if impl.name != "floor":
                impl.loops["build_edges"](diff, *build)
            ids = fresh(victims)
            return clock(impl.loops["delete_node"], diff, ids)

        times = rounds(self.all("floor", "vorel", "peer"), self.reps, body)
        name = "delete_node, all %dk nodes, deg 10" % (len(nodes) // 1000)
        return per_call_row(name, times, len(nodes))

    def delete_node_scaling(self):
        """Time per delete_node on a diff of many sources against one of few, same degree."""
        rng = random.Random(SEED + 4)
        degree, deletions = 2, 1000
        reps = max(self.reps, 7)
        sizes = (10_000, self.n(1_000_000))
        shapes = []
        for size in sizes:
            nodes = make_ids(rng, size)
            froms, tos = regular_edges(rng, nodes, degree)
            weights = [1.0] * len(froms)
            shapes.append((nodes, (fresh(froms), fresh(tos), weights)))
        # Without the peer: the target is vorel's own growth, and the peer's million-source diff
        # would make every garbage collection between rounds crawl over millions of objects.
        impls = self.all("floor", "vorel")
        # The large diffs are built once; every round deletes another sample of their nodes.
        big_nodes, big_build = shapes[1]
        big = {}
        for impl in impls:
            big[impl.name] = impl.cls()
            if impl.name != "floor":
                impl.loops["build_edges"](big[impl.name], *big_build)
        del big_build
        small_nodes, small_build = shapes[0]

        def batch(impl, diff, victims):
            # The untimed first part of the victims brings what a running program would have in
            # cache back into it after the collection, for both sizes alike.
            settle()
            impl.loops["delete_node"](diff, fresh(victims[deletions:]))
            ids = fresh(victims[:deletions])
            start = CLOCK()
            impl.loops["delete_node"](diff, ids)
            return CLOCK() - start

        per_batch = deletions + deletions // 2
        samples = rng.sample(range(len(big_nodes)), per_batch * (reps + 1) * len(impls))
        cursor = iter(range(0, len(samples), per_batch))
        times = {(impl.name, size): [] for impl in impls for size in sizes}
        for rep in range(reps + 1):
            for impl in impls:
                diff = impl.cls()
                if impl.name != "floor":
                    impl.loops["build_edges"](diff, *small_build)
                small = batch(impl, diff, rng.sample(small_nodes, per_batch))
                start = next(cursor)
                victims = [big_nodes[i] for i in samples[start : start + per_batch]]
                large = batch(impl, big[impl.name], victims)
                if rep:
                    times[impl.name, sizes[0]].append(small)
                    times[impl.name, sizes[1]].append(large)
        rows = []
        for size in sizes:
            per_size = {impl.name: times[impl.name, size] for impl in impls}
            name = "delete_node, %dk sources deg %d" % (size // 1000, degree)
            rows.append(per_call_row(name, per_size, deletions))
        growth = {
            impl.name: rows[1].values[impl.name] / rows[0].values[impl.name] for impl in impls
        }
        ratio = Row(
            "delete_node %dk / %dk sources" % (sizes[1] // 1000, sizes[0] // 1000), "x", growth
        )
        ratio.show_ratios = False
        rows.append(ratio)
        return rows

    def _filled(self, impl, nodes_raw, updates, edges):
        diff = impl.cls()
        impl.loops["build_nodes"](diff, fresh(nodes_raw), updates)
        impl.loops["build_edges"](diff, fresh(edges.from_raw), fresh(edges.to_raw), edges.weights)
        return diff

    def to_bytes(self):
        rng = random.Random(SEED + 5)
        edges = self.power_law()
        count = self.n(100_000)
        nodes_raw = make_ids(rng, count)
        updates = [full_update(rng, i) for i in range(count)]
        impls = self.all("vorel", "peer")
        diffs = {impl.name: self._filled(impl, nodes_raw, updates, edges) for impl in impls}
        size = len(diffs["vorel"].to_bytes()) if "vorel" in diffs else None
        agree = None
        if size is not None and "peer" in diffs:
            agree = len(diffs["peer"].to_bytes()) == size
        size = size or len(diffs["peer"].to_bytes())

        def body(impl):
            if impl.name == "fill":
                settle()
                start = CLOCK()
                b"\x01" * size
                return CLOCK() - start
            if impl.name == "zeros":
                settle()
                start = CLOCK()
                bytes(size)
                return CLOCK() - start
            if impl.name == "capi":
                settle()
                start = CLOCK()
                filled_bytes(size)
                return CLOCK() - start
            return clock(diffs[impl.name].to_bytes)

        class Baseline:
            def __init__(self, name):
                self.name = name

        baselines = [Baseline("fill"), Baseline("zeros")]
        if "floor" in self.impls:
            filled_bytes = self.impls["floor"].module.filled_bytes
            baselines.append(Baseline("capi"))
        times = rounds(baselines + impls, self.reps, body)
        fill = statistics.median(times.pop("fill"))
        zeros = statistics.median(times.pop("zeros"))
        capi = statistics.median(times.pop("capi")) if "capi" in times else None
        times["floor"] = [fill]
        row = per_call_row(
            "to_bytes, %dk full nodes + %dk edges" % (count // 1000, len(edges) // 1000),
            times,
            1,
            1e3,
            "ms",
        )
        throughput = Row(
            "to_bytes throughput (%.1f MB)" % (size / 1e6),
            "MB/s",
            {name: size / (ms / 1e3) / 1e6 for name, ms in row.values.items()},
        )
        throughput.show_ratios = False
        row.note = "floor = allocate and fill `b'\\x01' * n`; `bytes(n)` takes %.2f ms" % (
            zeros * 1e3
        )
        if capi is not None and "vorel" in row.values:
            row.note += (
                "; making and filling the bytes through the C API (floor.filled_bytes) takes"
                " %.2f ms, vorel is %.2fx that" % (capi * 1e3, row.values["vorel"] / (capi * 1e3))
            )
        if agree is False:
            row.note += "; PEER AND VOREL LENGTHS DIFFER"
        return [row, throughput]

    def end_to_end(self):
        edges = self.power_law()
        count = self.n(100_000)
        rng = random.Random(SEED + 6)
        nodes_raw = make_ids(rng, count)
        sizes = [rng.uniform(0.5, 40.0) for _ in range(count)]
        out_size = []

        def body(impl):
            ids = fresh(nodes_raw)
            updates = [short_update(i, sizes[i]) for i in range(count)]
            froms, tos = fresh(edges.from_raw), fresh(edges.to_raw)
            diff = impl.cls()
            settle()
            start = CLOCK()
            impl.loops["add_node"](diff, ids, updates)
            impl.loops["add_edge"](diff, froms, tos, edges.weights)
            if impl.name == "floor":
                # The floor stores nothing: its encoding is filling a buffer of the real size.
                encoded = b"\x01" * (out_size[0] if out_size else 0)
            else:
                encoded = diff.to_bytes()
            seconds = CLOCK() - start
            if impl.name == "vorel" and not out_size:
                out_size.append(len(encoded))
            return seconds

        impls = self.all("vorel", "floor", "peer")  # vorel first: the floor needs its size
        times = rounds(impls, max(2, self.reps - 2), body)
        row = per_call_row(
            "build+encode: %dk nodes, %dk edges" % (count // 1000, len(edges) // 1000),
            times,
            1,
            1,
            "s",
        )
        row.note = "floor = floor calls + filling a buffer of the encoded size"
        return row


# ---------------------------------------------------------------------------------------------
# Memory: one fresh subprocess per case, growth of VmRSS over the filling of one diff.

MEMORY_CASES = {
    "edge_power_law": "edge upsert, 1M power-law",
    "edge_one_each": "edge upsert, 1M sources x 1",
    "node_upsert": "node upsert {label,size}",
}


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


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


def memory_probe(case, impl_name, floor_dir):
    """Runs in a fresh interpreter: fills one diff with 1M entries, prints the memory figures."""
    entries = 1_000_000
    rng = random.Random(SEED + 7)
    impls = load_impls(floor_dir, ("floor", impl_name))
    floor, impl = impls["floor"], impls[impl_name]
    if case == "edge_power_law":
        edges = PowerLawEdges(rng, 100_000, entries)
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
            "heap_per_entry": None if heap_before is None else (heap_indexed - heap_before) / entries,
            "peak_mib": status_kib("VmHWM") / 1024,
        }
    # One more floor pass, after the reading, shows how much the interpreter's own garbage
    # moves RSS when nothing is stored.
    rss_reference = status_kib("VmRSS")
    floor.loops[loop](floor.cls(), *args)
    settle()
    noise = status_kib("VmRSS") - rss_reference
    result = {
        "entries": entries,
        "rss_per_entry": (rss_after - rss_before) * 1024 / entries,
        "heap_per_entry": None if heap_before is None else (heap_after - heap_before) / entries,
        "floor_rss_per_entry": noise * 1024 / entries,
        "peak_mib": peak / 1024,
        "indexed": indexed,
    }
    print(json.dumps(result))
    del diff


def memory_rows(args, impls):
    """One row per case: growth per entry for vorel and peer, from RSS on CPython. Under PyPy, RSS
    moves with the interpreter's own garbage even when nothing is stored, so vorel's figure there
    is the growth of the native heap instead; the note gives both."""
    rows = []
    names = [name for name in ("vorel", "peer") if name in impls]
    if args.quick:
        names = [name for name in names if name == "vorel"]

    def chosen(figures):
        if IS_PYPY and figures["heap_per_entry"] is not None:
            return figures["heap_per_entry"]
        return figures["rss_per_entry"]

    for case, label in MEMORY_CASES.items():
        values, notes, indexed = {}, [], None
        for name in names:
            command = [sys.executable, os.path.abspath(__file__), "--floor-dir", args.floor_dir]
            command += ["--memory-probe", case, name]
            result = subprocess.run(command, capture_output=True, text=True)
            if result.returncode != 0:
                sys.stderr.write(result.stderr)
                continue
            figures = json.loads(result.stdout.strip().splitlines()[-1])
            values[name] = figures["rss_per_entry"]
            text = "%s: RSS %+.1f" % (name, figures["rss_per_entry"])
            if name == "vorel":
                values[name] = chosen(figures)
                if figures["heap_per_entry"] is not None:
                    text += ", native heap %+.1f" % figures["heap_per_entry"]
                if figures["indexed"]:
                    indexed = figures["indexed"]
            if name == "peer":
                text += " (without the argument objects it keeps)"
            text += ", floor pass RSS %+.1f B/entry, peak RSS %.0f MB" % (
                figures["floor_rss_per_entry"],
                figures["peak_mib"],
            )
            notes.append(text)
        row = Row("memory: " + label, "B/entry", values)
        row.note = "; ".join(notes)
        rows.append((case, row))
        if indexed:
            extra = Row("  the same after one delete_node", "B/entry", {"vorel": chosen(indexed)})
            extra.note = "vorel: RSS %+.1f, native heap %+.1f B/entry, peak RSS %.0f MB" % (
                indexed["rss_per_entry"],
                indexed["heap_per_entry"] or 0.0,
                indexed["peak_mib"],
            )
            rows.append((case + "_indexed", extra))
    return rows


# ---------------------------------------------------------------------------------------------
# Agreement: the peer is only a fair yardstick if it produces the same byte form.


def decode(data):
    position = 0

    def take(length):
        nonlocal position
        chunk = data[position : position + length]
        if len(chunk) != length:
            raise ValueError("truncated")
        position += length
        return chunk

    def count():
        return int.from_bytes(take(8), "little")

    def node_id():
        if count() != 16:
            raise ValueError("bad id length")
        return take(16)

    nodes = {}
    for _ in range(count()):
        key = node_id()
        nodes[key] = take(count())
    deleted = {node_id() for _ in range(count())}
    upserts = {}
    for _ in range(count()):
        source = node_id()
        upserts[source] = {node_id(): take(4) for _ in range(count())}
    deletions = {}
    for _ in range(count()):
        source = node_id()
        deletions[source] = {node_id() for _ in range(count())}
    if position != len(data):
        raise ValueError("trailing bytes")
    return nodes, deleted, upserts, deletions


def check_agreement(impls):
    """Drives vorel and the peer through the same random operations; returns a problem or ''."""
    if "vorel" not in impls or "peer" not in impls:
        return ""
    rng = random.Random(SEED + 8)
    pool = [bytes(raw) for raw in make_ids(rng, 40)]
    odd_sizes = [0.1, 1 / 3, 2.5, -0.0, 1e-7, 3.4e38, 123456789.0, 1e13, 0.000001, 7.25]
    diffs = [impls["vorel"].cls(), impls["peer"].cls()]
    for step in range(4000):
        kind = rng.randrange(4)
        a, b = rng.choice(pool), rng.choice(pool)
        if kind == 0:
            update = {}
            if rng.random() < 0.5:
                update["label"] = rng.choice(["A", 'Hub "A"', "tab\there", "é", "x\x01/\\"])
            if rng.random() < 0.5:
                update["size"] = rng.choice(odd_sizes + [rng.uniform(-1e6, 1e6)])
            if rng.random() < 0.3:
                update["url"] = "https://graph.example/%d" % step
            for key in ("red", "green", "blue"):
                if rng.random() < 0.3:
                    update[key] = rng.randrange(256)
            if rng.random() < 0.3:
                update["show_label"] = rng.random() < 0.5
            call = ("add_node", a, update)
        elif kind == 1:
            call = ("delete_node", a) if rng.random() < 0.3 else ("delete_edge", a, b)
        else:
            call = ("add_edge", a, b, rng.choice([0.5, -0.0, rng.random()]))
        for diff in diffs:
            getattr(diff, call[0])(*call[1:])
        if step % 500 == 499:
            forms = [decode(diff.to_bytes()) for diff in diffs]
            if forms[0] != forms[1]:
                return "vorel and peer disagree after %d operations" % (step + 1)
            counts = [(diff.num_nodes(), diff.num_edges()) for diff in diffs]
            if counts[0] != counts[1]:
                return "vorel and peer counts differ: %s" % counts
    return ""


# ---------------------------------------------------------------------------------------------
# Report


def add_targets(rows, memory, flavour):
    def find(prefix):
        return [row for key, row in rows if key == prefix]

    for row in find("add_node_new") + find("add_node_merge"):
        if flavour == "CPython":
            row.target("peer/vorel >= 12x", row.ratio("peer", "vorel"), 12, True)
            row.target("vorel/floor <= 2.5x", row.ratio("vorel", "floor"), 2.5, False)
    for key, limit in (("add_edge", 6), ("delete_edge", 10)):
        for row in find(key):
            if flavour == "CPython":
                row.target("peer/vorel >= %dx" % limit, row.ratio("peer", "vorel"), limit, True)
    if flavour == "PyPy":
        for key in ("add_node_new", "add_node_merge", "add_edge", "delete_edge", "delete_node"):
            for row in find(key):
                row.target("vorel/floor <= 1.25x", row.ratio("vorel", "floor"), 1.25, False)
    for row in find("delete_node_growth"):
        row.target("vorel <= 2x", row.values.get("vorel"), 2, False)
    for row in find("to_bytes"):
        row.target("peer/vorel >= 5x", row.ratio("peer", "vorel"), 5, True)
        row.target("vorel/fill <= 1.5x", row.ratio("vorel", "floor"), 1.5, False)
    limits = {"edge_power_law": 64, "edge_one_each": 160, "node_upsert": 160}
    for case, row in memory:
        if case not in limits:
            continue  # informational rows
        row.target("vorel <= %d B" % limits[case], row.values.get("vorel"), limits[case], False)


def figure(value):
    if value is None:
        return "-"
    if value >= 1000:
        return "%.0f" % value
    if value >= 100:
        return "%.1f" % value
    return "%.2f" % value


def ratio_text(value):
    return "-" if value is None else "%.2fx" % value


def verdict(measured, limit, higher_is_better):
    if measured is None:
        return "n/a"
    ok = measured >= limit if higher_is_better else measured <= limit
    if ok:
        return "pass"
    # How far off: the factor by which the figure must improve to meet the target.
    factor = limit / measured if higher_is_better else measured / limit
    return "FAIL (needs %.2fx)" % factor


def print_table(title, rows):
    header = "%-38s %-7s %9s %9s %9s %7s %11s %10s %10s  %-21s %s" % (
        "workload",
        "unit",
        "floor",
        "vorel",
        "peer",
        "spread",
        "vorel/floor",
        "peer/vorel",
        "peer/floor",
        "target",
        "result",
    )
    print(title)
    print(header)
    print("-" * len(header))
    for row in rows:
        spread = row.spread.get("vorel")
        cells = "%-38s %-7s %9s %9s %9s %7s %11s %10s %10s" % (
            row.name,
            row.unit,
            figure(row.values.get("floor")),
            figure(row.values.get("vorel")),
            figure(row.values.get("peer")),
            "-" if spread is None else "%.0f%%" % (spread * 100),
            ratio_text(row.ratio("vorel", "floor")),
            ratio_text(row.ratio("peer", "vorel")),
            ratio_text(row.ratio("peer", "floor")),
        )
        targets = row.targets or [None]
        for index, target in enumerate(targets):
            lead = cells if index == 0 else " " * len(cells)
            if target is None:
                print(lead.rstrip())
            else:
                text, measured, limit, higher = target
                shown = "-" if measured is None else "%.2f" % measured
                print(
                    "%s  %-21s %s" % (lead, text, verdict(measured, limit, higher) + " @ " + shown)
                )
        if row.note:
            print(" " * 4 + "(" + row.note + ")")


WORKLOADS = (
    "add_node_new",
    "add_node_merge",
    "add_edge",
    "delete_edge",
    "delete_node",
    "delete_node_scaling",
    "to_bytes",
    "end_to_end",
    "memory",
)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor-dir", required=True, help="folder holding the built vorel_floor")
    parser.add_argument("--quick", action="store_true", help="a fifth of the sizes, fewer rounds")
    parser.add_argument("--reps", type=int, help="timed rounds per workload (after a warm-up)")
    parser.add_argument("--only", help="comma-separated workloads out of: " + ",".join(WORKLOADS))
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--wall", action="store_true", help="time elapsed, not CPU, time")
    parser.add_argument("--memory-probe", nargs=2, metavar=("CASE", "IMPL"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        memory_probe(*args.memory_probe, args.floor_dir)
        return
    if args.wall:
        global CLOCK
        CLOCK = time.perf_counter
    if args.reps is None:
        args.reps = 3 if args.quick else 5
    chosen = args.only.split(",") if args.only else list(WORKLOADS)
    unknown = set(chosen) - set(WORKLOADS)
    if unknown:
        parser.error("unknown workloads: " + ", ".join(sorted(unknown)))

    flavour = platform.python_implementation()
    impls = load_impls(args.floor_dir)
    problem = check_agreement(impls)
    load_before = os.getloadavg()[0]
    started = time.perf_counter()
    bench = Bench(args, impls)
    rows = []
    for name in chosen:
        if name == "memory":
            continue
        result = getattr(bench, name)()
        if name == "delete_node_scaling":
            rows += [("delete_node_small", result[0]), ("delete_node_large", result[1])]
            rows.append(("delete_node_growth", result[2]))
        elif name == "to_bytes":
            rows += [("to_bytes", result[0]), ("to_bytes_rate", result[1])]
        else:
            rows.append((name, result))
    memory = memory_rows(args, impls) if "memory" in chosen else []
    add_targets(rows, memory, flavour)
    elapsed = time.perf_counter() - started

    import vorel_api

    title = "== %s %s, vorel_api from %s" % (
        flavour,
        platform.python_version(),
        os.path.dirname(vorel_api.__file__),
    )
    title += "\n   %s, %s time; load average %.2f at start, %.2f at end; %.0f s; main process peak RSS %.0f MB" % (
        "quick sizes (a fifth), %d rounds" % args.reps if args.quick else "%d rounds" % args.reps,
        "elapsed" if args.wall else "CPU",
        load_before,
        os.getloadavg()[0],
        elapsed,
        status_kib("VmHWM") / 1024,
    )
    title += "\n   byte form agreement of vorel and peer: %s" % (problem or "identical")
    all_rows = [row for _, row in rows] + [row for _, row in memory]
    print_table(title, all_rows)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(
                {
                    "interpreter": flavour,
                    "quick": args.quick,
                    "rows": [
                        {
                            "name": row.name,
                            "unit": row.unit,
                            "values": row.values,
                            "spread": row.spread,
                            "targets": row.targets,
                        }
                        for row in all_rows
                    ],
                },
                out,
                indent=1,
            )


if __name__ == "__main__":
    main()
