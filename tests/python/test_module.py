"""The module and its class: what import gives, the constructor, the methods without arguments,
the receiver check, a second initialisation, the exported symbols, and the fault paths that end
in the internal-fault exception or end the process."""

import ctypes
import importlib.util
import re
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vorel_api
from support import IS_PYPY, SANITIZED, NoQualnameMeta, run_in_child

METHODS = [
    "num_nodes",
    "num_edges",
    "add_node",
    "delete_node",
    "add_edge",
    "delete_edge",
    "to_bytes",
    "clear",
    "to_bytes_and_clear",
]
A = bytes(range(16))
B = bytes(range(16, 32))


def test_module_exposes_only_the_class():
    assert vorel_api.__all__ == ["PyGraphDiff"]
    assert type(vorel_api.__all__) is list
    public = {name for name in dir(vorel_api) if not name.startswith("_")}
    assert public == {"PyGraphDiff"}
    assert not hasattr(vorel_api, "InternalFault")


def test_version_is_the_one_in_pyproject():
    pyproject = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    version = re.search(r'^version = "(.+)"$', pyproject, re.M).group(1)
    assert type(vorel_api.__version__) is str
    assert vorel_api.__version__ == version


@pytest.mark.skipif(IS_PYPY, reason="PyPy drops an empty module docstring")
def test_module_docstring_is_empty():
    assert vorel_api.__doc__ == ""


def test_class_names():
    cls = vorel_api.PyGraphDiff
    assert cls.__name__ == "PyGraphDiff"
    assert cls.__qualname__ == "PyGraphDiff"
    assert cls.__module__ == "builtins"
    assert type(cls()) is cls
    assert cls.__bases__ == (object,)


@pytest.mark.skipif(IS_PYPY, reason="PyPy hides the docstrings and text signatures of methods")
def test_text_signatures():
    cls = vorel_api.PyGraphDiff
    # CPython 3.9 cuts the signature off a docstring given to PyType_FromSpec.
    assert cls.__text_signature__ == (None if sys.version_info < (3, 10) else "()")
    assert cls.__doc__ in ("", None)
    signatures = {name: getattr(cls, name).__text_signature__ for name in METHODS}
    assert signatures == {
        "num_nodes": "($self)",
        "num_edges": "($self)",
        "add_node": "($self, id, update)",
        "delete_node": "($self, id)",
        "add_edge": "($self, from, to, weight)",
        "delete_edge": "($self, from, to)",
        "to_bytes": "($self)",
        "clear": "($self)",
        "to_bytes_and_clear": "($self)",
    }
    assert all(getattr(cls, name).__doc__ is None for name in METHODS)


