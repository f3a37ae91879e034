"""Conversions that run the caller's Python code, which may free what the module is using, make
the module's messages fail, or hand it an object whose C view lies about its length.

Each case runs in a child process, since the faults it guards against end the process (a read
through a freed class, an abort inside the interpreter while formatting a message). The child
prints one line: "ok" and the node's JSON text, or the exception's type and text, its cause's
type and text, and the diff's node count (a failed call must leave the diff empty).
"""

import pytest

from support import IS_PYPY, run_in_child

PRELUDE = """
import gc
from vorel_api import PyGraphDiff

class Reaper(str):
    '''A str whose destruction runs the cycle collector.'''
    def __del__(self):
        gc.collect()

class Plain:
    pass

def reassigning(hooked, text, namespace):
    '''A class made by a metaclass whose read of the attribute `hooked` gives the only instance
    another class and returns a Reaper: once the module lets go of that text, nothing keeps the
    class alive but the module's own reference. Returns the instance.'''
    victim = []
    class Meta(type):
        def __getattribute__(cls, name):
            if name == hooked and victim:
                victim.pop().__class__ = Plain
                return Reaper(text)
            return super().__getattribute__(name)
        def __repr__(cls):
            if hooked == "__repr__" and victim:
                victim.pop().__class__ = Plain
                return Reaper(text)
            return type.__repr__(cls)
    value = Meta("bool_", (), dict(namespace))()
    victim.append(value)
    return value

def outcome(call):
    d = PyGraphDiff()
    try:
        call(d)
    except BaseException as error:
        cause = error.__cause__
        print(type(error).__name__, "|", error, "|",
              type(cause).__name__ if cause is not None else "-", "|", cause, "|", d.num_nodes())
    else:
        raw = d.to_bytes()
        start, end = raw.find(b"{"), raw.rfind(b"}") + 1
        print("ok", raw[start:end].decode() if start >= 0 else d.num_edges())
"""

ID = "bytes(16)"
# PyPy's C view of an object keeps the class that the object had when it was first handed to C.
RENAMED_CLASS = "bool_" if IS_PYPY else "Plain"
NUMPY = {"__module__": "numpy"}


def no_bool_with_repr(body):
    """A numpy-named class without __bool__ whose metaclass's __repr__ runs `body`."""
    return f"""
class Meta(type):
    def __repr__(cls):
        {body}
Kind = Meta("bool_", (), {NUMPY!r})
outcome(lambda d: d.add_node({ID}, {{"show_label": Kind()}}))
"""


def keyword_with_str(body, call):
    """A keyword that is a str subclass whose __str__ runs `body`, passed to `call`."""
    return f"""
class Keyword(str):
    def __str__(self):
        {body}
outcome(lambda d: {call}(**{{Keyword("bogus"): 1}}))
"""


