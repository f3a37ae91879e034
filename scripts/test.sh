#!/usr/bin/env bash
# The full test command, which CI runs. Sets up the machine first if needed, then runs two lanes
# at once (most steps keep one core busy, so two lanes fill the machine's two):
#   lane 1  the module installed under the default CPython and the whole Python suite; under every
#           other CPython from 3.9 to 3.13 that the machine has, the same without the slow tests;
#           the C++ core tests under valgrind.
#   lane 2  the module installed under PyPy and the whole suite, less the tests marked `once`
#           (they would only repeat what the default CPython showed); then the C++ core tests and
#           the Python suite (without the slow tests) built with AddressSanitizer and
#           UndefinedBehaviorSanitizer.
# Each configuration is built once. A step's output is shown whole when the step ends, with its
# time; a lane stops at its first failing step, and the command fails if any step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
began=$SECONDS
export CMAKE_BUILD_PARALLEL_LEVEL=2
bash scripts/setup.sh
echo "== set-up done ($((SECONDS - began)) s)"

logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

step() {  # step NAME COMMAND...
  local name=$1 log status=ok rc=0 start=$SECONDS
  shift
  log=$(mktemp "$logs/step.XXXXXX")
  # Run apart, with -e of its own: a function called as a condition would ignore it.
  (set -e; "$@") >"$log" 2>&1 &
  wait $! || rc=$?
  ((rc == 0)) || status="FAILED (exit $rc)"
  {
    flock 9
    echo "== $name: $status, $((SECONDS - start)) s"
    cat "$log"
  } 9>"$logs/print.lock"
  return "$rc"
}

python_suite() {  # python_suite VENV [pytest arguments]: installs the module, runs the suite
  local venv=$1
  shift
  "$venv/bin/python" -m pip install -q --no-build-isolation \
    --config-settings=cmake.define.VOREL_WERROR=ON . 2> >(grep -v "is ignored" >&2)
  "$venv/bin/python" -m pytest "$@"
}

version_of() { "$1/bin/python" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])'; }

lane_cpython() {
  step "Python tests, CPython $(version_of .venv-cpython)" python_suite .venv-cpython
  local version default
  default=$(.venv-cpython/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  for version in 3.9 3.10 3.11 3.12 3.13; do
    if [ -x ".venv-cpython$version/bin/python" ]; then
      step "Python tests, CPython $(version_of ".venv-cpython$version"), without the slow ones" \
        python_suite ".venv-cpython$version" -m "not slow"
    elif [ "$version" != "$default" ]; then
      echo "== Python tests: skipped CPython $version (not on this machine)"
    fi
  done
  step "C++ core tests under valgrind" bash scripts/sanitize.sh --valgrind
}

lane_pypy_and_sanitizers() {
  step "Python tests, PyPy $(version_of .venv-pypy)" python_suite .venv-pypy -m "not once"
  step "C++ core tests and Python tests, sanitized" bash scripts/sanitize.sh --core --python
}

(set -e; lane_cpython) &
lane1=$!
(set -e; lane_pypy_and_sanitizers) &
lane2=$!
failed=0
wait $lane1 || failed=1
wait $lane2 || failed=1
echo "== all done in $((SECONDS - began)) s: $( ((failed)) && echo "some step FAILED" || echo "every step passed")"
exit $failed
