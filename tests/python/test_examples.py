"""The examples run as a user would run them, with the interpreter under test."""

import ast
import importlib
import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def needs_of(script):
    """The modules that an example names on the "Needs:" line of its docstring ("Needs: nothing
    beyond ..." names none), or None when it has no such line."""
    text = (EXAMPLES / script).read_text(encoding="utf-8")
    found = re.search(r"^Needs: (.+)$", ast.get_docstring(ast.parse(text)) or "", re.MULTILINE)
    if not found:
        return None
    if found.group(1).startswith("nothing"):
        return []
    return [name.strip() for name in found.group(1).split(",")]


def imported(name):
    """The module `name`, or None when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def skip_unless_installed(script):
    missing = [name for name in needs_of(script) or () if imported(name) is None]
    if missing:
        pytest.skip(f"examples/{script} needs {', '.join(missing)}, which is not installed")


def run_example(tmp_path, script, *args):
    skip_unless_installed(script)
    # Run from an unrelated folder so that nothing but the installed module can be imported.
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        cwd=tmp_path,
        capture_output=True,
        env=dict(os.environ, PYTHONIOENCODING="utf-8"),
    )
    assert result.returncode == 0, result.stderr.decode("utf-8", "replace")
    return result.stdout.decode("utf-8").splitlines()


def test_quickstart(tmp_path):
    # 349 = 32 bytes of section counts + Alice's upsert (32 + 55 bytes of JSON) + Bob's
    # (32 + 26) + Carol's deletion (24) + edge groups Alice->{Bob} (32 + 28) and Bob->{} (32),
    # and the deletion Bob->{Carol} (32 + 24).
    assert run_example(tmp_path, "quickstart.py") == [
        "nodes touched: 3",
        "edge sources: 3",
        "encoded: 349 bytes",
        "read back: True True",
    ]


def test_readme_quickstart_is_the_example():
    # The README shows the quickstart and says it is examples/quickstart.py: keep them one text.
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Quickstart\n", 1)[1]
    shown = section.split("```python\n", 1)[1].split("```", 1)[0]
    assert shown == (EXAMPLES / "quickstart.py").read_text(encoding="utf-8")


def test_snapshot_diff_on_the_shipped_snapshots(tmp_path):
    lines = run_example(tmp_path, "snapshot_diff.py")
    output = "\n".join(lines)
    assert lines[-1] == "applying the batch to the first snapshot gives the second: yes"
    # The counts that the object reports agree with what the decoded batch holds.
    counts = re.search(r"num_nodes\(\)=(\d+), num_edges\(\)=(\d+)", output)
    num_nodes, num_edges = map(int, counts.groups())
    upserts = int(re.search(r"node upserts: +(\d+)", output).group(1))
    deletions = int(re.search(r"node deletions: +(\d+)", output).group(1))
    sources = sum(map(int, re.findall(r"edges? from (\d+) sources?", output)))
    assert (num_nodes, num_edges) == (upserts + deletions, sources)
    assert upserts and deletions and sources


def test_snapshot_diff_of_a_small_graph(tmp_path):
    a, b, c, d = (f"00000000-0000-0000-0000-00000000000{n}" for n in range(1, 5))
    before = tmp_path / "before.txt"
    before.write_text(
        f"node {a} 1.0 #ff0000 shown Alpha\n"
        f"node {b} 2.0 #00ff00 shown Beta\n"
        f"node {c} 3.0 #0000ff hidden Gamma\n"
        f"{a} {b} 0.5\n{b} {c} 1.5\n{c} {a} 2.5\n{b} {a} 1.0\n",
        encoding="utf-8",
    )
    after = tmp_path / "after.txt"
    after.write_text(
        f"# C is gone with its edges, B grew, D is new\n"
        f"node {a} 1.0 #ff0000 shown Alpha\n"
        f"node {b} 2.5 #00ff00 shown Beta\n"
        f"node {d} 1.0 #000000 shown Delta Ω\n"
        f"{a} {b} 0.75\n{b} {d} 1.0\n",
        encoding="utf-8",
    )
    # Expected size: 32 (counts) + 32 + 12 ({"size":2.5}) + 32 + 75 (Delta's JSON, Ω is 2 bytes)
    # + 24 (C deleted) + 2 * (32 + 28) (A->B, B->D) + 32 + 24 (B->A deleted).
    assert run_example(tmp_path, "snapshot_diff.py", before, after) == [
        "before: 3 nodes, 4 edges",
        "after:  3 nodes, 2 edges",
        "batch:  383 bytes, num_nodes()=3, num_edges()=3",
        "  node upserts:   2 (1 new, 1 changed)",
        "  node deletions: 1",
        "  edge upserts:   2 edges from 2 sources",
        "  edge deletions: 1 edge from 1 source",
        f"  first upsert:   {b} {{'size': 2.5}}",
        "reading the bytes back gives the recorded batch: yes",
        "applying the batch to the first snapshot gives the second: yes",
    ]


def test_shipped_snapshots_come_from_the_generator(tmp_path):
    run_example(tmp_path, "data/make_snapshots.py", tmp_path)
    for name in ("snapshot_before.txt", "snapshot_after.txt"):
        assert (tmp_path / name).read_bytes() == (EXAMPLES / "data" / name).read_bytes(), name


def test_edge_list_from_numpy(tmp_path):
    lines = run_example(tmp_path, "edge_list.py")
    refused = lines[0].split()[2]
    assert lines == [
        f"refused edges: {refused} of 5000",
        f"touching a deleted node: {refused}",
        "nodes touched: 20",
        "encoded bytes: True",
    ]
    assert int(refused) > 0


def test_apply_prints_the_worked_example(tmp_path):
    # The graph that docs/format.md's worked example ends with.
    assert run_example(tmp_path, "apply.py")[7:] == [
        "after:",
        "  a {'label': 'A', 'size': 2.5}",
        "  b {'label': 'B'}",
        "  d {'label': 'D'}",
        "  a -> b 0.5",
        "  d -> a 1.5",
    ]


def is_standard(name):
    if name in getattr(sys, "stdlib_module_names", ()):
        return True
    module = imported(name)  # Python 3.9 has no list of the standard modules
    if module is None or getattr(module, "__file__", None) is None:
        return module is not None  # built into the interpreter, or not installed at all
    standard = Path(sysconfig.get_paths()["stdlib"]).resolve()
    path = Path(module.__file__).resolve()
    return standard in path.parents and "site-packages" not in path.parts


def imported_at_run_time(path):
    """The top-level modules that a script imports outside `if TYPE_CHECKING:`."""
    names = set()
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
    return names


@pytest.mark.parametrize(
    "script", sorted(str(p.relative_to(EXAMPLES)) for p in EXAMPLES.rglob("*.py"))
)
def test_examples_declare_what_they_need(script):
    path = EXAMPLES / script
    needed = {
        name
        for name in imported_at_run_time(path)
        if name != "vorel_api" and not (path.parent / f"{name}.py").exists() and not is_standard(name)
    }
    declared = needs_of(script)
    assert declared is not None, f"examples/{script} has no Needs: line"
    assert needed == set(declared)
