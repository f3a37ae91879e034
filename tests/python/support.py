"""What several test files need: which interpreter runs them, whether the sanitizers are loaded,
and a child process for a check whose failure would end the process that runs it."""

import os
import platform
import subprocess
import sys
import textwrap

IS_PYPY = platform.python_implementation() == "PyPy"

# scripts/sanitize.sh --python preloads AddressSanitizer into the interpreter.
with open("/proc/self/maps") as _maps:
    SANITIZED = "libasan" in _maps.read()


def run_in_child(code, timeout=120, env=None):
    """Runs `code` (dedented) in a fresh interpreter of the same kind, with the same module on its
    path, and returns the finished process with text stdout and stderr. A crash shows as a
    negative return code instead of ending the test run."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env:
        child_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=child_env,
    )
