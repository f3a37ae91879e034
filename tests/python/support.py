"""What several test files need: which interpreter runs them, whether the sanitizers are loaded,
a child process for a check whose failure would end the process that runs it, float32 helpers,
and the small argument classes the tests hand to the module."""

import math
import os
import platform
import struct
import subprocess
import sys
import textwrap

# ---- The interpreter and the process -------------------------------------------------------------

IS_PYPY = platform.python_implementation() == "PyPy"

# scripts/sanitize.sh --python preloads AddressSanitizer into the interpreter.
SANITIZED = False
if os.path.exists("/proc/self/maps"):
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


# ---- Diffs and their errors ----------------------------------------------------------------------


def state(diff):
    """What a diff holds, as far as Python can see: counts and the encoded bytes. Two equal
    states hold the same changes (the encoding of a given sequence of operations is fixed)."""
    return diff.num_nodes(), diff.num_edges(), diff.to_bytes()


def cause_of(error):
    """(type, text) of the exception that `error` was raised from, or None if there is none."""
    cause = error.__cause__
    return None if cause is None else (type(cause), str(cause))


# ---- 32-bit floats -----------------------------------------------------------------------------

F32_SIGN = 0x80000000
F32_EXPONENT = 0x7F800000


def float32_bits(value):
    """Bit pattern of the double `value` rounded to a 32-bit float as the hardware does it:
    nearest, ties to even, overflow to infinity, a NaN keeping its sign and leading payload."""
    if math.isnan(value):
        double = struct.unpack("<Q", struct.pack("<d", value))[0]
        return (double >> 63) << 31 | F32_EXPONENT | 0x400000 | (double >> 29) & 0x7FFFFF
    try:
        return struct.unpack("<I", struct.pack("<f", value))[0]
    except OverflowError:
        return (F32_SIGN if value < 0 else 0) | F32_EXPONENT


def float32_value(bits):
    """The float whose 32-bit pattern is `bits`, widened to a double."""
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def as_float32(value):
    """`value` rounded to a 32-bit float and widened back (OverflowError beyond its range)."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


# ---- Subclasses of the built-in types ----------------------------------------------------------


class Bytes(bytes):
    pass


class Str(str):
    pass


class Int(int):
    pass


class Float(float):
    pass


# ---- Objects that convert through their hooks ----------------------------------------------------


class Indexable:
    """An integer through __index__, which returns `value` whatever it is."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Indexable({self.value!r})"


class Floatable:
    """A number through __float__, which returns `value` whatever it is."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Floatable({self.value!r})"


class Raising:
    """Raises `error` from every conversion hook that it has."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


class NoQualnameMeta(type):
    """A metaclass whose classes' __qualname__ cannot be read (AttributeError)."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)
