"""Reading a diff applies the changes that wait in its buffer, and must never change what later
calls produce: a diff read between calls (num_nodes, num_edges, to_bytes, to_dict, to_columns,
and to_bytes_and_clear in place of clear) and a twin that is never read must encode to the same
bytes after the same calls, clears included."""

import random

import pytest

import regrowth_scripts
from regrowth_scripts import full_table
from support import run_in_child
from vorel_api import PyGraphDiff

READS = ["num_nodes", "num_edges", "to_bytes", "to_dict", "to_columns"]


class ReadNowAndThen:
    """Passes every call on to `diff`, and reads it after about one call in `every`; clears it
    half of the time with to_bytes_and_clear."""

    def __init__(self, diff, rng, every):
        self.diff, self.rng, self.every = diff, rng, every

    def __getattr__(self, name):
        method = getattr(self.diff, name)
        if name == "clear" and self.rng.randrange(2):
            method = self.diff.to_bytes_and_clear

        def call(*arguments):
            result = method(*arguments)
            if self.rng.randrange(self.every) == 0:
                getattr(self.diff, self.rng.choice(READS))()
            return result

        return call


def random_calls(seed, count, pool):
    """Runs of one kind of call over `pool` ids, of lengths around the 64 entries that the buffer
    holds: node upserts with attributes, node deletions, edge upserts and deletions one at a time
    and in bulk, and now and then a clear."""
    rng = random.Random(seed)
    ids = [rng.getrandbits(128).to_bytes(16, "little") for _ in range(pool)]
    kinds = ["add_node", "delete_node", "add_edge", "delete_edge", "add_edges", "delete_edges"]
    calls = []
    while len(calls) < count:
        kind = rng.choices(kinds + ["clear"], [4, 1, 6, 3, 1, 1, 0.05])[0]
        runs = kind in ("add_node", "add_edge", "delete_edge")
        for _ in range(rng.randint(1, 131) if runs else 1):
            step = len(calls)
            if kind == "add_node":
                calls.append((kind, rng.choice(ids), {"label": f"n{step}", "size": step % 9}))
            elif kind == "delete_node":
                calls.append((kind, rng.choice(ids)))
            elif kind == "add_edge":
                calls.append((kind, rng.choice(ids), rng.choice(ids), step / 4))
            elif kind == "delete_edge":
                calls.append((kind, rng.choice(ids), rng.choice(ids)))
            elif kind in ("add_edges", "delete_edges"):
                size = rng.randrange(300)
                columns = [[rng.choice(ids) for _ in range(size)] for _ in range(2)]
                if kind == "add_edges":
                    columns.append([float(step + i) for i in range(size)])
                calls.append((kind, *columns))
            else:
                calls.append((kind,))
    return calls


@pytest.mark.parametrize("pool", [8, 200, 5000])
def test_random_calls(pool):
    rng = random.Random(pool)
    read, unread = PyGraphDiff(), PyGraphDiff()
    reader = ReadNowAndThen(read, rng, 50)
    for method, *arguments in random_calls(pool, 12_000, pool):
        getattr(reader, method)(*arguments)
        getattr(unread, method)(*arguments)
    assert read.to_bytes() == unread.to_bytes()


def check_tables_rebuilt_in_place():
    calls = regrowth_scripts.shrink_and_regrow(1, full_table(150), 8, 10**9).calls
    for bulk in (False, True):
        read, unread = PyGraphDiff(), PyGraphDiff()
        regrowth_scripts.play(ReadNowAndThen(read, random.Random(1), 20), calls, bulk)
        regrowth_scripts.play(unread, calls, bulk)
        assert read.to_bytes() == unread.to_bytes(), "bulk" if bulk else "per call"


# A table whose load limit erasures lowered is rebuilt at its own size on the way back, moving
# every entry; per call and in bulk. A fault there can end the interpreter, so the check runs in
# a child process.
def test_tables_rebuilt_in_place():
    child = run_in_child("""
        import test_reads_change_nothing
        test_reads_change_nothing.check_tables_rebuilt_in_place()
        """)
    ended = f"the child ended with {child.returncode}:\n{child.stderr[-3000:]}"
    assert child.returncode == 0, ended
