"""Scripts of edge calls that make the hash tables of a diff shrink and then grow again.

Erasures leave a table's bucket count as it is but can lower the load at which it next rebuilds
its arrays, so that a later insertion rebuilds them at the same size and every entry moves; a
pointer into the table kept across that insertion then writes to freed memory. Reads apply every
pending change, so only scripts with few of them leave room for such a fault: these read rarely.
They come in the shapes in which changes were lost, and as generated rounds of erasures and
regrowth (tests/cpp/regrowth_scripts.hpp has the same for the core).

A script is a list of calls: ("add_edges", [(source, target, weight), ...]),
("delete_edges", [(source, target), ...]), ("add_node", id) with an empty update,
("delete_node", id) and ("read",). A run of edges is made either of one call per entry or of one
bulk call. Scripts are written from a seed, never in the order of a set (which changes from one
process to the next), so that a seed writes the same script every time.
"""

import random
from array import array

from model import Model
from support import float32_bits

# The diff's tables hold a power of two of groups of 15 entries, less one, and grow past 7/8 of
# that (from four groups on; smaller ones fill up): the sizes at which a table is full.
FULL_TABLES = [(15 * 2**k - 1) * 7 // 8 for k in range(2, 18)]


def full_table(at_least):
    """The size of the smallest full table that holds `at_least` entries."""
    return next(size for size in FULL_TABLES if size >= at_least)


class ScriptWriter:
    """Writes a script and keeps the model of what it has done so far, so that the script can
    pick edges that exist. Consecutive entries of one kind join the same run until split()."""

    def __init__(self, seed):
        self.random = random.Random(seed)
        self.model = Model()
        self.calls = []
        self._weights = 0
        self._split = False

    def fresh_id(self):
        return self.random.getrandbits(128).to_bytes(16, "little")

    def fresh_ids(self, count):
        return [self.fresh_id() for _ in range(count)]

    def add_edge(self, source, target):
        self._weights += 1  # a weight of its own for every upsert, so that a lost update shows
        self.model.add_edge(source, target, float32_bits(self._weights))
        self._run("add_edges").append((source, target, float(self._weights)))

    def delete_edge(self, source, target):
        self.model.delete_edge(source, target)
        self._run("delete_edges").append((source, target))

    def add_node(self, node):
        self.model.add_node(node, {})
        self.calls.append(("add_node", node))

    def delete_node(self, node):
        self.model.delete_node(node)
        self.calls.append(("delete_node", node))

    def read(self):
        self.calls.append(("read",))

    def split(self):
        self._split = True

    def _run(self, kind):
        if self._split or not self.calls or self.calls[-1][0] != kind:
            self.calls.append((kind, []))
            self._split = False
        return self.calls[-1][1]


# ---- The shapes in which changes were lost ----


def new_weight_after_a_source_leaves(seed):
    """51 sources fill the table; one leaves; a new one comes in the same batch as a new weight
    for source 4's edge."""
    out = ScriptWriter(seed)
    target = out.fresh_id()
    sources = out.fresh_ids(51)
    for source in sources:
        out.add_edge(source, target)
    out.delete_edge(sources[0], target)
    out.add_edge(out.fresh_id(), target)
    out.add_edge(sources[4], target)
    return out


def deletion_after_a_deletion_is_cancelled(seed):
    """The same with deletions: source 0's only deletion is cancelled, and source 44's second
    deletion comes in the same batch as a new deletion source."""
    out = ScriptWriter(seed)
    target, other = out.fresh_ids(2)
    sources = out.fresh_ids(51)
    for source in sources:
        out.delete_edge(source, target)
    out.add_edge(sources[0], target)
    out.delete_edge(out.fresh_id(), target)
    out.delete_edge(sources[44], other)
    return out


def runs_after_many_sources_leave(seed, count, deletions):
    """One edge upsert (or deletion) from each of `count` sources; 40% of them leave; then `count`
    runs of 16, each one entry from a new source and 15 from sources still there."""
    out = ScriptWriter(seed)
    entry = out.delete_edge if deletions else out.add_edge
    leave = out.add_edge if deletions else out.delete_edge  # an upsert cancels the deletion
    targets = out.fresh_ids(8)
    sources = out.fresh_ids(count)
    for source in sources:
        entry(source, targets[0])
    out.split()
    out.random.shuffle(sources)
    leaving = count * 2 // 5
    for source in sources[:leaving]:
        leave(source, targets[0])
    del sources[:leaving]
    out.split()
    for _ in range(count):
        sources.append(out.fresh_id())
        entry(sources[-1], out.random.choice(targets))
        for _ in range(15):
            entry(out.random.choice(sources), out.random.choice(targets))
        out.split()
    return out


def node_deleted_after_its_edge(seed):
    """A node deletion builds the index of incoming edges (and the node is upserted again, so that
    no endpoint is marked for deletion); source 4's edge to a new target comes in the batch of the
    first shape, source 4's other edge goes, and the new target is deleted."""
    out = ScriptWriter(seed)
    revived = out.fresh_id()
    out.delete_node(revived)
    out.add_node(revived)
    target, late_target = out.fresh_ids(2)
    sources = out.fresh_ids(51)
    for source in sources:
        out.add_edge(source, target)
    out.delete_edge(sources[0], target)
    out.add_edge(out.fresh_id(), target)
    out.add_edge(sources[4], late_target)
    out.delete_edge(sources[4], target)
    out.delete_node(late_target)
    return out


# ---- Generated rounds ----


def shrink_and_regrow(seed, sources, rounds, read_every):
    """Growth to `sources` sources with upserts, best one of FULL_TABLES, then rounds of an
    erase-heavy phase and regrowth. Erasures can lower the load limit of the full table. A table
    rebuilt at n entries is made ready for n + n // 61 + 1, so regrowth stops where that still
    fits the full size: the table is rebuilt at its own size whenever its limit has come down that
    far, and never grows.

    Erase-heavy: every target of a third to two thirds of the sources is deleted, so that they
    leave the upserts, and two hubs are deleted, whose incoming edges become deletions; a few
    edges to a deleted hub are refused. Regrowth: the hubs come back (with no node marked for
    deletion, bulk upserts take a path of their own), then runs of 16 entries of one kind, half
    of them from new sources, some cancelling every deletion of a source. Runs have random
    lengths, a few a whole phase long; a read comes before about one run in `read_every`."""
    out = ScriptWriter(seed)
    rng = out.random
    upserts = out.model.edges
    known = []  # every source so far, some of them gone from the tables
    hubs = out.fresh_ids(3)
    common = out.fresh_ids(32)
    dead = []

    def target():
        kind = rng.randrange(8)
        if kind < 3:
            return rng.choice(hubs)
        return out.fresh_id() if kind < 4 else rng.choice(common)

    def source(new):
        if new or not known:
            known.append(out.fresh_id())
        return known[-1] if new else rng.choice(known)

    def end_run():
        out.split()
        if rng.randrange(read_every) == 0:
            out.read()

    def mean_run():
        return 2**40 if rng.randrange(6) == 0 else 48

    run = mean_run()
    while len(upserts) < sources:
        out.add_edge(source(rng.randrange(3) != 0), target())
        if rng.randrange(run) == 0:
            end_run()
    out.split()

    refill = sources - sources // 61 - 2
    for _ in range(rounds):
        leaving = list(upserts)
        rng.shuffle(leaving)
        del leaving[len(leaving) // 3 + rng.randrange(len(leaving) // 3 + 1) :]
        run = mean_run()
        for i, leaver in enumerate(leaving):
            if i in (len(leaving) // 3, 2 * len(leaving) // 3):
                hub = rng.randrange(len(hubs))
                out.delete_node(hubs[hub])
                dead.append(hubs[hub])
                hubs[hub] = out.fresh_id()
            for to in list(upserts.get(leaver, ())):
                out.delete_edge(leaver, to)
                if rng.randrange(run) == 0:
                    end_run()
            if dead and rng.randrange(8) == 0:
                out.add_edge(leaver, dead[-1])  # refused
        out.split()

        for hub in dead:
            out.add_node(hub)
        dead.clear()
        while len(upserts) < refill:
            deletions = rng.randrange(3) == 0
            for _ in range(16):
                # Once the table is refilled, the run goes on with sources that it holds, which
                # the entry that rebuilt it may have moved.
                full = len(upserts) >= refill
                origin = source(not full and rng.randrange(2) == 0)
                if full and origin not in upserts:
                    origin = next(iter(upserts))
                deleted = out.model.deleted_edges.get(origin)
                if deletions:
                    out.delete_edge(origin, target())
                elif not deleted or rng.randrange(2) == 0:
                    out.add_edge(origin, target())
                else:  # cancels every deletion of the source, which leaves the deletions
                    for to in sorted(deleted):  # a set's order changes with the process
                        out.add_edge(origin, to)
            end_run()
    return out


# ---- Playing a script ----


def play(diff, calls, bulk):
    """Makes the calls on `diff`: each run of edges as one bulk call, or as a call per entry."""
    for kind, *arguments in calls:
        if kind == "add_edges" and bulk:
            sources, targets, weights = zip(*arguments[0])
            diff.add_edges(b"".join(sources), b"".join(targets), array("f", weights))
        elif kind == "add_edges":
            for source, target, weight in arguments[0]:
                diff.add_edge(source, target, weight)
        elif kind == "delete_edges" and bulk:
            sources, targets = zip(*arguments[0])
            diff.delete_edges(b"".join(sources), b"".join(targets))
        elif kind == "delete_edges":
            for source, target in arguments[0]:
                diff.delete_edge(source, target)
        elif kind == "add_node":
            diff.add_node(arguments[0], {})
        elif kind == "delete_node":
            diff.delete_node(arguments[0])
        else:
            diff.to_bytes()


def play_reading_after_each(diff, calls):
    """Makes the calls on `diff` one entry at a time, each followed by a read, which applies it
    to the tables at once."""
    for kind, *arguments in calls:
        if kind in ("add_edges", "delete_edges"):
            singles = [(kind, [entry]) for entry in arguments[0]]
        else:
            singles = [(kind, *arguments)]
        for single in singles:
            play(diff, [single], bulk=False)
            diff.num_edges()
