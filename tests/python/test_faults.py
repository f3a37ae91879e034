"""Internal faults: a C++ exception thrown inside a method body must come out as the
internal-fault exception (a BaseException, not an Exception), with the borrow of the diff given
back and the instance as usable as before; and such a fault that travels up through Python code
run by a conversion must go on as a new fault of the outer call, its trace written to stderr.

Only a test build can throw from a body: the module is built here once per interpreter, with
the definition VOREL_FAULT_INJECTION, into build/faults-<interpreter>, unless VOREL_FAULT_BUILD
names a folder that already holds such a build (the sanitized build of the test command does).
In that build two ids make the conversion of an id throw: one a standard exception with the
text "injected fault", one a plain int. The build never leaves this directory; each check runs
it in a child process.
"""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PREBUILT = os.environ.get("VOREL_FAULT_BUILD")
BUILD = Path(PREBUILT) if PREBUILT else ROOT / "build" / f"faults-{sys.implementation.cache_tag}"

# Building the module anew takes a while.
pytestmark = [] if PREBUILT else [pytest.mark.slow]


def tool(name):
    beside = Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


@pytest.fixture(scope="module")
def fault_build():
    if PREBUILT:
        return BUILD.resolve()
    cmake = tool("cmake")
    if cmake is None:
        pytest.skip("cmake is needed to build the fault-injection module")
    configure = [cmake, "-S", str(ROOT), "-B", str(BUILD), f"-DPython_EXECUTABLE={sys.executable}"]
    configure += ["-DCMAKE_BUILD_TYPE=Release", "-DVOREL_FAULT_INJECTION=ON"]
    ninja = tool("ninja")
    if ninja and not (BUILD / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    # The build tools are not ours to run under a preloaded sanitizer.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    for command in (configure, [cmake, "--build", str(BUILD), "-j2"]):
        done = subprocess.run(command, capture_output=True, text=True, env=env)
        assert done.returncode == 0, done.stdout + done.stderr
    return BUILD


def run_child(build, script):
    env = dict(os.environ, PYTHONPATH=str(build))
    prologue = textwrap.dedent(f"""
        import sys
        import vorel_api
        assert vorel_api.__file__.startswith({str(build)!r}), vorel_api.__file__
        A, B = bytes(16), bytes(range(16))
        STD_FAULT = b"fault:std::error"
        OTHER_FAULT = b"fault:not-std:42"

        def fault_of(call):
            try:
                call()
            except Exception as error:
                sys.exit(f"an ordinary exception: {{error!r}}")
            except BaseException as error:
                return error
            sys.exit("no fault")
        """)
    return subprocess.run(
        [sys.executable, "-c", prologue + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


def test_thrown_exception_becomes_the_internal_fault(fault_build):
    result = run_child(
        fault_build,
        """
        diff = vorel_api.PyGraphDiff()
        diff.add_node(A, {"label": "kept"})
        diff.add_edge(A, B, 1.0)
        before = (diff.num_nodes(), diff.num_edges(), diff.to_bytes())
        calls = [
            lambda id: diff.add_node(id, {"label": "lost"}),
            lambda id: diff.delete_node(id),
            lambda id: diff.add_edge(A, id, 2.0),
            lambda id: diff.delete_edge(id, B),
        ]
        classes = set()
        for call in calls:
            for id in (STD_FAULT, OTHER_FAULT):
                fault = fault_of(lambda: call(id))
                classes.add(type(fault))
                print(repr(fault.args[0]) if id == STD_FAULT else len(fault.args))
                # The borrow was given back: a writing and a reading call both work at once.
                assert (diff.num_nodes(), diff.num_edges(), diff.to_bytes()) == before
        (cls,) = classes
        print(cls.__bases__ == (BaseException,), issubclass(cls, Exception), len(cls.__doc__) > 0)
        diff.add_node(B, {"label": "usable"})
        diff.clear()
        print(diff.num_nodes(), diff.to_bytes() == bytes(32))
        """,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split("\n") == ["'injected fault'", "1"] * 4 + [
        "True False True",
        "0 True",
        "",
    ]
    # The frame reports nothing on stderr for a fault that it raises itself.
    assert result.stderr == ""


def test_fault_from_python_code_is_resumed(fault_build):
    result = run_child(
        fault_build,
        """
        cls = type(fault_of(lambda: vorel_api.PyGraphDiff().delete_node(STD_FAULT)))
        diff, other = vorel_api.PyGraphDiff(), vorel_api.PyGraphDiff()
        before = diff.to_bytes()

        class Unprintable(cls):
            def __str__(self):
                raise ValueError("no text")

        def nested_fault():
            other.add_node(STD_FAULT, {})  # a fault of a call on another instance

        raised = [cls("raised by a hook"), Unprintable("hidden"), None]
        for item in raised:
            class Weight:
                def __float__(self):
                    if item is None:
                        nested_fault()
                    raise item

            print("--", flush=True)
            print("--", file=sys.stderr, flush=True)
            fault = fault_of(lambda: diff.add_edge(A, B, Weight()))
            print(type(fault) is cls, fault is not item, repr(fault.args), flush=True)
            assert diff.to_bytes() == before
        diff.add_edge(A, B, 1.0)
        other.add_edge(A, B, 1.0)
        print(diff.num_edges(), other.num_edges())
        """,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split("\n") == [
        "--",
        "True True ('raised by a hook',)",
        "--",
        "True True ('Unwrapped panic from Python code',)",
        "--",
        "True True ('injected fault',)",
        "1 1",
        "",
    ]
    reports = result.stderr.split("--\n")[1:]
    assert len(reports) == 3
    for report, text in zip(reports, ["raised by a hook", "hidden", "injected fault"]):
        lines = report.splitlines()
        # A banner line, the stack trace header, then the trace of the fault being resumed.
        assert len(lines) > 3 and lines[0] and lines[1] == "Python stack trace below:", report
        assert lines[2] == "Traceback (most recent call last):", report
        assert "__float__" in report, report
        if text != "hidden":  # str() of that one fails, so the trace cannot show its text
            assert text in report, report
