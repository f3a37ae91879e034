#!/usr/bin/env bash
# The edit-test loop: builds the module for one interpreter with CMake into build/quick-<tag>
# (nothing is installed) and runs the Python suite and the stub checks against that build,
# leaving out the tests marked slow.
#   bash scripts/quick-test.sh [pytest arguments]     e.g. -k hostile, tests/python/test_methods.py
# VOREL_PYTHON picks the interpreter (default .venv-cpython/bin/python; .venv-pypy/bin/python for
# PyPy). The virtual environments come from scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${VOREL_PYTHON:-.venv-cpython/bin/python}
case $python in /*) ;; *) python=$PWD/$python ;; esac
[ -x "$python" ] || bash scripts/setup.sh
tag=$("$python" -c 'import sys; print(sys.implementation.cache_tag)')
build=build/quick-$tag
bin=$(dirname "$python")
if [ ! -f "$build/CMakeCache.txt" ]; then
  "$bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release -DVOREL_WERROR=ON >/dev/null
fi
if ! built=$("$bin/cmake" --build "$build" -j2 2>&1); then
  printf '%s\n' "$built" >&2
  exit 1
fi
# The stub package beside the module, where the type checks find it as they would once installed.
ln -sfn "$PWD/stubs/vorel_api-stubs" "$build/vorel_api-stubs"
PYTHONPATH="$PWD/$build" "$python" -m pytest -m "not slow" "$@"
