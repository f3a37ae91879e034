#!/usr/bin/env bash
# Runs the tests under memory and undefined-behaviour checkers.
#
#   scripts/sanitize.sh [--core] [--python] [--valgrind] [-- pytest arguments]
#
#   --core       the C++ core tests built with AddressSanitizer and UndefinedBehaviorSanitizer
#                (float-cast-overflow included), through CTest. The default when no part is named.
#   --python     the module built with both sanitizers, in the same tree as --core (so the core is
#                compiled once), and the Python suite against it under .venv-cpython, without the
#                tests marked slow. That build also carries the fault-injection hook, so the fault
#                tests run sanitized without a build of their own. Arguments after "--" replace
#                the pytest arguments, e.g. -- tests/python/test_hostile.py
#   --valgrind   the core tests built without sanitizers (build/core-tests), under valgrind's
#                memcheck; definite leaks count as errors.
#
# Any finding makes the script exit non-zero.
#
# Sanitized code is built at -O1 with line tables only (-g1): a sanitized test unit takes less
# than half the time to compile that -O2 -g takes, and the reports still name file and line.
#
# The Python run loads the sanitizer runtime (and the C++ runtime after it) first with LD_PRELOAD,
# since the interpreter itself is not built with them. It sets:
#   ASAN_OPTIONS=detect_leaks=0  CPython keeps much of its memory until the process ends by
#                                design, so a leak report at exit would be all noise; leaks are
#                                measured by tests/python/test_leaks.py instead.
#   PYTHONMALLOC=malloc          Python objects come from malloc rather than Python's own pools,
#                                so a use of a freed object (say a str the module kept a pointer
#                                into) is caught too.
# test_leaks.py skips its resident-size check there: the sanitizer's quarantine of freed memory
# makes the resident size grow by design.
set -euo pipefail
cd "$(dirname "$0")/.."

run_core=false
run_python=false
run_valgrind=false
pytest_args=(tests/python -m "not slow")
while (($#)); do
  case $1 in
    --core) run_core=true ;;
    --python) run_python=true ;;
    --valgrind) run_valgrind=true ;;
    --) shift; pytest_args=("$@"); break ;;
    *) echo "usage: $0 [--core] [--python] [--valgrind] [-- pytest arguments]" >&2; exit 2 ;;
  esac
  shift
done
$run_core || $run_python || $run_valgrind || run_core=true

python=$PWD/.venv-cpython/bin/python
[ -x "$python" ] || bash scripts/setup.sh
bin=$(dirname "$python")
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

configure() {  # configure BUILD_DIR CMAKE_OPTIONS...
  "$bin/cmake" -S . -B "$1" -DPython_EXECUTABLE="$python" -DVOREL_WERROR=ON -DVOREL_BUILD_TESTS=ON \
    "${@:2}" >/dev/null
}

if $run_core || $run_python; then
  sanitized=build/sanitize
  configure "$sanitized" -DVOREL_SANITIZE=ON -DVOREL_FAULT_INJECTION=ON \
    -DVOREL_BUILD_EXTENSION="$($run_python && echo ON || echo OFF)" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  "$bin/cmake" --build "$sanitized" -j2 >/dev/null
fi

if $run_core; then
  echo "== C++ core tests, AddressSanitizer and UndefinedBehaviorSanitizer"
  ctest --test-dir "$sanitized" --output-on-failure
fi

if $run_python; then
  echo "== Python suite, CPython with the module built with both sanitizers"
  libasan=$(gcc -print-file-name=libasan.so)
  libstdcxx=$(g++ -print-file-name=libstdc++.so)
  for library in "$libasan" "$libstdcxx"; do
    if [ ! -e "$library" ]; then
      echo "sanitize: $library not found (asked gcc -print-file-name)" >&2
      exit 1
    fi
  done
  # The C++ runtime is preloaded too: the interpreter does not link it, and without it the
  # sanitizer cannot find the real __cxa_throw when the module throws (its faults do).
  LD_PRELOAD="$(readlink -f "$libasan") $(readlink -f "$libstdcxx")" \
    ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
    PYTHONPATH="$PWD/$sanitized" VOREL_FAULT_BUILD="$PWD/$sanitized" \
    "$python" -m pytest "${pytest_args[@]}"
fi

if $run_valgrind; then
  echo "== C++ core tests under valgrind memcheck"
  # Line tables (-g1) are all that valgrind's reports need, at a fraction of the compile time.
  configure build/core-tests -DVOREL_BUILD_EXTENSION=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  "$bin/cmake" --build build/core-tests -j2 >/dev/null
  valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite build/core-tests/core_tests --gtest_brief=1
fi