# name, child code, the line it must print, and why an interpreter cannot produce the case
CASES = [
    # ---- A class freed while the module reads it ----
    ("numpy check: class reassigned while its names are read",
     f"""value = reassigning("__module__", "numpy",
                         {{"__bool__": lambda self: True, "__name__": "bool_"}})
outcome(lambda d: d.add_node({ID}, {{"show_label": value}}))""",
     'ok {"showLabel":true}', None),
    ("numpy check: class reassigned, then not numpy's",
     f"""value = reassigning("__module__", "other", {{}})
outcome(lambda d: d.add_node({ID}, {{"show_label": value}}))""",
     f"TypeError | argument 'update': '{RENAMED_CLASS}' object cannot be converted to 'PyBool' | "
     "- | None | 0", None),
    ("type name: class reassigned while __qualname__ is read",
     """value = reassigning("__qualname__", "Gone", {})
outcome(lambda d: d.add_node(value, {}))""",
     "TypeError | argument 'id': failed to extract field PyUuid.0 | TypeError | "
     "'Gone' object cannot be converted to 'PyBytes' | 0", None),
    ("missing __bool__: class reassigned while str() of it runs",
     f"""value = reassigning("__repr__", "<gone>", {NUMPY!r})
outcome(lambda d: d.add_node({ID}, {{"show_label": value}}))""",
     "TypeError | argument 'update': object of type '<gone>' does not define a '__bool__' "
     "conversion | - | None | 0", None),
    ("numpy check: reading the class's __name__ raises",
     f"""class Meta(type):
    def __getattribute__(cls, name):
        if name == "__name__":
            raise KeyError(name)
        return super().__getattribute__(name)
Kind = Meta("bool_", (), {NUMPY!r})
outcome(lambda d: d.add_node({ID}, {{"show_label": Kind()}}))""",
     "TypeError | argument 'update': 'bool_' object cannot be converted to 'PyBool' | - | None | 0",
     "PyPy reads a class's __name__ as it first hands an instance to C, and its C-API layer "
     "dies when that raises, before the module sees the object"),
    ("__index__ drops the last other reference to its object",
     f"""update = {{}}
class Index:
    def __index__(self):
        update.clear()
        self.__class__ = Plain
        gc.collect()
        return 7
update["red"] = Index()
outcome(lambda d: d.add_node({ID}, update))""",
     'ok {"red":7}', None),
    ("__float__ drops the last other reference to its object",
     f"""args = [{ID}, {ID}]
class Weight:
    def __float__(self):
        args.clear()
        self.__class__ = Plain
        gc.collect()
        return 0.5
args.append(Weight())
outcome(lambda d: d.add_edge(**dict(zip(["from", "to", "weight"], args))))""",
     "ok 1", None),
    # ---- Messages about objects whose str() or repr() raises ----
    ("method: unknown keyword whose __str__ raises",
     keyword_with_str("raise ValueError('no text')", "d.add_node"),
     "ValueError | no text | - | None | 0", None),
    ("constructor: unknown keyword whose __str__ raises",
     keyword_with_str("raise ValueError('no text')", "PyGraphDiff"),
     "ValueError | no text | - | None | 0", None),
    ("method: unknown keyword shown as its __str__ renders it",
     keyword_with_str("return 'rendered'", "d.delete_node"),
     "TypeError | PyGraphDiff.delete_node() got an unexpected keyword argument 'rendered' | - | "
     "None | 0", None),
    ("numpy look-alike without __bool__ whose class's repr raises",
     no_bool_with_repr("raise ValueError('no repr')"),
     "ValueError | no repr | - | None | 0", None),
    ("the same, raising exactly TypeError, which gets the argument's prefix",
     no_bool_with_repr("raise TypeError('no repr')"),
     "TypeError | argument 'update': no repr | - | None | 0", None),
    ("a TypeError from __index__ whose own text cannot be made",
     f"""class Text:
    def __str__(self):
        raise ValueError('no text')
class Index:
    def __index__(self):
        raise TypeError(Text())
outcome(lambda d: d.add_node({ID}, {{"red": Index()}}))""",
     "ValueError | no text | - | None | 0", None),
    # ---- C views that lie about their length ----
    ("bytes subclass: 15 bytes, __len__ says 16",
     """class Lying(bytes):
    def __len__(self):
        return 16
outcome(lambda d: d.add_node(Lying(bytes(15)), {}))""",
     "TypeError | argument 'id': failed to extract field PyUuid.0 | Exception | "
     "Expected 16 bytes. | 0", None),
    ("bytes subclass: 17 bytes, __len__ says 16",
     """class Lying(bytes):
    def __len__(self):
        return 16
outcome(lambda d: d.delete_node(Lying(bytes(17))))""",
     "TypeError | argument 'id': failed to extract field PyUuid.0 | Exception | "
     "Expected 16 bytes. | 0",
     "PyPy's C-API layer refuses to make the C view of a bytes subclass longer than its __len__ "
     "(ValueError from bytes_attach) before the module sees it"),
    ("str subclass label and url: 6 characters, __len__ says 2 or 100",
     f"""class Short(str):
    def __len__(self):
        return 2
class Long(str):
    def __len__(self):
        return 100
outcome(lambda d: d.add_node({ID}, {{"label": Short("abcdef"), "url": Long("ghijkl")}}))""",
     'ok {"label":"abcdef","url":"ghijkl"}', None),
    ("keywords that are str subclasses whose __len__ lies",
     f"""class Long(str):
    def __len__(self):
        return 100
class Short(str):
    def __len__(self):
        return 1
outcome(lambda d: d.add_node(**{{Long("id"): {ID}, Short("update"): {{"red": 1}}}}))""",
     'ok {"red":1}', None),
]


@pytest.mark.parametrize(
    "code, expected, unavailable",
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_conversion_survives(code, expected, unavailable):
    if unavailable and IS_PYPY:
        pytest.skip(unavailable)
    child = run_in_child(PRELUDE + code)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip().splitlines()[-1] == expected
