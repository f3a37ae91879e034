#!/usr/bin/env bash
# Runs every test: the C++ core tests through CTest, the Python suite against a fresh install of
# the module under CPython and under PyPy, then the same suites again under the memory checkers
# (AddressSanitizer and UndefinedBehaviorSanitizer, and valgrind for the core). Sets up the
# machine first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== C++ core tests"
cmake -S . -B build/core-tests -DVOREL_BUILD_EXTENSION=OFF -DVOREL_BUILD_TESTS=ON -DVOREL_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/core-tests -j2 >/dev/null
ctest --test-dir build/core-tests --output-on-failure

for venv in .venv-cpython .venv-pypy; do
  echo "== Python tests, $venv"
  "$venv/bin/python" -m pip install -q --no-build-isolation --config-settings=cmake.define.VOREL_WERROR=ON . 2> >(grep -v "is ignored" >&2)
  "$venv/bin/python" -m pytest -q tests/python tests/typing
done

bash scripts/sanitize.sh --python --valgrind
