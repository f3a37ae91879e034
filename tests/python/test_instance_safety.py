"""What plain Python code can do to an instance and its class beyond calling methods: make one
through another class's constructor, mix the class with a built-in layout, copy or pickle an
instance, make one without the constructor, import the module in a subinterpreter, and share
one instance between threads.

Each case of the table runs in a child process, since the fault it guards against used to end
the process (a write past the end of an instance, a read of a layout that is not ours) or to
poison it for good (a module object from a destroyed subinterpreter). The child makes its own
checks and prints "ok" last.
"""

import sys
import textwrap
import threading
import time

import pytest

import vorel_api
from decoder import decode
from support import IS_PYPY, run_in_child

PRELUDE = """
import copy, gc, pickle, sys
import vorel_api
from support import IS_PYPY
from vorel_api import PyGraphDiff
A, B = bytes(range(16)), bytes(range(16, 32))
NAME = "builtins.PyGraphDiff"

def error_of(call):
    try:
        call()
    except Exception as error:
        return type(error), str(error)
    return None

def calls(diff):
    return {
        "num_nodes": lambda: diff.num_nodes(),
        "num_edges": lambda: diff.num_edges(),
        "add_node": lambda: diff.add_node(A, {"label": "a"}),
        "delete_node": lambda: diff.delete_node(A),
        "add_edge": lambda: diff.add_edge(A, B, 1.0),
        "delete_edge": lambda: diff.delete_edge(A, B),
        "to_bytes": lambda: diff.to_bytes(),
        "to_dict": lambda: diff.to_dict(),
        "to_columns": lambda: diff.to_columns(),
        "clear": lambda: diff.clear(),
        "to_bytes_and_clear": lambda: diff.to_bytes_and_clear(),
    }

def refuses_every_method(diff, message):
    for name, call in calls(diff).items():
        assert error_of(call) == (TypeError, message), (name, error_of(call))

def filled():
    diff = PyGraphDiff()
    diff.add_node(A, {"label": "a"})
    diff.add_edge(A, B, 2.0)
    return diff
"""

