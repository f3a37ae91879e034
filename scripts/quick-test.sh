#!/usr/bin/env bash
# The edit-test loop: builds the module for one interpreter with CMake into build/quick-<tag>
# (nothing is installed) and runs the Python suite against that build, without the tests marked
# slow, then the C++ core tests if they were asked for.
#   bash scripts/quick-test.sh [pytest arguments]     e.g. -k hostile, tests/python/test_methods.py
# VOREL_PYTHON picks the interpreter (default .venv-cpython/bin/python; .venv-pypy/bin/python for
# PyPy). The virtual environments come from scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${VOREL_PYTHON:-.venv-cpython/bin/python}
[ -x "$python" ] || bash scripts/setup.sh
tag=$("$python" -c 'import sys; print(sys.implementation.cache_tag)')
build=build/quick-$tag
bin=$(dirname "$python")
if [ ! -f "$build/CMakeCache.txt" ]; then
  "$bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$bin/ninja" \
    -DPython_EXECUTABLE="$PWD/$python" -DCMAKE_BUILD_TYPE=Release -DVOREL_WERROR=ON >/dev/null
fi
"$bin/cmake" --build "$build" -j2 >/dev/null
args=("$@")
((${#args[@]})) || args=(tests/python)
PYTHONPATH="$PWD/$build" "$python" -m pytest -q -m "not slow" -p no:cacheprovider "${args[@]}"