def test_methods_are_in_table_order():
    defined = [name for name in vorel_api.PyGraphDiff.__dict__ if name in METHODS]
    assert defined == METHODS


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "PyGraphDiff.__new__() takes 0 positional arguments but 1 was given"),
        ((1, 2), {}, "PyGraphDiff.__new__() takes 0 positional arguments but 2 were given"),
        ((1, 2, 3), {}, "PyGraphDiff.__new__() takes 0 positional arguments but 3 were given"),
        ((), {"x": 1}, "PyGraphDiff.__new__() got an unexpected keyword argument 'x'"),
        ((), {"b": 1, "a": 2}, "PyGraphDiff.__new__() got an unexpected keyword argument 'b'"),
        ((1,), {"x": 1}, "PyGraphDiff.__new__() takes 0 positional arguments but 1 was given"),
    ],
)
def test_constructor_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        vorel_api.PyGraphDiff(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


def test_constructor_accepts_empty_keywords():
    assert vorel_api.PyGraphDiff(**{}).num_nodes() == 0


@pytest.mark.skipif(IS_PYPY, reason="PyPy lets a class without the base-type flag be subclassed")
def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Sub(vorel_api.PyGraphDiff):
            pass


@pytest.mark.skipif(not IS_PYPY, reason="only PyPy lets PyGraphDiff be subclassed")
def test_instances_of_a_subclass_pass_the_receiver_check():
    class Sub(vorel_api.PyGraphDiff):
        pass

    sub = Sub()
    sub.add_node(A, {})
    sub.add_edge(A, B, 1.0)
    assert (sub.num_nodes(), sub.num_edges()) == (1, 1)


@pytest.mark.skipif(IS_PYPY, reason="PyPy gives instances of extension classes a dictionary")
def test_instances_take_no_attributes(diff):
    with pytest.raises(AttributeError):
        diff.x = 1
    assert not hasattr(diff, "__dict__")


def test_counts_start_at_zero(diff):
    assert diff.num_nodes() == 0
    assert diff.num_edges() == 0
    assert type(diff.num_nodes()) is int
    assert type(diff.num_edges()) is int


def test_clear_empties_and_can_be_repeated(diff, state):
    diff.add_node(A, {"label": "a"})
    diff.delete_node(B)
    diff.add_edge(A, A, 1.0)
    diff.delete_edge(B, A)
    assert (diff.num_nodes(), diff.num_edges()) == (2, 2)
    assert diff.clear() is None
    assert state(diff) == state(vorel_api.PyGraphDiff())
    assert diff.clear() is None
    assert (diff.num_nodes(), diff.num_edges()) == (0, 0)
    diff.add_node(B, {})
    assert (diff.num_nodes(), diff.num_edges()) == (1, 0)


@pytest.mark.parametrize(
    "name", ["num_nodes", "num_edges", "to_bytes", "clear", "to_bytes_and_clear"]
)
def test_methods_without_arguments_refuse_them(diff, state, name):
    diff.add_node(A, {})
    before = state(diff)
    with pytest.raises(TypeError):
        getattr(diff, name)(1)
    with pytest.raises(TypeError):
        getattr(diff, name)(x=1)
    assert state(diff) == before


ARGUMENTS = {
    "num_nodes": (),
    "num_edges": (),
    "add_node": (A, {}),
    "delete_node": (A,),
    "add_edge": (A, B, 1.0),
    "delete_edge": (A, B),
    "to_bytes": (),
    "clear": (),
    "to_bytes_and_clear": (),
}


@pytest.mark.parametrize("name", METHODS)
def test_receiver_of_another_class(bind_foreign, name):
    class Local:
        pass

    cases = [
        (1, "'int' object cannot be converted to 'PyGraphDiff'"),
        (Local(), f"'{Local.__qualname__}' object cannot be converted to 'PyGraphDiff'"),
    ]
    for receiver, message in cases:
        with pytest.raises(TypeError) as caught:
            bind_foreign(name, receiver)(*ARGUMENTS[name])
        assert str(caught.value) == message
        assert caught.value.__cause__ is None


def test_receiver_of_a_class_without_a_readable_name(bind_foreign):
    class Odd(metaclass=NoQualnameMeta):
        pass

    with pytest.raises(TypeError) as caught:
        bind_foreign("num_nodes", Odd())()
    assert str(caught.value) == (
        "'<failed to extract type name>' object cannot be converted to 'PyGraphDiff'"
    )


def test_second_import_gives_the_same_module():
    spec = importlib.util.spec_from_file_location("vorel_api", vorel_api.__file__)
    again = importlib.util.module_from_spec(spec)
    assert again is vorel_api
    assert again.PyGraphDiff is vorel_api.PyGraphDiff
    assert vorel_api.__all__ == ["PyGraphDiff"]


@pytest.mark.skipif(IS_PYPY, reason="PyPy's ctypes cannot receive objects from the C API")
def test_second_initialisation_gives_the_same_module():
    entry = ctypes.PyDLL(vorel_api.__file__).PyInit_vorel_api
    entry.restype = ctypes.py_object
    first = entry()
    second = entry()
    assert first is vorel_api
    assert second is vorel_api
    assert first.PyGraphDiff is vorel_api.PyGraphDiff
    assert vorel_api.__all__ == ["PyGraphDiff"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_only_the_entry_point_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", vorel_api.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_vorel_api"]


# ---- Fault paths, each in a child process with its address space capped ----

CAPPED = textwrap.dedent(
    """
    import resource, sys
    import vorel_api

    def cap(headroom):
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = size * 1024 + headroom
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    """
)


# The address sanitizer reserves terabytes of address space for its shadow memory, so a capped
# child cannot even start under it.
needs_plain_address_space = pytest.mark.skipif(
    SANITIZED, reason="the address sanitizer cannot run with a capped address space"
)


def run_capped(body):
    return run_in_child(CAPPED + textwrap.dedent(body), timeout=300)


@needs_plain_address_space
def test_running_out_of_native_memory_ends_the_process():
    result = run_capped(
        """
        import gc

        # The node table is grown to a size whose next doubling (about 39 MB, at 860,160 nodes)
        # needs more than the headroom, with the store of updates already able to hold a
        # million, so that the diff's allocation, not one of the interpreter's own, is the one
        # that fails; the interpreter's garbage until then is a few megabytes.
        diff = vorel_api.PyGraphDiff()
        for number in range(600_000):
            diff.add_node(number.to_bytes(16, "little"), {})
        diff.num_nodes()
        gc.collect()
        cap(24 << 20)
        for number in range(600_000, 1 << 26):
            diff.add_node(number.to_bytes(16, "little"), {})
        print("the diff never ran out of memory")
        """
    )
    assert result.returncode == -signal.SIGABRT, result.stdout + result.stderr
    assert "vorel_api: out of native memory" in result.stderr
    assert "MemoryError" not in result.stderr


@needs_plain_address_space
@pytest.mark.skipif(
    IS_PYPY, reason="under the cap PyPy fails its own allocation after the call, with MemoryError"
)
def test_internal_fault():
    # 200000 nodes with 100-byte labels: encoding allocates a few MB (a slot per node for its
    # size's text), then needs a 29 MB bytes object. With 16 MB to spare the first fits and the
    # result does not, which is the one fault that Python code can bring about. The fault is then
    # raised again from Python code that a conversion runs, where it must go on as a fault.
    result = run_capped(
        """
        diff = vorel_api.PyGraphDiff()
        for number in range(200000):
            diff.add_node(number.to_bytes(16, "little"), {"label": "x" * 100})
        diff.num_nodes()  # applies the pending changes before the cap
        cap(16 << 20)
        try:
            diff.to_bytes()
        except Exception as error:
            sys.exit(f"ordinary exception {error!r}")
        except BaseException as error:
            fault = error
        else:
            sys.exit("the result was made")
        uncapped = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (uncapped, uncapped))

        cls = type(fault)
        print(cls.__module__ + "." + cls.__name__, cls.__bases__ == (BaseException,))
        print(repr(fault.args))
        print(repr(cls.__doc__))

        class Unprintable(cls):
            def __str__(self):
                raise ValueError("no text")

        for raised in [fault, Unprintable("hidden")]:
            class Weight:
                def __float__(self):
                    raise raised
            try:
                diff.add_edge(bytes(16), bytes(16), Weight())
            except Exception as error:
                sys.exit(f"ordinary exception {error!r}")
            except BaseException as error:
                print(type(error) is cls, repr(error.args))
        print(diff.num_nodes(), diff.num_edges())
        """
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    doc = lines.pop(2)
    assert "native code" in doc and "faults" in doc and "BaseException" in doc
    assert lines == [
        "vorel_api.InternalFault True",
        "('Python API call failed',)",
        "True ('Python API call failed',)",
        "True ('Unwrapped panic from Python code',)",
        "200000 0",
    ]
    # The interpreter's own error is printed before the first fault is raised; each resumed
    # fault is announced with its trace.
    assert "MemoryError" in result.stderr
    assert result.stderr.count("Python stack trace below:") == 2
