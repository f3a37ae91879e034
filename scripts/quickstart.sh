#!/usr/bin/env bash
# Installs vorel_api into the CPython virtual environment and runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv-cpython/bin/python -m pip install -q --no-build-isolation . 2> >(grep -v "is ignored" >&2)
.venv-cpython/bin/python examples/quickstart.py
