#!/usr/bin/env bash
# Builds what the benchmarks need and runs them under CPython and PyPy, one table each:
#   bash benchmarks/run.sh [--quick] [--no-install] [--bulk] [other options of bench.py]
# --bulk runs benchmarks/bulk.py (bulk methods against per-call loops) instead of bench.py.
# --no-install skips reinstalling vorel_api into the two virtual environments (it must be there).
# Set VOREL_BENCH_INTERPRETERS="cpython" (or "pypy") to run one interpreter only.
set -euo pipefail
cd "$(dirname "$0")/.."

install=1
script=benchmarks/bench.py
passthrough=()
for argument in "$@"; do
  case "$argument" in
    --no-install) install=0 ;;
    --bulk) script=benchmarks/bulk.py ;;
    *) passthrough+=("$argument") ;;
  esac
done

[ -x .venv-cpython/bin/python ] && [ -x .venv-pypy/bin/python ] || bash scripts/setup.sh

for flavour in ${VOREL_BENCH_INTERPRETERS:-cpython pypy}; do
  python=.venv-$flavour/bin/python
  if ((install)); then
    echo "== installing vorel_api into .venv-$flavour" >&2
    "$python" -m pip install -q --no-build-isolation \
      --config-settings=build-dir='build/bench-{wheel_tag}' . 2> >(grep -v "is ignored" >&2)
  fi
  # The floor is built with plain CMake against the same interpreter and imported by path.
  floor_dir=build/bench-floor-$flavour
  "$python" -m cmake -S benchmarks/floor -B "$floor_dir" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$PWD/$(dirname "$python")/ninja" \
    -DPython_EXECUTABLE="$PWD/$python" >/dev/null
  "$python" -m cmake --build "$floor_dir" -j2 >/dev/null
  echo >&2
  if [ "$script" = benchmarks/bulk.py ]; then
    "$python" "$script" ${passthrough[@]+"${passthrough[@]}"}
  else
    "$python" "$script" --floor-dir "$floor_dir" ${passthrough[@]+"${passthrough[@]}"}
  fi
  echo
done
