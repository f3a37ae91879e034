#!/usr/bin/env bash
# The one entry of the benchmarks: per interpreter, builds the floor extension and runs bench.py.
#   bash benchmarks/run.sh [--quick] [--only GROUP,...] [--reps N] [--wall] [--json]
# --json also writes each interpreter's figures to benchmarks/results/<date>-<interpreter>.json.
# The real_graph group reads the WordNet database of Debian's wordnet-base; it is installed here
# when missing, which needs root (or sudo); without it the group says why it was skipped.
# The module measured:
#   VOREL_BENCH_MODULE_DIR=DIR   a folder holding an already built vorel_api for each interpreter,
#                                with {tag} standing for the interpreter's cache tag, e.g.
#                                build/quick-{tag} (made by bash scripts/quick-test.sh -k nothing);
#                                nothing is installed
#   (unset)                      the working tree installed into .venv-cpython and .venv-pypy
# VOREL_BENCH_INTERPRETERS="cpython" (or "pypy") runs one interpreter only.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -x .venv-cpython/bin/python ] && [ -x .venv-pypy/bin/python ] || bash scripts/setup.sh

json=false
args=()
for argument in "$@"; do
  if [ "$argument" = --json ]; then json=true; else args+=("$argument"); fi
done
only=$(printf '%s\n' "${args[@]}" | sed -n '/^--only$/{n;p}')
case ",${only:-real_graph}," in
  *,real_graph,*)
    if [ ! -f /usr/share/wordnet/data.noun ]; then
      sudo_cmd=""
      [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo -n"
      echo "== installing wordnet-base for the real_graph group" >&2
      { $sudo_cmd apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq wordnet-base >/dev/null; } ||
        echo "could not install wordnet-base (needs root): real_graph will be skipped" >&2
    fi
    ;;
esac

for flavour in ${VOREL_BENCH_INTERPRETERS:-cpython pypy}; do
  python=.venv-$flavour/bin/python
  tag=$("$python" -c 'import sys; print(sys.implementation.cache_tag)')
  module_path=
  if [ -n "${VOREL_BENCH_MODULE_DIR:-}" ]; then
    module_path=${VOREL_BENCH_MODULE_DIR//\{tag\}/$tag}
    case $module_path in /*) ;; *) module_path=$PWD/$module_path ;; esac
    ls "$module_path"/vorel_api.*.so >/dev/null 2>&1 || {
      echo "no built vorel_api in $module_path" >&2
      exit 1
    }
  else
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
  record=()
  if $json; then
    mkdir -p benchmarks/results
    record=(--json "benchmarks/results/$(date +%Y-%m-%d)-$flavour.json")
  fi
  PYTHONPATH=$module_path${PYTHONPATH:+:$PYTHONPATH} "$python" benchmarks/bench.py \
    --floor-dir "$floor_dir" ${args[@]+"${args[@]}"} ${record[@]+"${record[@]}"}
  echo
done
