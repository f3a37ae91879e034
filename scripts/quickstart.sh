#!/usr/bin/env bash
# Installs vorel_api into a virtual environment of its own (.venv-quickstart) and runs the
# quickstart example in it. It needs only what any install needs: a C++20 compiler and the
# headers of the interpreter; pip fetches the build tools and Boost's headers. Nothing else is
# installed: no test tools, no PyPy, no system packages.
#   bash scripts/quickstart.sh                 PYTHON=python3.12 bash scripts/quickstart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
venv=.venv-quickstart

# Name what is missing before pip's build log would bury it.
compiler=${CXX:-$(command -v c++ || command -v g++ || command -v clang++ || true)}
if [ -z "$compiler" ]; then
  echo "quickstart: no C++ compiler found (on Debian: apt-get install g++)" >&2
  exit 1
fi
if ! "$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  echo "quickstart: $python has no C headers (on Debian: apt-get install python3-dev)" >&2
  exit 1
fi
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv" || {
    echo "quickstart: $python cannot make a virtual environment (on Debian: apt-get install python3-venv)" >&2
    exit 1
  }
fi
echo "quickstart: building and installing vorel_api into $venv (about a minute)"
"$venv/bin/python" -m pip install -q .
"$venv/bin/python" examples/quickstart.py
