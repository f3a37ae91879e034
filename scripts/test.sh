#!/usr/bin/env bash
# Runs every test: the C++ core tests through CTest; the Python suite against a fresh install of
# the module under the default CPython and under PyPy, and without the tests marked slow under
# every other CPython from 3.9 to 3.13 that the machine has; then the same suites again under the
# memory checkers (AddressSanitizer and UndefinedBehaviorSanitizer, and valgrind for the core).
# Sets up the machine first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== C++ core tests"
.venv-cpython/bin/cmake -S . -B build/core-tests -DVOREL_BUILD_EXTENSION=OFF -DVOREL_BUILD_TESTS=ON \
  -DVOREL_WERROR=ON -DPython_EXECUTABLE="$PWD/.venv-cpython/bin/python" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
.venv-cpython/bin/cmake --build build/core-tests -j2 >/dev/null
ctest --test-dir build/core-tests --output-on-failure

python_suite() {  # python_suite VENV [pytest arguments]
  local venv=$1
  shift
  echo "== Python tests, $venv ($("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])'))"
  "$venv/bin/python" -m pip install -q --no-build-isolation \
    --config-settings=build-dir='build/{wheel_tag}' \
    --config-settings=cmake.define.VOREL_WERROR=ON . 2> >(grep -v "is ignored" >&2)
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" tests/python tests/typing
}

python_suite .venv-cpython
python_suite .venv-pypy
for version in 3.9 3.10 3.11 3.12 3.13; do
  if [ -x ".venv-cpython$version/bin/python" ]; then
    python_suite ".venv-cpython$version" -m "not slow"
  elif [ "$(.venv-cpython/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$version" ]; then
    echo "== Python tests: skipped CPython $version (not on this machine)"
  fi
done

bash scripts/sanitize.sh --python --valgrind
