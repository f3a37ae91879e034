"""A real graph, from ids to bytes: the WordNet database that Debian's `wordnet-base` installs
under /usr/share/wordnet (run.sh installs it where it can). Its synsets are the nodes (about 118k)
and their relations the edges (about 300k distinct after deduplication), read at run time and
never copied into the repository.

A node's id is the version-5 UUID of its name (`wordnet:<pos>:<offset>`), its label its first
lemma, its size its number of lemmas, its colour that of its part of speech. An edge weighs 1.0
for a relation between synsets and 0.5 for one between single lemmas; a pair related both ways
keeps the weight of the later relation, as add_edge does.

Timed, from the ids to the bytes: the add_node and add_edge loops then to_bytes, for the peer and
for vorel, and vorel's add_nodes from attribute columns and add_edges from numpy arrays then
to_bytes. The figures are per whole batch."""

import os
import uuid

from harness import SEED, Contender, Row, rounds, timed_row
from workloads import fresh, has_numpy, id_array, k

WORDNET = "/usr/share/wordnet"
PARTS = ("noun", "verb", "adj", "adv")
# Debian's package name, for the note of a run that had to skip the group.
PACKAGE = "wordnet-base"
COLOURS = {"n": (66, 133, 244), "v": (219, 68, 55), "a": (244, 180, 0), "r": (15, 157, 88)}


class WordNet:
    """The graph as plain columns: ids (bytearrays), labels, sizes, colours, and edges as
    (source index, target index, weight)."""

    def __init__(self, folder=WORDNET):
        namespace = uuid.UUID(int=SEED)
        index = {}
        self.ids, self.labels, self.sizes, self.reds, self.greens, self.blues = ([] for _ in range(6))
        pointers = []
        for part in PARTS:
            with open(os.path.join(folder, "data." + part), encoding="utf-8") as data:
                for line in data:
                    if line.startswith("  "):
                        continue  # the licence at the top of each file
                    fields = line.split(" ")
                    pos = "a" if fields[2] == "s" else fields[2]
                    name = pos + ":" + fields[0]
                    words = int(fields[3], 16)
                    index[name] = len(self.ids)
                    self.ids.append(bytearray(uuid.uuid5(namespace, "wordnet:" + name).bytes))
                    self.labels.append(fields[4].replace("_", " "))
                    self.sizes.append(float(words))
                    red, green, blue = COLOURS[pos]
                    self.reds.append(red)
                    self.greens.append(green)
                    self.blues.append(blue)
                    at = 4 + 2 * words
                    for _ in range(int(fields[at])):
                        target = ("a" if fields[at + 3] == "s" else fields[at + 3]) + ":"
                        pointers.append((name, target + fields[at + 2], fields[at + 4]))
                        at += 4
        self.sources, self.targets, self.weights = [], [], []
        for source, target, ends in pointers:
            self.sources.append(self.ids[index[source]])
            self.targets.append(self.ids[index[target]])
            self.weights.append(1.0 if ends == "0000" else 0.5)

    def new_labels(self):
        # New str objects every run, as a caller's new data would be: on PyPy a str that has
        # crossed into C before keeps its C-side copy.
        return [(label + ".")[:-1] for label in self.labels]

    def updates(self):
        columns = (self.new_labels(), self.sizes, self.reds, self.greens, self.blues)
        return [
            {"label": label, "size": size, "red": red, "green": green, "blue": blue}
            for label, size, red, green, blue in zip(*columns)
        ]


def skipped(reason):
    note = "skipped: %s" % reason
    return [Row("real_graph", "WordNet synsets and relations, ids to bytes", "ms", {}, note=note,
                missing={"vorel columns": note})]


def real_graph(ctx, decoder):
    if not os.path.exists(os.path.join(WORDNET, "data.noun")):
        return skipped("no WordNet under %s (Debian's %s; run.sh installs it as root)"
                       % (WORDNET, PACKAGE))
    if "vorel" not in ctx.impls or not has_numpy():
        return skipped("needs vorel_api and numpy")
    import numpy

    graph = WordNet()
    if ctx.quick:  # a twentieth of the relations, and the nodes they name
        graph.sources, graph.targets, graph.weights = (
            column[::20] for column in (graph.sources, graph.targets, graph.weights)
        )
    count = len(graph.ids)

    def per_call(impl):
        def run(diff, ids, updates, sources, targets):
            impl.loops["build_nodes"](diff, ids, updates)
            impl.loops["build_edges"](diff, sources, targets, graph.weights)
            return diff.to_bytes()

        def prepare():
            sources, targets = fresh(graph.sources), fresh(graph.targets)
            return impl.cls(), fresh(graph.ids), graph.updates(), sources, targets

        return Contender(impl.name + " per call", prepare, run)

    new = ctx.impls["vorel"].cls

    def columns(diff, ids, labels, sizes, reds, greens, blues, sources, targets, weights):
        diff.add_nodes(ids, label=labels, size=sizes, red=reds, green=greens, blue=blues)
        diff.add_edges(sources, targets, weights)
        return diff.to_bytes()

    def columns_prepare():
        labels = graph.new_labels()
        return (
            new(),
            id_array(graph.ids),
            labels,
            numpy.array(graph.sizes, numpy.float64),
            numpy.array(graph.reds, numpy.uint8),
            numpy.array(graph.greens, numpy.uint8),
            numpy.array(graph.blues, numpy.uint8),
            id_array(graph.sources),
            id_array(graph.targets),
            numpy.array(graph.weights, numpy.float32),
        )

    contenders = [per_call(impl) for impl in ctx.all("peer", "vorel")]
    contenders.append(Contender("vorel columns", columns_prepare, columns))
    # The ratios only mean something if every contender records the same batch.
    batches = [contender.run(*contender.prepare()) for contender in contenders]
    same = all(decoder.same_content(batches[0], other) for other in batches[1:])
    sources = len({bytes(source) for source in graph.sources})
    edges = len(set(zip(map(bytes, graph.sources), map(bytes, graph.targets))))
    del batches
    measured = rounds(contenders, ctx.reps)
    label = "WordNet: %s synsets, %s relations, ids to bytes" % (k(count), k(edges))
    row = timed_row("real_graph", label, measured, 1, 1e3, "ms", base="peer per call")
    row.note = "%s from %s, %s sources; columns: add_nodes from lists and numpy, add_edges " % (
        PACKAGE, WORDNET, k(sources)
    ) + "from numpy (float32 weights)"
    if not same:
        row.note += "; CONTENDERS RECORD DIFFERENT BATCHES"
    return [row]
