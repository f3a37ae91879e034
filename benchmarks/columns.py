"""The column forms of the bulk methods against the per-call loops they replace: add_nodes from
seven attribute columns, a batch built end to end from columns, and Arrow columns against the
same data as numpy buffers.

The data is one graph shared by these rows: 100k nodes with every attribute, ids that are
version-5 UUIDs of names (as services derive them), and 300k power-law edges among them. Every
run gets newly made argument objects (ids, texts, dicts, columns), made before the clock starts."""

import array
import random
import uuid

from harness import SEED, Contender, Row, rounds, timed_row
from workloads import PowerLawEdges, fresh, has_numpy, id_array, k


class Nodes:
    """Nodes with all seven attributes; each method makes new argument objects."""

    def __init__(self, rng, ids):
        count = len(ids)
        self.ids = ids  # bytearrays, like workloads.make_ids
        self.joined = b"".join(ids)
        self.sizes = [rng.uniform(0.5, 40.0) for _ in range(count)]
        self.reds, self.greens, self.blues = (
            [rng.randrange(256) for _ in range(count)] for _ in range(3)
        )
        self.flags = [i % 3 != 0 for i in range(count)]

    def __len__(self):
        return len(self.ids)

    def texts(self):
        # New str objects every time: on PyPy a str that has crossed into C before keeps its
        # C-side copy, which a caller's new data does not have.
        count = len(self.ids)
        labels = ["Node %d" % i for i in range(count)]
        return labels, ["https://graph.example/nodes/%d" % i for i in range(count)]

    def updates(self):
        labels, urls = self.texts()
        sizes, reds, greens, blues = self.sizes, self.reds, self.greens, self.blues
        flags = self.flags
        return [
            {
                "label": labels[i],
                "size": sizes[i],
                "url": urls[i],
                "red": reds[i],
                "green": greens[i],
                "blue": blues[i],
                "show_label": flags[i],
            }
            for i in range(len(labels))
        ]

    def _columns(self, size, channel, flag):
        labels, urls = self.texts()
        return {
            "label": labels,
            "url": urls,
            "size": size(self.sizes),
            "red": channel(self.reds),
            "green": channel(self.greens),
            "blue": channel(self.blues),
            "show_label": flag(self.flags),
        }

    def lists(self):
        return fresh(self.ids), self._columns(list, list, list)

    def stdlib_buffers(self):
        """Ids as one `bytes`, numbers as array.array; texts stay lists."""
        columns = self._columns(
            lambda xs: array.array("d", xs),
            lambda xs: array.array("B", xs),
            lambda xs: array.array("b", xs),
        )
        return bytes(self.joined), columns

    def numpy(self):
        """Ids as a uint8 (n, 16) array, numbers as numpy arrays; texts stay lists."""
        import numpy

        columns = self._columns(
            lambda xs: numpy.array(xs, numpy.float64),
            lambda xs: numpy.array(xs, numpy.uint8),
            lambda xs: numpy.array(xs, numpy.bool_),
        )
        return id_array(self.ids), columns

    def arrow(self):
        import pyarrow as pa

        labels, urls = self.texts()
        return pa.array(fresh(self.ids), pa.binary(16)), {
            "label": pa.array(labels, pa.string()),
            "url": pa.array(urls, pa.string()),
            "size": pa.array(self.sizes, pa.float64()),
            "red": pa.array(self.reds, pa.uint8()),
            "green": pa.array(self.greens, pa.uint8()),
            "blue": pa.array(self.blues, pa.uint8()),
            "show_label": pa.array(self.flags, pa.bool_()),
        }


def uuid5_ids(count):
    namespace = uuid.UUID(int=SEED)
    return [bytearray(uuid.uuid5(namespace, "node-%d" % i).bytes) for i in range(count)]


def graph(ctx):
    """The nodes and the power-law edges among them, made once per run of the benchmarks."""
    if "columns_graph" not in ctx._cache:
        rng = random.Random(SEED + 10)
        ids = uuid5_ids(ctx.n(100_000))
        # Every node gets at least one out-edge on top of its share, which adds about one edge
        # per node at this density: asking for 200k gives ~300k.
        edges = PowerLawEdges(rng, len(ids), ctx.n(200_000), nodes=ids)
        ctx._cache["columns_graph"] = (Nodes(rng, ids), edges)
    return ctx._cache["columns_graph"]


def add_node_columns(diff, ids, columns):
    diff.add_nodes(ids, **columns)


