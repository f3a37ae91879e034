"""Fixtures shared by the tests of the module's Python face."""

import ctypes

import pytest

import support
import vorel_api
from support import IS_PYPY


@pytest.fixture
def diff():
    return vorel_api.PyGraphDiff()


@pytest.fixture
def state():
    """support.state, for the tests that take it as a fixture."""
    return support.state


@pytest.fixture
def bind_foreign():
    """Binds a method of PyGraphDiff to a receiver of another class, past the interpreter's own
    descriptor check, so that the module's receiver check is what answers.

    CPython checks the receiver when a method is looked up through its descriptor, but a
    function made from the method's definition with PyCFunction_NewEx takes any receiver. PyPy
    checks the receiver of a method on every call and its ctypes cannot hand objects to the C
    API, so a foreign receiver never reaches the module there."""
    if IS_PYPY:
        pytest.skip("PyPy checks a method's receiver on every call; none gets past it")

    new_function = ctypes.pythonapi.PyCFunction_NewEx
    new_function.restype = ctypes.py_object
    new_function.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p]
    pointer = ctypes.sizeof(ctypes.c_void_p)

    def bind(name, receiver):
        descriptor = vorel_api.PyGraphDiff.__dict__[name]
        # A method descriptor is the object header, then its class, name and qualified name,
        # then the pointer to the method's definition, whose first field is the name.
        definition = ctypes.c_void_p.from_address(id(descriptor) + 5 * pointer).value
        if ctypes.c_char_p.from_address(definition).value != name.encode():
            pytest.skip("this CPython lays out method descriptors differently")
        return new_function(definition, receiver, None)

    return bind
