"""The data and the operations timed, by group. Every group returns rows of figures (see
harness.Row); the targets that judge them are in targets.py.

Every timed call gets its own, freshly made `bytes` ids and `dict` updates, as real callers pass
them; bulk inputs (numpy arrays, `bytes`, `array('f')`, lists) are made the same way. All of it is
made before the clock starts."""

import array
import json
import math
import random
import statistics
import struct

from harness import SEED, Contender, Row, clock, rounds, settle, timed_row

# ---- Data ------------------------------------------------------------------------------------
# Ids live as bytearrays; bytes(raw) makes a new `bytes` object every time.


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
    """`num_edges` distinct directed edges over `num_nodes` ids (random ones unless `nodes` are
    given), power-law out-degree, in shuffled order."""

    def __init__(self, rng, num_nodes, num_edges, nodes=None):
        self.nodes = make_ids(rng, num_nodes) if nodes is None else nodes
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

    def __len__(self):
        return len(self.from_raw)


def regular_edges(rng, nodes, degree):
    """Every node gets `degree` distinct random targets; returns (from_raw, to_raw)."""
    count = len(nodes)
    froms, tos = [], []
    for node in nodes:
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


def k(count):
    """A count as a label shows it: 200k, 1M, 500."""
    if count >= 1_000_000 and count % 1_000_000 == 0:
        return "%dM" % (count // 1_000_000)
    return "%dk" % (count // 1000) if count >= 1000 else str(count)


def id_array(raw):
    import numpy

    return numpy.frombuffer(b"".join(raw), dtype=numpy.uint8).reshape(-1, 16).copy()


class Context:
    """What every group shares: the implementations, the rounds, the sizes, and the data that
    several groups use (made once)."""

    def __init__(self, impls, reps, quick):
        self.impls = impls
        self.reps = reps
        self.quick = quick
        self._cache = {}

    def n(self, count):
        return count // 20 if self.quick else count

    def all(self, *names):
        return [self.impls[name] for name in names if name in self.impls]

    def power_law(self):
        if "power_law" not in self._cache:
            # A fifth even when quick: fewer nodes could not take the top node's out-degree.
            scale = 5 if self.quick else 1
            edges = PowerLawEdges(random.Random(SEED), 100_000 // scale, 1_000_000 // scale)
            self._cache["power_law"] = edges
        return self._cache["power_law"]

    def ten_per_source(self):
        """A diff of 10 edges per source over 10k sources: its edges shuffled, its nodes."""
        if "ten" not in self._cache:
            rng = random.Random(SEED + 3)
            nodes = make_ids(rng, self.n(10_000))
            froms, tos = regular_edges(rng, nodes, 10)
            order = list(range(len(froms)))
            rng.shuffle(order)
            weights = [rng.random() for _ in froms]
            victims = list(nodes)
            rng.shuffle(victims)
            self._cache["ten"] = {
                "nodes": nodes,
                "froms": froms,
                "tos": tos,
                "weights": weights,
                "del_from": [froms[i] for i in order],
                "del_to": [tos[i] for i in order],
                "victims": victims,
            }
        return self._cache["ten"]

    def built(self, impl):
        """A new diff of `impl` holding ten_per_source's edges (the floor stores nothing)."""
        data = self.ten_per_source()
        diff = impl.cls()
        if impl.name != "floor":
            froms, tos = fresh(data["froms"]), fresh(data["tos"])
            impl.loops["build_edges"](diff, froms, tos, data["weights"])
        return diff

    def encoded_batch(self):
        """The to_bytes batch: 100k nodes with every attribute, and the power-law edges."""
        if "batch" not in self._cache:
            rng = random.Random(SEED + 5)
            count = self.n(100_000)
            updates = [full_update(rng, i) for i in range(count)]
            self._cache["batch"] = (make_ids(rng, count), updates)
        return self._cache["batch"]

    def filled(self, impl):
        nodes_raw, updates = self.encoded_batch()
        edges = self.power_law()
        diff = impl.cls()
        impl.loops["build_nodes"](diff, fresh(nodes_raw), updates)
        impl.loops["build_edges"](diff, fresh(edges.from_raw), fresh(edges.to_raw), edges.weights)
        return diff


# ---- Per-call methods, against the floor and the peer ------------------------------------------


def per_call(ctx):
    return [
        add_node_new(ctx, ctx.n(200_000), ("floor", "vorel", "peer"), "add_node_new"),
        add_node_new(ctx, ctx.n(1_000_000), ("floor", "vorel"), "add_node_million"),
        add_node_merge(ctx),
        add_edge(ctx),
        delete_edge(ctx),
        delete_node(ctx),
    ]


def add_node_new(ctx, count, names, key):
    raw = make_ids(random.Random(SEED + 1), count)
    sizes = [1.0 + (i % 64) * 0.5 for i in range(count)]

    def contender(impl):
        def prepare():
            return impl.cls(), fresh(raw), [short_update(i, sizes[i]) for i in range(count)]

        return Contender(impl.name, prepare, impl.loops["add_node"])

    measured = rounds([contender(impl) for impl in ctx.all(*names)], ctx.reps)
    label = "add_node, %s new ids {label,size}, new diff" % k(count)
    return timed_row(key, label, measured, count)


def add_node_merge(ctx):
    rng = random.Random(SEED + 2)
    count, distinct = ctx.n(200_000), ctx.n(20_000)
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

    def contender(impl):
        def prepare():
            diff = impl.cls()
            impl.loops["build_nodes"](
                diff, fresh(raw), [short_update(i, 1.0) for i in range(distinct)]
            )
            return diff, [bytes(raw[p]) for p in picks], [partial(i) for i in range(count)]

        return Contender(impl.name, prepare, impl.loops["add_node"])

    measured = rounds([contender(impl) for impl in ctx.all("floor", "vorel", "peer")], ctx.reps)
    label = "add_node, %s partial over %s ids" % (k(count), k(distinct))
    return timed_row("add_node_merge", label, measured, count)


def add_edge(ctx):
    edges = ctx.power_law()

    def contender(impl):
        prepare = lambda: (impl.cls(), fresh(edges.from_raw), fresh(edges.to_raw), edges.weights)
        return Contender(impl.name, prepare, impl.loops["add_edge"])

    measured = rounds([contender(impl) for impl in ctx.all("floor", "vorel", "peer")], ctx.reps)
    label = "add_edge, %s power-law over %s" % (k(len(edges)), k(len(edges.nodes)))
    return timed_row("add_edge", label, measured, len(edges))


def delete_edge(ctx):
    data = ctx.ten_per_source()

    def contender(impl):
        prepare = lambda: (ctx.built(impl), fresh(data["del_from"]), fresh(data["del_to"]))
        return Contender(impl.name, prepare, impl.loops["delete_edge"])

    measured = rounds([contender(impl) for impl in ctx.all("floor", "vorel", "peer")], ctx.reps)
    count, sources = len(data["froms"]), len(data["nodes"])
    label = "delete_edge, all %s of %s sources" % (k(count), k(sources))
    return timed_row("delete_edge", label, measured, count)


def delete_node(ctx):
    data = ctx.ten_per_source()

    def contender(impl):
        prepare = lambda: (ctx.built(impl), fresh(data["victims"]))
        return Contender(impl.name, prepare, impl.loops["delete_node"])

    measured = rounds([contender(impl) for impl in ctx.all("floor", "vorel", "peer")], ctx.reps)
    label = "delete_node, all %s nodes, deg 10" % k(len(data["nodes"]))
    return timed_row("delete_node", label, measured, len(data["nodes"]))


def delete_node_scaling(ctx):
    """Time per delete_node on a diff of many sources against one of few, same degree."""
    rng = random.Random(SEED + 4)
    degree, deletions = 2, 1000
    reps = max(ctx.reps, 5)
    sizes = (10_000, ctx.n(1_000_000))
    shapes = []
    for size in sizes:
        nodes = make_ids(rng, size)
        froms, tos = regular_edges(rng, nodes, degree)
        shapes.append((nodes, (fresh(froms), fresh(tos), [1.0] * len(froms))))
    # Without the peer: the target is the module's own growth, and the peer's million-source diff
    # would make every garbage collection between rounds crawl over millions of objects.
    impls = ctx.all("floor", "vorel")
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
        return clock(impl.loops["delete_node"], diff, fresh(victims[:deletions]))

    per_batch = deletions + deletions // 2
    samples = rng.sample(range(len(big_nodes)), per_batch * (reps + 1) * len(impls))
    cursor = iter(range(0, len(samples), per_batch))
    times = {size: {impl.name: [] for impl in impls} for size in sizes}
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
                times[sizes[0]][impl.name].append(small)
                times[sizes[1]][impl.name].append(large)
    rows = []
    for size, key in zip(sizes, ("delete_node_small", "delete_node_large")):
        label = "delete_node, %s sources deg %d" % (k(size), degree)
        rows.append(timed_row(key, label, (times[size], {}), deletions))
    growth = {impl.name: rows[1].values[impl.name] / rows[0].values[impl.name] for impl in impls}
    label = "delete_node %s / %s sources" % (k(sizes[1]), k(sizes[0]))
    rows.append(Row("delete_node_growth", label, "x", growth, base="vorel"))
    return rows


# ---- to_bytes and end to end -------------------------------------------------------------------


def to_bytes(ctx):
    impls = ctx.all("vorel", "peer")
    diffs = {impl.name: ctx.filled(impl) for impl in impls}
    size = len(diffs["vorel"].to_bytes())
    contenders = [
        # The floor of an encoding: allocating and filling a `bytes` of the same size.
        Contender("floor", lambda: (), lambda: b"\x01" * size),
        Contender("bytes(n)", lambda: (), lambda: bytes(size)),
    ]
    if "floor" in ctx.impls:
        filled_bytes = ctx.impls["floor"].module.filled_bytes
        contenders.append(Contender("C API fill", lambda: (size,), filled_bytes))
    contenders += [Contender(impl.name, lambda: (), diffs[impl.name].to_bytes) for impl in impls]
    measured = rounds(contenders, ctx.reps)
    label = "to_bytes, %.1f MB (floor: fill a bytes)" % (size / 1e6)
    row = timed_row("to_bytes", label, measured, 1, 1e3, "ms", base="floor")
    if "peer" in diffs and len(diffs["peer"].to_bytes()) != size:
        row.note = "PEER AND VOREL LENGTHS DIFFER"
    return [row]


def end_to_end(ctx):
    """100k add_node, 1M add_edge and to_bytes, per call; the bulk form beside them."""
    edges = ctx.power_law()
    count = ctx.n(100_000)
    rng = random.Random(SEED + 6)
    nodes_raw = make_ids(rng, count)
    sizes = [rng.uniform(0.5, 40.0) for _ in range(count)]
    size = [0]

    def updates():
        return [short_update(i, sizes[i]) for i in range(count)]

    def per_call_contender(impl):
        def run(diff, ids, ups, froms, tos):
            impl.loops["add_node"](diff, ids, ups)
            impl.loops["add_edge"](diff, froms, tos, edges.weights)
            if impl.name == "floor":
                # The floor stores nothing: its encoding is filling a buffer of the real size.
                b"\x01" * size[0]
            else:
                size[0] = len(diff.to_bytes())

        def prepare():
            froms, tos = fresh(edges.from_raw), fresh(edges.to_raw)
            return impl.cls(), fresh(nodes_raw), updates(), froms, tos

        return Contender(impl.name, prepare, run)

    def bulk_run(diff, ids, ups, froms, tos, weights):
        diff.add_nodes(ids, ups)
        diff.add_edges(froms, tos, weights)
        diff.to_bytes()

    # vorel first: the floor needs the size of its encoding.
    contenders = [per_call_contender(impl) for impl in ctx.all("vorel", "floor", "peer")]
    if "vorel" in ctx.impls and has_numpy():
        import numpy

        new = ctx.impls["vorel"].cls

        def prepare():
            froms, tos = id_array(edges.from_raw), id_array(edges.to_raw)
            return new(), id_array(nodes_raw), updates(), froms, tos, numpy.array(edges.weights)

        contenders.append(Contender("bulk numpy", prepare, bulk_run))
    measured = rounds(contenders, ctx.reps)
    label = "build+encode: %s nodes, %s edges" % (k(count), k(len(edges)))
    row = timed_row("end_to_end", label, measured, 1, 1, "s", base="peer")
    row.note = "floor = floor calls + filling a buffer of the encoded size"
    return [row]


# ---- Bulk methods against the per-call loops they replace --------------------------------------


def has_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


def bulk(ctx):
    """The groups that need the least data run first: on PyPy a collection that happens inside a
    long bulk call walks every live object, so the million-edge inputs would weigh on the node
    and deletion groups as much as on their own."""
    if not has_numpy() or "vorel" not in ctx.impls:
        return []
    import numpy

    vorel = ctx.impls["vorel"]
    new = vorel.cls
    rows = []

    count = ctx.n(100_000)
    rng = random.Random(SEED + 6)
    nodes_raw = make_ids(rng, count)
    sizes = [rng.uniform(0.5, 40.0) for _ in range(count)]

    def updates():
        return [short_update(i, sizes[i]) for i in range(count)]

    def group(key, label, contenders, items):
        measured = rounds(contenders, ctx.reps)
        rows.append(timed_row(key, label, measured, items, unit="ns/item"))

    lists = lambda: (new(), fresh(nodes_raw), updates())
    add = lambda d, *columns: d.add_nodes(*columns)
    contenders = [
        Contender("add_node loop", lists, vorel.loops["add_node"]),
        Contender("lists", lists, add),
        Contender("numpy ids", lambda: (new(), id_array(nodes_raw), updates()), add),
    ]
    group("bulk_add_nodes", "add_nodes, %s new ids {label,size}" % k(count), contenders, count)

    data = ctx.ten_per_source()
    built = lambda: ctx.built(vorel)
    lists = lambda: (built(), fresh(data["del_from"]), fresh(data["del_to"]))
    arrays = lambda: (built(), id_array(data["del_from"]), id_array(data["del_to"]))
    delete = lambda d, *columns: d.delete_edges(*columns)
    contenders = [
        Contender("delete_edge loop", lists, vorel.loops["delete_edge"]),
        Contender("numpy", arrays, delete),
        Contender("lists", lists, delete),
    ]
    edge_count = len(data["froms"])
    label = "delete_edges, all %s edges" % k(edge_count)
    group("bulk_delete_edges", label, contenders, edge_count)

    lists = lambda: (built(), fresh(data["victims"]))
    delete = lambda d, ids: d.delete_nodes(ids)
    contenders = [
        Contender("delete_node loop", lists, vorel.loops["delete_node"]),
        Contender("numpy", lambda: (built(), id_array(data["victims"])), delete),
        Contender("lists", lists, delete),
    ]
    node_count = len(data["nodes"])
    label = "delete_nodes, all %s nodes, deg 10" % k(node_count)
    group("bulk_delete_nodes", label, contenders, node_count)

    edges = ctx.power_law()
    weights = edges.weights
    froms_joined, tos_joined = b"".join(edges.from_raw), b"".join(edges.to_raw)
    add = lambda d, *columns: d.add_edges(*columns)
    loop = lambda impl: Contender(
        impl.name + " add_edge loop",
        lambda: (impl.cls(), fresh(edges.from_raw), fresh(edges.to_raw), weights),
        impl.loops["add_edge"],
    )
    contenders = [loop(impl) for impl in ctx.all("vorel", "peer")] + [
        Contender(
            "numpy + float64",
            lambda: (new(), id_array(edges.from_raw), id_array(edges.to_raw), numpy.array(weights)),
            add,
        ),
        Contender(
            "bytes + array('f')",
            lambda: (new(), bytes(froms_joined), bytes(tos_joined), array.array("f", weights)),
            add,
        ),
        Contender(
            "lists", lambda: (new(), fresh(edges.from_raw), fresh(edges.to_raw), weights), add
        ),
    ]
    group("bulk_add_edges", "add_edges, %s power-law" % k(len(edges)), contenders, len(edges))
    return rows


# ---- Reading a batch back ----------------------------------------------------------------------

_KEYS = {"showLabel": "show_label"}
_FLOAT = struct.Struct("<f")
_BITS = struct.Struct("<I")


def dicts_from_decoded(decoded):
    """to_dict's result, built in pure Python from the test suite decoder's output."""
    nodes = {}
    for node, text in decoded.nodes.items():
        fields = {}
        for key, value in json.loads(text).items():
            if key == "size":
                # The stored value is the 32-bit float that the text's digits name.
                value = math.nan if value is None else _FLOAT.unpack(_FLOAT.pack(value))[0]
            fields[_KEYS.get(key, key)] = value
        nodes[node] = fields
    unpack, pack = _FLOAT.unpack, _BITS.pack
    return {
        "nodes": nodes,
        "deleted_nodes": list(decoded.deleted_nodes),
        "edges": {
            source: {target: unpack(pack(bits))[0] for target, bits in targets.items()}
            for source, targets in decoded.edges.items()
        },
        "deleted_edges": {
            source: list(targets) for source, targets in decoded.deleted_edges.items()
        },
    }


def dicts_from_values(values):
    nodes, deleted_nodes, edges, deleted_edges = values
    return {
        "nodes": {node: dict(fields) for node, fields in nodes.items()},
        "deleted_nodes": list(deleted_nodes),
        "edges": {source: dict(targets) for source, targets in edges.items()},
        "deleted_edges": {source: list(targets) for source, targets in deleted_edges.items()},
    }


def reader(ctx, decoder):
    """from_bytes against to_bytes and the test suite's decoder; to_dict against building the
    same dicts in pure Python. Two groups, each timed with only its own inputs alive (the second
    one's take a few hundred MB of Python objects)."""
    if "vorel" not in ctx.impls:
        return []
    cls = ctx.impls["vorel"].cls
    diff = ctx.filled(ctx.impls["vorel"])
    data = diff.to_bytes()
    assert decoder.same_content(cls.from_bytes(data).to_bytes(), data)
    contenders = [
        Contender("to_bytes", lambda: (), diff.to_bytes),
        Contender("from_bytes", lambda: (data,), cls.from_bytes),
        Contender("decoder.py", lambda: (data,), decoder.decode),
    ]
    label = "read back %.1f MB" % (len(data) / 1e6)
    rows = [timed_row("from_bytes", label, rounds(contenders, ctx.reps), 1, 1e3, "ms")]
    del diff
    read = cls.from_bytes(data)
    decoded = decoder.decode(data)
    plain = read.to_dict()
    values = (plain["nodes"], plain["deleted_nodes"], plain["edges"], plain["deleted_edges"])
    # The batch has no NaN and no deletions, so the three forms compare equal as they are.
    assert dicts_from_decoded(decoded) == plain == dicts_from_values(values)
    del plain
    contenders = [
        Contender("to_dict", lambda: (), read.to_dict),
        Contender("from decoded", lambda: (decoded,), dicts_from_decoded),
        Contender("from values", lambda: (values,), dicts_from_values),
    ]
    measured = rounds(contenders, ctx.reps)
    rows.append(timed_row("to_dict", "to_dict of that batch", measured, 1, 1e3, "ms"))
    rows[-1].note = "from values: the bare cost of the containers, for reference"
    return rows


def columns_diff(cls, scale=1):
    """The diff of the read_columns group: 100k nodes with labels, URLs and colours, 400k
    power-law edges among them, then 1% of the nodes deleted (their incoming edges become
    deletions) and 5% of the edges deleted."""
    rng = random.Random(SEED + 11)
    edges = PowerLawEdges(rng, 100_000 // scale, 400_000 // scale)
    nodes = fresh(edges.nodes)
    diff = cls()
    diff.add_nodes(nodes, [full_update(rng, i) for i in range(len(nodes))])
    diff.add_edges(fresh(edges.from_raw), fresh(edges.to_raw), edges.weights)
    diff.delete_nodes(nodes[: len(nodes) // 100])
    gone = len(edges) // 20
    diff.delete_edges(fresh(edges.from_raw[-gone:]), fresh(edges.to_raw[-gone:]))
    return diff


def read_columns(ctx):
    """from_bytes alone, and followed by to_columns or to_dict, on one large batch. For reference,
    from_bytes followed by marshal.loads of to_dict's result: the interpreter's own reader making
    the same objects, the best a to_dict can hope for."""
    if "vorel" not in ctx.impls:
        return []
    import marshal

    cls = ctx.impls["vorel"].cls
    data = columns_diff(cls, 5 if ctx.quick else 1).to_bytes()
    dicts = marshal.dumps(cls.from_bytes(data).to_dict())
    contenders = [
        Contender("from_bytes", lambda: (data,), cls.from_bytes),
        Contender(
            "from_bytes + to_columns", lambda: (data,), lambda d: cls.from_bytes(d).to_columns()
        ),
        Contender("from_bytes + to_dict", lambda: (data,), lambda d: cls.from_bytes(d).to_dict()),
        Contender(
            "from_bytes + marshal.loads",
            lambda: (data, dicts),
            lambda d, m: (cls.from_bytes(d), marshal.loads(m)),
        ),
    ]
    label = "read %.1f MB back as columns or dicts" % (len(data) / 1e6)
    row = timed_row("read_columns", label, rounds(contenders, ctx.reps), 1, 1e3, "ms")
    alone = row.values["from_bytes"]
    reads = ("to_columns", "to_dict", "marshal.loads")
    row.note = "the reads alone, per from_bytes: " + ", ".join(
        "%s %.2fx" % (read, (row.values["from_bytes + " + read] - alone) / alone) for read in reads
    )
    return [row]


# ---- Id families -------------------------------------------------------------------------------
# Ids built by a simple rule must cost what random ids cost: a family that crowded into few
# buckets of the hash tables would make the cost of a batch grow with the square of its size.

_MASK = 2**64 - 1
_OLD_LOW, _OLD_HIGH = 0x9E3779B97F4A7C15, 0xD6E8FEB86659FD93


def _halves(low, high):
    return struct.pack("<QQ", low & _MASK, high & _MASK)


def _time_ordered(i):
    millis = 0x018F3C2A1B00 + i // 16
    return struct.pack(">QQ", (millis << 16) | 0x7000 | (i % 16), 0x8000000000000000 | i)


ID_FAMILIES = {
    "first half fixed": lambda i: _halves(0x0123456789ABCDEF, i),
    "second half fixed": lambda i: _halves(i, 0x0123456789ABCDEF),
    "first half an old constant": lambda i: _halves(_OLD_LOW, i),
    "second half an old constant": lambda i: _halves(i, _OLD_HIGH),
    "first half an old constant xor 2^32": lambda i: _halves(_OLD_LOW ^ 2**32, i * _OLD_HIGH),
    "old low xor 1, high of equal words xor old high": lambda i: _halves(
        _OLD_LOW ^ 1, (i << 32 | i) ^ _OLD_HIGH
    ),
    "zero first half": lambda i: _halves(0, i),
    "zero second half": lambda i: _halves(i, 0),
    "big-endian counter at the end": lambda i: struct.pack(">QQ", 0, i),
    "big-endian counter at the start": lambda i: struct.pack(">QQ", i, 0),
    "counter in the high bits": lambda i: _halves(i << 40, i << 40),
    "equal halves": lambda i: _halves(i, i),
    "complementary halves": lambda i: _halves(i, ~i),
    "time-ordered": _time_ordered,
}


def id_families(ctx):
    """N add_node calls on a new diff and N add_edge calls from one source, per family, as a
    ratio to random ids timed in the same rounds."""
    if "vorel" not in ctx.impls:
        return []
    cls = ctx.impls["vorel"].cls
    count = ctx.n(80_000)
    rng = random.Random(SEED + 9)
    families = {"random": [bytes(raw) for raw in make_ids(rng, count)]}
    for name, make in ID_FAMILIES.items():
        families[name] = [make(i) for i in range(count)]
        assert len(set(families[name])) == count, name
    update = {"size": 1.0}

    def add_nodes(ids):
        diff = cls()
        for node in ids:
            diff.add_node(node, update)

    def add_edges(ids):
        diff = cls()
        source = ids[0]
        for node in ids:
            diff.add_edge(source, node, 1.0)

    medians = {}
    for operation, function in (("add_node", add_nodes), ("add_edge", add_edges)):
        contenders = [
            Contender(name, lambda ids=ids: (ids,), function) for name, ids in families.items()
        ]
        times, _ = rounds(contenders, ctx.reps)
        medians[operation] = {name: statistics.median(ts) for name, ts in times.items()}
    rows = []
    worst = {}
    for operation, figures in medians.items():
        ratios = {name: figures[name] / figures["random"] for name in ID_FAMILIES}
        name = max(ratios, key=ratios.get)
        worst[operation] = ratios[name]
        per_call = {"random": figures["random"] / count * 1e9}
        per_call.update({family: figures[family] / count * 1e9 for family in ID_FAMILIES})
        label = "%s, %s ids per family" % (operation, k(count))
        rows.append(Row("ids_" + operation, label, "ns/call", per_call, base="random"))
        rows[-1].note = "slowest family: %s" % name
    rows.append(Row("ids_worst", "slowest id family / random ids", "x", worst, base=None))
    return rows


# ---- Agreement: the peer is only a fair yardstick if it produces the same byte form ------------


def check_agreement(impls, decoder):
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
        if step == 1999:
            # Halfway, both start over: the peer builds its reverse index anew on the next
            # delete_node, after edges were added without it.
            for diff in diffs:
                diff.clear()
        if step % 500 == 499:
            first, second = (diff.to_bytes() for diff in diffs)
            if not decoder.same_content(first, second):
                return "vorel and peer disagree after %d operations" % (step + 1)
            counts = [(diff.num_nodes(), diff.num_edges()) for diff in diffs]
            if counts[0] != counts[1]:
                return "vorel and peer counts differ: %s" % counts
    return ""
