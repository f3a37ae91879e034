"""The shipped type stubs agree with the built module, and typed code using them checks."""

import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vorel_api

HERE = Path(__file__).resolve().parent
STUBS = HERE.parents[1] / "stubs" / "vorel_api-stubs" / "__init__.pyi"

needs_mypy = pytest.mark.skipif(
    platform.python_implementation() != "CPython",
    reason="mypy's stub test compares text signatures, which PyPy does not expose; "
    "mypy is installed for CPython only",
)


def run(tmp_path, *args):
    # Run outside the checkout so that only the installed stub package can answer for vorel_api.
    # A module built in place (scripts/quick-test.sh) has no stub package beside it: then the
    # checkout's stubs stand in, as a plain stub file on mypy's search path.
    env = dict(os.environ)
    if not (Path(vorel_api.__file__).parent / "vorel_api-stubs").is_dir():
        stub_path = tmp_path / "stub-path"
        stub_path.mkdir()
        shutil.copyfile(STUBS, stub_path / "vorel_api.pyi")
        env["MYPYPATH"] = str(stub_path)
    return subprocess.run(
        [sys.executable, *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=env,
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
