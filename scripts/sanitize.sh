#!/usr/bin/env bash
# Runs the tests under memory and undefined-behaviour checkers.
#
#   scripts/sanitize.sh              C++ core tests built with AddressSanitizer and
#                                    UndefinedBehaviorSanitizer (float-cast-overflow included),
#                                    run through CTest. Quick; CI runs it.
#   scripts/sanitize.sh --python     also builds the module with both sanitizers into its own
#                                    CPython virtual environment, .venv-asan, and runs the Python
#                                    suite there. Arguments after "--" go to pytest, e.g.
#                                    scripts/sanitize.sh --python -- tests/python/test_hostile.py
#   scripts/sanitize.sh --valgrind   also runs the core test binary (built without sanitizers)
#                                    under valgrind's memcheck; definite leaks count as errors.
#
# Options combine. Any finding makes the script exit non-zero.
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

run_python=false
run_valgrind=false
pytest_args=()
while (($#)); do
  case $1 in
    --python) run_python=true ;;
    --valgrind) run_valgrind=true ;;
    --) shift; pytest_args=("$@"); break ;;
    *) echo "usage: $0 [--python] [--valgrind] [-- pytest arguments]" >&2; exit 2 ;;
  esac
  shift
done

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

echo "== C++ core tests, AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize-core -DVOREL_BUILD_EXTENSION=OFF -DVOREL_BUILD_TESTS=ON -DVOREL_WERROR=ON \
  -DPython_EXECUTABLE="$PWD/.venv-cpython/bin/python" \
  -DVOREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/sanitize-core -j2 >/dev/null
ctest --test-dir build/sanitize-core --output-on-failure

if $run_python; then
  echo "== Python suite, CPython with the module built with both sanitizers"
  if [ ! -x .venv-asan/bin/python ]; then
    "${VOREL_CPYTHON:-python3}" -m venv .venv-asan
  fi
  if ! cmp -s requirements-dev.txt .venv-asan/.requirements-dev.txt; then
    .venv-asan/bin/python -m pip install -q --upgrade pip 2> >(grep -v "is ignored" >&2)
    .venv-asan/bin/python -m pip install -q -r requirements-dev.txt 2> >(grep -v "is ignored" >&2)
    cp requirements-dev.txt .venv-asan/.requirements-dev.txt
  fi
  .venv-asan/bin/python -m pip install -q --no-build-isolation \
    --config-settings=build-dir="build/sanitize-{wheel_tag}" \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=cmake.define.VOREL_SANITIZE=ON --config-settings=cmake.define.VOREL_WERROR=ON . 2> >(grep -v "is ignored" >&2)
  libasan=$(gcc -print-file-name=libasan.so)
  libstdcxx=$(g++ -print-file-name=libstdc++.so)
  for library in "$libasan" "$libstdcxx"; do
    if [ ! -e "$library" ]; then
      echo "sanitize: $library not found (asked gcc -print-file-name)" >&2
      exit 1
    fi
  done
  ((${#pytest_args[@]})) || pytest_args=(-q tests/python)
  # The C++ runtime is preloaded too: the interpreter does not link it, and without it the
  # sanitizer cannot find the real __cxa_throw when the module throws (its faults do).
  LD_PRELOAD="$(readlink -f "$libasan") $(readlink -f "$libstdcxx")" \
    ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
    .venv-asan/bin/python -m pytest -p no:cacheprovider "${pytest_args[@]}"
fi

if $run_valgrind; then
  echo "== C++ core tests under valgrind memcheck"
  cmake -S . -B build/valgrind-core -DVOREL_BUILD_EXTENSION=OFF -DVOREL_BUILD_TESTS=ON -DVOREL_WERROR=ON \
    -DPython_EXECUTABLE="$PWD/.venv-cpython/bin/python" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/valgrind-core -j2 >/dev/null
  valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite build/valgrind-core/core_tests --gtest_brief=1
fi
