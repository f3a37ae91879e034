#!/usr/bin/env bash
# Prepares a fresh Debian machine for building and testing vorel_api: the system packages the
# build and the tests need, then one virtual environment per interpreter with the Python tools
# the tests use: .venv-cpython (the default python3), .venv-pypy, and .venv-cpython3.N for every
# other CPython from 3.9 to 3.13 that pyenv (or PATH) offers. Safe to run again; it only installs
# what is missing. Needs root (or sudo) for the system packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(pypy3 pypy3-dev pypy3-venv python3-venv python3-dev libgtest-dev g++ valgrind)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# uv fills the environments: it resolves, downloads and installs in parallel from one cache,
# several times faster than pip across six environments. It lives in the first one.
if [ ! -x .venv-cpython/bin/python ]; then
  echo "setup: creating .venv-cpython with ${VOREL_CPYTHON:-python3}"
  "${VOREL_CPYTHON:-python3}" -m venv .venv-cpython
fi
[ -x .venv-cpython/bin/uv ] ||
  .venv-cpython/bin/python -m pip install -q uv 2> >(grep -v "is ignored" >&2)
uv=.venv-cpython/bin/uv

make_venv() {  # make_venv DIR INTERPRETER
  local dir=$1 interpreter=$2
  if [ ! -x "$dir/bin/python" ]; then
    echo "setup: creating $dir with $interpreter"
    # With pip in it (--seed), for installing the module and for a developer's own use.
    "$uv" venv -q --seed --python "$interpreter" "$dir"
  fi
  if ! cmp -s requirements-dev.txt "$dir/.requirements-dev.txt"; then
    "$uv" pip install -q --python "$dir/bin/python" -r requirements-dev.txt
    cp requirements-dev.txt "$dir/.requirements-dev.txt"
  fi
}

make_venv .venv-cpython "${VOREL_CPYTHON:-python3}"
make_venv .venv-pypy "$(command -v "${VOREL_PYPY:-pypy3}")"

# The other CPythons the module supports, for the test command's pass over every version.
default_version=$(.venv-cpython/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
for version in 3.9 3.10 3.11 3.12 3.13; do
  [ "$version" = "$default_version" ] && continue
  interpreter=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version" \
    2>/dev/null | sort -V | tail -n 1)
  [ -n "$interpreter" ] || interpreter=$(command -v "python$version" || true)
  if [ -n "$interpreter" ]; then
    make_venv ".venv-cpython$version" "$interpreter"
  fi
done
