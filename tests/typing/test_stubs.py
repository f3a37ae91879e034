"""The shipped type stubs agree with the built module, and typed code using them checks."""

import platform
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

needs_mypy = pytest.mark.skipif(
    platform.python_implementation() != "CPython",
    reason="mypy's stub test compares text signatures, which PyPy does not expose; "
    "mypy is installed for CPython only",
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
