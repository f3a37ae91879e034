"""The shipped type stubs agree with the built module, and typed code using them checks: the
typed examples here, the Python blocks of the README and every example."""

import ast
import importlib
import platform
import re
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]

needs_mypy = pytest.mark.skipif(
    platform.python_implementation() != "CPython",
    reason="mypy's stub test compares text signatures, which PyPy does not expose; "
    "mypy is installed for CPython only",
)


strict_checking = pytest.mark.skipif(
    platform.python_implementation() != "CPython", reason="mypy is installed for CPython only"
)


def run(tmp_path, *args):
    # Run outside the checkout so that only the installed stub package can answer for vorel_api.
    return subprocess.run(
        [sys.executable, *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )


@needs_mypy
def test_stubs_match_the_runtime_module(tmp_path):
    allowlist = HERE / "stubtest_allowlist.txt"
    result = run(tmp_path, "-m", "mypy.stubtest", "vorel_api", "--allowlist", str(allowlist))
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
def test_typed_example_passes_strict_checking(tmp_path):
    # The example imports vorel_api, so this also fails if mypy cannot find the installed stubs.
    result = run(tmp_path, "-m", "mypy", "--strict", str(HERE / "typed_example.py"))
    assert result.returncode == 0, result.stdout + result.stderr



def test_typed_example_runs(tmp_path):
    # The keyword forms the stubs allow (id=, to=, weight=) are accepted at run time too.
    result = run(tmp_path, str(HERE / "typed_example.py"))
    assert (result.returncode, result.stdout) == (0, "(2, 1)\n"), result.stderr


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory):
    # One cache for the checks below, so that numpy's and polars's stubs are read once.
    return str(tmp_path_factory.mktemp("mypy-cache"))


def check_strictly(tmp_path, mypy_cache, *paths):
    result = run(tmp_path, "-m", "mypy", "--strict", "--cache-dir", mypy_cache, *map(str, paths))
    assert result.returncode == 0, result.stdout + result.stderr


def skip_unless_installed(*names):
    missing = []
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        pytest.skip(f"mypy needs {', '.join(missing)} installed to check this code")


@strict_checking
def test_typed_columns_pass_strict_checking(tmp_path, mypy_cache):
    skip_unless_installed("numpy", "polars")
    check_strictly(tmp_path, mypy_cache, HERE / "typed_columns.py")


# What the README's shorter blocks take from the prose around them, by name: a block gets the
# lines for the names that it reads and does not bind itself.
README_CONTEXT = {
    "diff": "diff = PyGraphDiff()",
    "a": "a = bytes(16)",
    "payload": "payload = bytes(32)",
    "send": "def send(payload: bytes) -> None: ...",
    "sources": "sources: list[bytes] = []",
    "targets": "targets: list[bytes] = []",
    "weights": "weights: list[float] = []",
}


def with_context(block):
    tree = ast.parse(block)
    read, bound = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            (read if isinstance(node.ctx, ast.Load) else bound).add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
    lines = block.splitlines()
    future = [line for line in lines if line.startswith("from __future__")]
    context = ["from vorel_api import PyGraphDiff"]
    context += [line for name, line in README_CONTEXT.items() if name in read - bound]
    rest = [line for line in lines if line not in future]
    return "\n".join(future + context + rest) + "\n"


@strict_checking
def test_readme_blocks_pass_strict_checking(tmp_path, mypy_cache):
    skip_unless_installed("numpy", "polars")
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", readme, re.DOTALL)
    assert len(blocks) >= 5
    paths = []
    for number, block in enumerate(blocks):
        paths.append(tmp_path / f"readme_block_{number}.py")
        paths[-1].write_text(with_context(block), encoding="utf-8")
    check_strictly(tmp_path, mypy_cache, *paths)


def example_needs(path):
    found = re.search(r"^Needs: (.+)$", ast.get_docstring(ast.parse(path.read_text())) or "", re.M)
    if not found or found.group(1).startswith("nothing"):
        return []
    return [name.strip() for name in found.group(1).split(",")]


@strict_checking
@pytest.mark.parametrize(
    "example",
    sorted(str(path.relative_to(ROOT / "examples")) for path in (ROOT / "examples").rglob("*.py")),
)
def test_example_passes_strict_checking(tmp_path, mypy_cache, example):
    path = ROOT / "examples" / example
    skip_unless_installed(*example_needs(path))
    check_strictly(tmp_path, mypy_cache, path)
