#!/usr/bin/env bash
# The full test command, which CI runs. Sets up the machine first if needed, then runs these
# steps, two at a time (most keep one core busy, so two fill the machine's two), the longest
# first, each taken by whichever of the two workers is free:
#   - under the default CPython: the module installed and the whole Python suite;
#   - under PyPy: the same, less the tests marked `once` (they would only repeat what the default
#     CPython showed);
#   - the C++ core tests and the Python suite without its slow tests, built with AddressSanitizer
#     and UndefinedBehaviorSanitizer (scripts/sanitize.sh --core --python);
#   - the C++ core tests under valgrind (scripts/sanitize.sh --valgrind);
#   - under every other CPython from 3.9 to 3.13 that the machine has: the module installed and the
#     suite without its slow tests.
# Each configuration is built once. A step's output is shown whole when the step ends, with its
# time. Every step runs even if another failed; the command fails if any did.
set -euo pipefail
cd "$(dirname "$0")/.."
began=$SECONDS
export CMAKE_BUILD_PARALLEL_LEVEL=2
bash scripts/setup.sh
echo "== set-up done ($((SECONDS - began)) s)"

logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

python_suite() {  # python_suite VENV [pytest arguments]: installs the module, runs the suite
  local venv=$1
  shift
  "$venv/bin/python" -m pip install -q --no-build-isolation \
    --config-settings=cmake.define.VOREL_WERROR=ON . 2> >(grep -v "is ignored" >&2)
  "$venv/bin/python" -m pytest "$@"
}

version_of() { "$1/bin/python" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])'; }

names=()
commands=()
add_step() {  # add_step NAME COMMAND...
  names+=("$1")
  shift
  commands+=("$(printf '%q ' "$@")")
}

add_step "Python tests, PyPy $(version_of .venv-pypy)" python_suite .venv-pypy -m "not once"
add_step "C++ core tests and Python tests, sanitized" bash scripts/sanitize.sh --core --python
add_step "Python tests, CPython $(version_of .venv-cpython)" python_suite .venv-cpython
add_step "C++ core tests under valgrind" bash scripts/sanitize.sh --valgrind
default=$(.venv-cpython/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
for version in 3.9 3.10 3.11 3.12 3.13; do
  if [ -x ".venv-cpython$version/bin/python" ]; then
    add_step "Python tests, CPython $(version_of ".venv-cpython$version"), without the slow ones" \
      python_suite ".venv-cpython$version" -m "not slow"
  elif [ "$version" != "$default" ]; then
    echo "== Python tests: skipped CPython $version (not on this machine)"
  fi
done

run_step() {  # run_step INDEX: runs the step, then shows its output whole
  local log=$logs/step-$1.log rc=0 start=$SECONDS status=ok
  # Apart, with -e of its own: a function called as a condition would ignore it.
  (set -e; eval "${commands[$1]}") >"$log" 2>&1 &
  wait $! || rc=$?
  ((rc == 0)) || status="FAILED (exit $rc)"
  {
    flock 9
    echo "== ${names[$1]}: $status, $((SECONDS - start)) s"
    cat "$log"
  } 9>"$logs/print.lock"
  return "$rc"
}

next_step() {  # prints the index of the next step not yet taken
  {
    flock 9
    local next
    next=$(cat "$logs/next" 2>/dev/null || echo 0)
    echo $((next + 1)) >"$logs/next"
    echo "$next"
  } 9>"$logs/queue.lock"
}

worker() {
  local index
  while index=$(next_step) && ((index < ${#names[@]})); do
    run_step "$index" || touch "$logs/failed"
  done
}

worker &
first=$!
worker &
second=$!
wait $first $second
if [ -e "$logs/failed" ]; then
  echo "== done in $((SECONDS - began)) s: some step FAILED"
  exit 1
fi
echo "== done in $((SECONDS - began)) s: every step passed"
