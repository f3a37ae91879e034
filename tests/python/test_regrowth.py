"""Tables that shrink and grow again between rare reads, from Python: a diff fed per call or in
bulk must end with the model's contents, and in the generated rows with the bytes (so the table
order) of a twin read after every call. The scripts are in regrowth_scripts.py.

Each row plays its scripts in a child process, both ways: a write to freed memory can end the
interpreter, and should fail its row rather than the whole run."""

import functools
import marshal
import tempfile
from pathlib import Path

import pytest

import regrowth_scripts
from model import decoded_contents
from regrowth_scripts import full_table
from support import run_in_child

# Prints the bytes that each script leaves per call, then in bulk, then with `twin` those of a
# twin read after every call, which applies each change at once: a line a script.
CHILD = """
import marshal
import regrowth_scripts
from vorel_api import PyGraphDiff

with open({path!r}, "rb") as file:
    scripts = marshal.load(file)
for play in ("per call", "bulk", "twin")[: 3 if {twin} else 2]:
    for calls in scripts:
        diff = PyGraphDiff()
        if play == "twin":
            regrowth_scripts.play_reading_after_each(diff, calls)
        else:
            regrowth_scripts.play(diff, calls, bulk=play == "bulk")
        print(diff.to_bytes().hex(), flush=True)
"""

CALLS = [pytest.param(False, id="per-call"), pytest.param(True, id="bulk")]


@functools.lru_cache(maxsize=2)  # serves a row's per-call test and its bulk test
def played(script, arguments, seeds, twin):
    """The scripts of the first `seeds` seeds, and the child process that played them."""
    writers = [getattr(regrowth_scripts, script)(seed, *arguments) for seed in range(seeds)]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "scripts"
        path.write_bytes(marshal.dumps([writer.calls for writer in writers]))
        return writers, run_in_child(CHILD.format(path=str(path), twin=twin))


def check(script, arguments, seeds, bulk, twin=False):
    writers, child = played(script, arguments, seeds, twin)
    lines = [bytes.fromhex(line) for line in child.stdout.splitlines()]
    mine = lines[seeds:] if bulk else lines
    for seed, (writer, got) in enumerate(zip(writers, mine[:seeds])):
        assert decoded_contents(got) == writer.model.contents(), f"seed {seed}"
        if twin and len(lines) > 2 * seeds + seed:
            assert got == lines[2 * seeds + seed], f"seed {seed}: the same contents, another order"
    ended = f"the child ended with {child.returncode}:\n{child.stderr[-3000:]}"
    assert child.returncode == 0, ended


# A shape loses a change only when an erasure lowered the table's load limit, which one set of
# ids in ten to thirty does in the smallest shapes: each row runs many.
@pytest.mark.parametrize("bulk", CALLS)
@pytest.mark.parametrize("script, arguments, seeds", [
    pytest.param("new_weight_after_a_source_leaves", (), 128,
                 id="new-weight-after-a-source-leaves"),
    pytest.param("deletion_after_a_deletion_is_cancelled", (), 128,
                 id="deletion-after-a-deletion-is-cancelled"),
    pytest.param("runs_after_many_sources_leave", (100, False), 8,
                 id="upserts-after-40-percent-of-100-sources-leave"),
    pytest.param("runs_after_many_sources_leave", (100, True), 8,
                 id="deletions-after-40-percent-of-100-sources-leave"),
    pytest.param("runs_after_many_sources_leave", (3000, False), 1,
                 id="upserts-after-40-percent-of-3000-sources-leave"),
    pytest.param("runs_after_many_sources_leave", (3000, True), 1,
                 id="deletions-after-40-percent-of-3000-sources-leave"),
    pytest.param("node_deleted_after_its_edge", (), 128, id="node-deleted-after-its-edge"),
])  # fmt: skip
def test_shapes_in_which_changes_were_lost(script, arguments, seeds, bulk):
    check(script, arguments, seeds, bulk)


@pytest.mark.parametrize("bulk", CALLS)
@pytest.mark.parametrize("sources, rounds, read_every", [
    pytest.param(full_table(30), 60, 10, id="tens"),
    pytest.param(full_table(150), 12, 20, id="hundreds"),
    pytest.param(full_table(3000), 2, 60, id="thousands"),
    # How the tables regrow is the core's own: a second interpreter adds nothing at this size.
    pytest.param(full_table(100_000), 2, 4000, id="hundred-thousand",
                 marks=[pytest.mark.slow, pytest.mark.once]),
])  # fmt: skip
def test_shrink_and_regrow(sources, rounds, read_every, bulk):
    check("shrink_and_regrow", (sources, rounds, read_every), 1, bulk, twin=True)