CASES = {
    # CPython checks the class given to __new__ itself; PyPy passes on anything, which the
    # constructor then allocated with the other class's (smaller) size.
    "foreign __new__": """
        class Plain:
            pass

        class Local:
            class Nested:
                pass

        for cls in [object, int, float, dict, bytes, type, Plain, Local.Nested]:
            name = cls.__name__
            expected = f"{NAME}.__new__({name}): {name} is not a subtype of {NAME}"
            assert error_of(lambda: PyGraphDiff.__new__(cls)) == (TypeError, expected), cls
            assert error_of(lambda: PyGraphDiff.__new__(cls, 1, x=2)) == (TypeError, expected)
        for value in [5, "x", None, PyGraphDiff()]:
            name = NAME if type(value) is PyGraphDiff else type(value).__name__
            expected = f"{NAME}.__new__(X): X is not a type object ({name})"
            assert error_of(lambda: PyGraphDiff.__new__(value)) == (TypeError, expected), error_of(
                lambda: PyGraphDiff.__new__(value)
            )
        made = PyGraphDiff.__new__(PyGraphDiff)
        made.add_node(A, {})
        assert (type(made), made.num_nodes()) == (PyGraphDiff, 1)
        gc.collect()
    """,
    # CPython refuses every subclass; PyPy allows them, and used to accept one that mixes in a
    # built-in layout, whose instances are laid out by that built-in.
    "mixed-layout subclass": """
        refused = (TypeError, f"type '{NAME}' is not an acceptable base type")
        for base in [int, dict, bytes, float]:
            for bases in [(PyGraphDiff, base), (base, PyGraphDiff)]:
                assert error_of(lambda: type("Mixed", bases, {})) == refused, bases

        class Quiet:
            # Does not pass the hook on, so the class statement below gets through on PyPy.
            def __init_subclass__(cls):
                pass

        for base in [int, dict, bytes, float]:
            made = error_of(lambda: type("Mixed", (Quiet, PyGraphDiff, base), {}))
            if not IS_PYPY:
                assert made == refused
                continue
            Mixed = type("Mixed", (Quiet, PyGraphDiff, base), {})
            expected = f"{NAME}.__new__(Mixed): Mixed mixes another built-in layout into {NAME}"
            assert error_of(lambda: PyGraphDiff.__new__(Mixed)) == (TypeError, expected)
            # Made by the built-in's constructor: not an instance of ours in memory.
            instance = Mixed()
            message = "'Mixed' object cannot be converted to 'PyGraphDiff'"
            for name, call in calls(instance).items():
                if name not in vars(base):  # the built-in's own method wins otherwise
                    assert error_of(call) == (TypeError, message), (base, name)
            del instance
            gc.collect()
    """,
    # PyPy's default reduction rebuilt the instance through the constructor: an empty copy.
    "copy and pickle": """
        class Holder:
            def __init__(self, diff):
                self.diff = diff

        diff = filled()
        before = diff.to_bytes()
        full = (TypeError, f"cannot pickle '{NAME}' object")
        short = (TypeError, "cannot pickle 'PyGraphDiff' object")
        cases = [
            (lambda: copy.copy(diff), full),
            (lambda: copy.deepcopy(diff), full),
            (lambda: copy.deepcopy([diff]), full),
            (lambda: copy.deepcopy(Holder(diff)), full),
            (lambda: diff.__reduce__(), short),
        ]
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            expected = short if protocol < 2 else full
            cases.append((lambda p=protocol: pickle.dumps(diff, p), expected))
            cases.append((lambda p=protocol: diff.__reduce_ex__(p), expected))
        for call, expected in cases:
            assert error_of(call) == expected, (error_of(call), expected)
        assert diff.to_bytes() == before
    """,
    # PyPy's object.__new__ hands out a zero-filled instance without running the constructor.
    "instance without the constructor": """
        not_initialised = (
            "PyGraphDiff instance is not initialised: make instances with PyGraphDiff()"
        )
        if IS_PYPY:

            class Sub(PyGraphDiff):
                pass

            for cls in [PyGraphDiff, Sub]:
                bare = object.__new__(cls)
                refuses_every_method(bare, not_initialised)
                # Arguments are matched before the receiver is looked at.
                expected = "PyGraphDiff.add_node() missing 1 required positional argument: 'update'"
                assert error_of(lambda: bare.add_node(A)) == (TypeError, expected)
                assert error_of(lambda: copy.copy(bare))[0] is TypeError
                del bare
                gc.collect()
        else:
            expected = f"object.__new__({NAME}) is not safe, use {NAME}.__new__()"
            assert error_of(lambda: object.__new__(PyGraphDiff)) == (TypeError, expected)
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_instance_and_class_faults(case):
    code = PRELUDE + textwrap.dedent(CASES[case]) + '\nprint("ok")\n'
    result = run_in_child(code)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1:] == ["ok"]


# ---- Subinterpreters ---------------------------------------------------------------------------

OWN_REFUSAL = "vorel_api can only be imported in the main interpreter, not in a subinterpreter"
# Interpreters with their own lock (the default of the 3.12+ module) refuse the module before
# its entry runs, with this text of the interpreter's.
OWN_LOCK_REFUSAL = "module vorel_api does not support loading in subinterpreters"

SUBINTERPRETER = r'''
import importlib, os, sys

TRY_IMPORT = """
import os
try:
    import vorel_api
except ImportError as error:
    os.write(1, ("ImportError: %s\\n" % error).encode())
else:
    os.write(1, b"imported %r\\n" % (vorel_api.PyGraphDiff,))
"""

def runners():
    """Each private way of this CPython to run code in a new subinterpreter."""
    found = []
    try:
        import _testcapi
    except ImportError:
        pass
    else:
        if hasattr(_testcapi, "run_in_subinterp"):
            found.append(("_testcapi", _testcapi.run_in_subinterp))
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue

        def run(code, module=module):
            interpreter = module.create()
            try:
                module.run_string(interpreter, code)
            finally:
                module.destroy(interpreter)

        found.append((name, run))
        break
    return found

RUNNERS = runners()
if not RUNNERS:
    print("no subinterpreter API")
    sys.exit(0)
'''


@pytest.mark.skipif(IS_PYPY, reason="PyPy has no subinterpreters")
@pytest.mark.parametrize("order", ["subinterpreter first", "main first"])
def test_subinterpreters_cannot_import(order):
    if order == "subinterpreter first":
        body = """
            for name, run in RUNNERS:
                os.write(1, (name + ": ").encode())
                run(TRY_IMPORT)
            import vorel_api
        """
    else:
        body = """
            import vorel_api
            for name, run in RUNNERS:
                os.write(1, (name + ": ").encode())
                run(TRY_IMPORT)
        """
    body = textwrap.dedent(body) + textwrap.dedent(
        """
        diff = vorel_api.PyGraphDiff()
        diff.add_node(bytes(16), {})
        print("main:", vorel_api.PyGraphDiff.__name__, diff.num_nodes(), vorel_api.__all__)
        """
    )
    result = run_in_child(SUBINTERPRETER + body)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    if lines == ["no subinterpreter API"]:
        pytest.skip("this CPython offers no subinterpreter API to tests")
    *refusals, main = lines
    assert main == "main: PyGraphDiff 1 ['PyGraphDiff']"
    assert refusals and refusals[0] == f"_testcapi: ImportError: {OWN_REFUSAL}"
    for line in refusals[1:]:
        runner, _, outcome = line.partition(": ")
        assert outcome in (f"ImportError: {OWN_REFUSAL}", f"ImportError: {OWN_LOCK_REFUSAL}")


# ---- Encoding and emptying in one call -----------------------------------------------------------


def test_to_bytes_and_clear(state):
    diff = vorel_api.PyGraphDiff()
    diff.add_node(bytes(16), {"label": "a"})
    diff.delete_node(bytes(range(16)))
    diff.add_edge(bytes(16), bytes(16), 1.5)
    expected = diff.to_bytes()
    assert diff.to_bytes_and_clear() == expected
    assert state(diff) == state(vorel_api.PyGraphDiff())
    assert diff.to_bytes_and_clear() == vorel_api.PyGraphDiff().to_bytes()

    # A call from inside one of the diff's own conversions finds the writing borrow taken; the
    # diff is left as it was and works on afterwards.
    class Weight:
        def __float__(self):
            diff.to_bytes_and_clear()
            return 1.0

    diff.add_node(bytes(16), {})
    before = state(diff)
    with pytest.raises(RuntimeError) as caught:
        diff.add_edge(bytes(16), bytes(16), Weight())
    assert str(caught.value) == "Already borrowed"
    assert state(diff) == before
    assert decode(diff.to_bytes_and_clear()).nodes == {bytes(16): "{}"}


def test_threads_lose_nothing_with_to_bytes_and_clear():
    """One thread records changes with the per-call methods while another sends batches: every
    change arrives in exactly one payload."""
    count = 5000
    diff = vorel_api.PyGraphDiff()
    payloads = []
    done = threading.Event()

    def record():
        for number in range(count):
            node = number.to_bytes(16, "little")
            diff.add_node(node, {"size": float(number)})
            if number % 2:
                diff.add_edge(node, node, 1.0)
            if number % 250 == 0:
                time.sleep(1e-4)  # make sure the sender gets a turn now and then
        done.set()

    def send():
        while not done.is_set():
            payloads.append(diff.to_bytes_and_clear())
        payloads.append(diff.to_bytes_and_clear())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        threads = [threading.Thread(target=record), threading.Thread(target=send)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)

    nodes, edges = {}, {}
    for payload in payloads:
        decoded = decode(payload)
        assert not nodes.keys() & decoded.nodes.keys()
        nodes.update(decoded.nodes)
        edges.update(decoded.edges)
    assert len(nodes) == count
    assert len(edges) == count // 2
    assert sum(1 for payload in payloads if decode(payload).nodes) > 1, "no batch was split"