def node_columns(ctx):
    """add_nodes from columns against the peer's and the module's add_node loops; then a batch
    built end to end from columns against the peer's per-call loops."""
    if "vorel" not in ctx.impls:
        return []
    nodes, edges = graph(ctx)
    new = ctx.impls["vorel"].cls
    forms = [("lists", nodes.lists), ("bytes + array", nodes.stdlib_buffers)]
    if has_numpy():
        forms.append(("numpy", nodes.numpy))
    # The row is only worth its ratios if every form records what the loop records.
    expected = new()
    ctx.impls["vorel"].loops["add_node"](expected, fresh(nodes.ids), nodes.updates())
    for name, make in forms:
        diff = new()
        add_node_columns(diff, *make())
        assert diff.to_bytes() == expected.to_bytes(), name
    del expected, diff

    def loop(impl):
        prepare = lambda: (impl.cls(), fresh(nodes.ids), nodes.updates())
        return Contender(impl.name + " add_node loop", prepare, impl.loops["add_node"])

    contenders = [loop(impl) for impl in ctx.all("peer", "vorel")]
    for name, make in forms:
        contenders.append(Contender(name, lambda make=make: (new(),) + make(), add_node_columns))
    measured = rounds(contenders, ctx.reps)
    label = "add_nodes, %s new ids, 7 attribute columns" % k(len(nodes))
    rows = [timed_row("columns_add_nodes", label, measured, len(nodes), unit="ns/node")]
    rows[-1].note = "texts as lists of str in every form; buffers: the ids and the numbers"
    return rows + end_to_end_columns(ctx, nodes, edges)


def end_to_end_columns(ctx, nodes, edges):
    if not has_numpy():
        return []
    import numpy

    new = ctx.impls["vorel"].cls

    def per_call(impl):
        def run(diff, ids, updates, froms, tos, weights):
            impl.loops["build_nodes"](diff, ids, updates)
            impl.loops["build_edges"](diff, froms, tos, weights)
            diff.to_bytes()

        def prepare():
            froms, tos = fresh(edges.from_raw), fresh(edges.to_raw)
            return impl.cls(), fresh(nodes.ids), nodes.updates(), froms, tos, list(edges.weights)

        return Contender(impl.name + " per call", prepare, run)

    def run(diff, ids, columns, froms, tos, weights):
        diff.add_nodes(ids, **columns)
        diff.add_edges(froms, tos, weights)
        diff.to_bytes()

    def prepare():
        froms, tos = id_array(edges.from_raw), id_array(edges.to_raw)
        weights = numpy.array(edges.weights, numpy.float32)
        return (new(),) + nodes.numpy() + (froms, tos, weights)

    contenders = [per_call(impl) for impl in ctx.all("peer", "vorel")]
    contenders.append(Contender("columns", prepare, run))
    measured = rounds(contenders, ctx.reps)
    label = "build+encode from columns: %s nodes, %s edges" % (k(len(nodes)), k(len(edges)))
    row = timed_row("end_to_end_columns", label, measured, 1, 1e3, "ms")
    row.note = "columns: add_nodes and add_edges from numpy (float32 weights), texts as lists"
    return [row]


def arrow(ctx):
    """The same add_edges and add_nodes calls from pyarrow arrays and from numpy buffers."""
    keys = ("arrow_add_edges", "arrow_add_nodes")
    try:
        import numpy
        import pyarrow as pa
    except ImportError as error:
        note = "skipped: %s (pyarrow has no PyPy wheel)" % error
        missing = {"arrow": "skipped: no pyarrow"}
        return [
            Row(key, key.split("_", 1)[1] + ": Arrow / numpy", "ns/item", {}, None, note=note,
                missing=missing)
            for key in keys
        ]
    if "vorel" not in ctx.impls:
        return []
    nodes, edges = graph(ctx)
    new = ctx.impls["vorel"].cls

    def edges_numpy():
        weights = numpy.array(edges.weights, numpy.float32)
        return new(), id_array(edges.from_raw), id_array(edges.to_raw), weights

    def edges_arrow():
        froms = pa.array(fresh(edges.from_raw), pa.binary(16))
        tos = pa.array(fresh(edges.to_raw), pa.binary(16))
        return new(), froms, tos, pa.array(edges.weights, pa.float32())

    def add_edges(diff, *columns):
        diff.add_edges(*columns)

    cases = [
        (
            "add_edges, %s power-law: Arrow / numpy" % k(len(edges)),
            (edges_numpy, edges_arrow, add_edges, len(edges)),
            "",
        ),
        (
            "add_nodes, %s ids, 7 columns: Arrow / numpy" % k(len(nodes)),
            (lambda: (new(),) + nodes.numpy(), lambda: (new(),) + nodes.arrow(),
             add_node_columns, len(nodes)),
            "texts: Arrow string arrays, and lists of str beside numpy",
        ),
    ]
    rows = []
    for key, (label, (from_numpy, from_arrow, call, items), note) in zip(keys, cases):
        expected = from_numpy()
        call(*expected)
        # A module that does not read Arrow columns yet refuses them with TypeError: the row
        # says so instead of failing the whole run.
        got = from_arrow()
        try:
            call(*got)
            missing = {}
        except TypeError as error:
            missing = {"arrow": "not supported yet"}
            note = "arrow not supported yet: %s" % error
        if not missing and expected[0].to_bytes() != got[0].to_bytes():
            raise AssertionError("%s: Arrow and numpy columns record different bytes" % key)
        del expected, got
        contenders = [Contender("numpy", from_numpy, call)]
        if not missing:
            contenders.append(Contender("arrow", from_arrow, call))
        measured = rounds(contenders, ctx.reps)
        rows.append(timed_row(key, label, measured, items, unit="ns/item"))
        rows[-1].missing = missing
        rows[-1].note = note
    return rows
