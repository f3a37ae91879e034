"""The source distribution builds a working wheel in a fresh virtual environment.

This is the path a user takes with `pip install vorel_api-<version>.tar.gz`: pip fetches the
build requirements into an isolated environment, compiles the module and installs the wheel.
It needs the package index and takes about a minute, hence the `slow` mark. What the source
distribution holds and how it builds does not depend on the interpreter, hence `once`.
"""

import email.parser
import importlib.machinery
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(r'^version = "(.+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)

pytestmark = [pytest.mark.slow, pytest.mark.once]


def run(*command, cwd=None):
    # Nothing on the path but the fresh environment: a module built elsewhere must not be found.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    result = subprocess.run(
        [str(part) for part in command], cwd=cwd, capture_output=True, text=True, env=env
    )
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", out, ROOT)
    (path,) = out.glob("*.tar.gz")
    return path


@pytest.fixture(scope="module")
def installed(tmp_path_factory, sdist):
    """A new virtual environment of this interpreter, with a wheel built from the sdist in it.

    Returns the environment's python and the wheel."""
    base = tmp_path_factory.mktemp("fresh")
    run(sys.executable, "-m", "venv", base / "venv")
    python = base / "venv" / "bin" / "python"
    # No pip cache: pip would file the built wheel under the sdist's path and could hand it
    # out again to a later run whose sources differ.
    pip = (python, "-m", "pip", "--disable-pip-version-check", "--no-cache-dir")
    run(*pip, "wheel", "--no-deps", "--wheel-dir", base / "wheels", sdist)
    (wheel,) = (base / "wheels").glob("*.whl")
    run(*pip, "install", "--no-index", "--no-deps", wheel)
    return python, wheel


def test_sdist_has_every_source_and_no_checkout_debris(sdist):
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
        metadata = email.parser.Parser().parsestr(
            archive.extractfile(f"vorel_api-{VERSION}/PKG-INFO").read().decode("utf-8")
        )
    sources = {str(path.relative_to(ROOT)) for path in (ROOT / "src").rglob("*") if path.is_file()}
    needed = {"CMakeLists.txt", "pyproject.toml", "LICENSE", "README.md"}
    needed |= {"stubs/vorel_api-stubs/__init__.pyi", "docs/format.md"}
    assert sources | needed <= names
    debris = [
        name
        for name in names
        if name.split("/")[0] in {"benchmarks", "build", "dist", ".git"}
        or name.startswith(".venv")
        or "__pycache__" in name
        or name.endswith((".so", ".o", ".whl"))
    ]
    assert debris == []
    assert (metadata["Name"], metadata["Version"]) == ("vorel_api", VERSION)
    assert (metadata["Requires-Python"], metadata["License-Expression"]) == (">=3.9", "MIT")
    implementations = {c for c in metadata.get_all("Classifier") if "Implementation" in c}
    assert implementations == {
        "Programming Language :: Python :: Implementation :: CPython",
        "Programming Language :: Python :: Implementation :: PyPy",
    }


def test_wheel_holds_the_module_stubs_and_license_only(installed):
    _, wheel = installed
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
    dist_info = f"vorel_api-{VERSION}.dist-info/"
    module = "vorel_api" + importlib.machinery.EXTENSION_SUFFIXES[0]
    assert {name for name in names if not name.startswith(dist_info)} == {
        module,
        "vorel_api-stubs/__init__.pyi",
    }
    assert dist_info + "licenses/LICENSE" in names


def test_installed_package_encodes_a_diff(installed, tmp_path):
    python, _ = installed
    program = """
import importlib.metadata, sys
import vorel_api
diff = vorel_api.PyGraphDiff()
diff.add_node(bytes(range(16)), {"label": "A"})
print(importlib.metadata.version("vorel_api"))
print(vorel_api.__version__)
print(vorel_api.__file__.startswith(sys.prefix))
print(diff.to_bytes().hex())
"""
    # Run outside the checkout so that only the installed copy can be imported.
    version, module_version, inside, encoded = run(python, "-c", program, cwd=tmp_path).split()
    assert (version, module_version, inside) == (VERSION, VERSION, "True")
    one = (1).to_bytes(8, "little")
    expected = one + (16).to_bytes(8, "little") + bytes(range(16))
    expected += (13).to_bytes(8, "little") + b'{"label":"A"}' + bytes(24)
    assert bytes.fromhex(encoded) == expected
