"""The four methods with arguments: every exception a bad call can get (type, message and cause,
in the order the checks run), the stored effect of good values, re-entrant calls from Python
code that a conversion runs, and the reference counts of arguments."""

import gc
import json
import math
import operator
import sys

import pytest

import vorel_api
from decoder import decode
from support import (
    IS_PYPY,
    Bytes,
    Float,
    Floatable,
    Indexable,
    Int,
    NoQualnameMeta,
    Raising,
    Str,
    as_float32,
    cause_of,
)

A = bytes(range(16))
B = bytes(range(16, 32))
C = bytes(range(32, 48))

OUT_OF_RANGE = "out of range integral type conversion attempted"
PYUUID = "failed to extract field PyUuid.0"


def interpreter_message(function, value):
    """The text of the TypeError or OverflowError that the interpreter's own conversion raises;
    the module passes such texts on, prefixed or not, and does not fix them."""
    try:
        function(value)
    except (TypeError, OverflowError, UnicodeError) as error:
        return str(error)
    raise AssertionError(f"{function} accepted {value!r}")


def as_float(value):
    # math.sqrt converts its argument exactly as PyFloat_AsDouble does.
    return math.sqrt(value)


class NumpyLike:
    """Makes objects of a class named like numpy's boolean, without numpy."""

    @staticmethod
    def make(name="bool_", **members):
        return type(name, (), {"__module__": "numpy", **members})()


def numpy_bool_returning(result, name="bool_"):
    return NumpyLike.make(name, __bool__=lambda self: result)


def numpy_bool_raising(error):
    def hook(self):
        raise error

    return NumpyLike.make("bool", __bool__=hook)


class LabelKey:
    """A dict key that collides with "label" and runs `on_eq` when the lookup compares it."""

    def __init__(self, on_eq):
        self.on_eq = on_eq

    def __hash__(self):
        return hash("label")

    def __eq__(self, other):
        return self.on_eq()


def raise_(error):
    raise error


class NoQualname(metaclass=NoQualnameMeta):
    pass


def chained_type_error():
    try:
        raise ValueError("inner")
    except ValueError as inner:
        error = TypeError("outer")
        error.__cause__ = inner
        return error


class TypeErrorSub(TypeError):
    pass


def mismatch(type_name, target):
    return f"'{type_name}' object cannot be converted to '{target}'"


def update_error(text):
    return "argument 'update': " + text


# (call, exception type, message, cause as (type, message) or None). A message of None stands
# for the interpreter's own text, which is checked only for not being rewritten.
BAD_CALLS = [
    # Parser.
    (lambda d: d.add_node(), TypeError,
     "PyGraphDiff.add_node() missing 2 required positional arguments: 'id' and 'update'", None),
    (lambda d: d.add_node(A), TypeError,
     "PyGraphDiff.add_node() missing 1 required positional argument: 'update'", None),
    (lambda d: d.add_node(update={}), TypeError,
     "PyGraphDiff.add_node() missing 1 required positional argument: 'id'", None),
    (lambda d: d.delete_node(), TypeError,
     "PyGraphDiff.delete_node() missing 1 required positional argument: 'id'", None),
    (lambda d: d.add_edge(), TypeError,
     "PyGraphDiff.add_edge() missing 3 required positional arguments: 'from', 'to', and 'weight'",
     None),
    (lambda d: d.add_edge(A, weight=1.0), TypeError,
     "PyGraphDiff.add_edge() missing 1 required positional argument: 'to'", None),
    (lambda d: d.add_edge(**{"to": B}), TypeError,
     "PyGraphDiff.add_edge() missing 2 required positional arguments: 'from' and 'weight'", None),
    (lambda d: d.delete_edge(A), TypeError,
     "PyGraphDiff.delete_edge() missing 1 required positional argument: 'to'", None),
    (lambda d: d.delete_node(A, A), TypeError,
     "PyGraphDiff.delete_node() takes 1 positional arguments but 2 were given", None),
    (lambda d: d.add_edge(A, B, 1.0, 2.0), TypeError,
     "PyGraphDiff.add_edge() takes 3 positional arguments but 4 were given", None),
    (lambda d: d.add_node(A, {}, 1, bogus=1), TypeError,
     "PyGraphDiff.add_node() takes 2 positional arguments but 3 were given", None),
    (lambda d: d.add_node(A, {}, id=A), TypeError,
     "PyGraphDiff.add_node() got multiple values for argument 'id'", None),
    (lambda d: d.add_node(A, {}, update={}), TypeError,
     "PyGraphDiff.add_node() got multiple values for argument 'update'", None),
    (lambda d: d.delete_edge(A, B, weight=1.0), TypeError,
     "PyGraphDiff.delete_edge() got an unexpected keyword argument 'weight'", None),
    (lambda d: d.add_node(A, bogus=1), TypeError,
     "PyGraphDiff.add_node() got an unexpected keyword argument 'bogus'", None),
    (lambda d: d.add_node(A, {}, bogus=1, id=A), TypeError,
     "PyGraphDiff.add_node() got an unexpected keyword argument 'bogus'", None),
    (lambda d: d.add_node(A, {}, id=A, bogus=1), TypeError,
     "PyGraphDiff.add_node() got multiple values for argument 'id'", None),
    (lambda d: d.add_node(A, {}, **{"\udcff": 1}), TypeError,
     "PyGraphDiff.add_node() got an unexpected keyword argument '\udcff'", None),
    (lambda d: d.add_node(A, {}, **{"Id": 1}), TypeError,
     "PyGraphDiff.add_node() got an unexpected keyword argument 'Id'", None),
    (lambda d: d.add_node(None, None, None), TypeError,
     "PyGraphDiff.add_node() takes 2 positional arguments but 3 were given", None),
    # Ids.
    (lambda d: d.add_node("a" * 16, {}), TypeError, "argument 'id': " + PYUUID,
     (TypeError, mismatch("str", "PyBytes"))),
    (lambda d: d.add_node(bytearray(16), {}), TypeError, "argument 'id': " + PYUUID,
     (TypeError, mismatch("bytearray", "PyBytes"))),
    (lambda d: d.delete_node(memoryview(A)), TypeError, "argument 'id': " + PYUUID,
     (TypeError, mismatch("memoryview", "PyBytes"))),
    (lambda d: d.delete_node(None), TypeError, "argument 'id': " + PYUUID,
     (TypeError, mismatch("NoneType", "PyBytes"))),
    (lambda d: d.delete_node(NoQualname()), TypeError, "argument 'id': " + PYUUID,
     (TypeError, mismatch("<failed to extract type name>", "PyBytes"))),
    (lambda d: d.add_node(A[:15], {}), TypeError, "argument 'id': " + PYUUID,
     (Exception, "Expected 16 bytes.")),
    (lambda d: d.add_node(A + b"x", {}), TypeError, "argument 'id': " + PYUUID,
     (Exception, "Expected 16 bytes.")),
    (lambda d: d.delete_node(b""), TypeError, "argument 'id': " + PYUUID,
     (Exception, "Expected 16 bytes.")),
    (lambda d: d.delete_node(Bytes(A[:8])), TypeError, "argument 'id': " + PYUUID,
     (Exception, "Expected 16 bytes.")),
    (lambda d: d.add_edge(1, 2, "x"), TypeError, "argument 'from': " + PYUUID,
     (TypeError, mismatch("int", "PyBytes"))),
    (lambda d: d.add_edge(A, 2, "x"), TypeError, "argument 'to': " + PYUUID,
     (TypeError, mismatch("int", "PyBytes"))),
    (lambda d: d.delete_edge(b"", A), TypeError, "argument 'from': " + PYUUID,
     (Exception, "Expected 16 bytes.")),
    (lambda d: d.delete_edge(A, b""), TypeError, "argument 'to': " + PYUUID,
     (Exception, "Expected 16 bytes.")),
    (lambda d: d.add_node(b"", None), TypeError, "argument 'id': " + PYUUID,
     (Exception, "Expected 16 bytes.")),
    # Update dict.
    (lambda d: d.add_node(A, None), TypeError, update_error(mismatch("NoneType", "PyDict")), None),
    (lambda d: d.add_node(A, [("label", "a")]), TypeError,
     update_error(mismatch("list", "PyDict")), None),
    (lambda d: d.add_node(A, {"label": None}), TypeError,
     update_error(mismatch("NoneType", "PyString")), None),
    (lambda d: d.add_node(A, {"url": b"u"}), TypeError,
     update_error(mismatch("bytes", "PyString")), None),
    (lambda d: d.add_node(A, {"label": 1, "red": 999}), TypeError,
     update_error(mismatch("int", "PyString")), None),
    (lambda d: d.add_node(A, {"show_label": 1, "url": 2}), TypeError,
     update_error(mismatch("int", "PyString")), None),
    (lambda d: d.add_node(A, {"label": "\udcff"}), UnicodeEncodeError,
     interpreter_message(lambda s: s.encode("utf-8"), "\udcff"), None),
    (lambda d: d.add_node(A, {"size": "1.0"}), TypeError,
     update_error(interpreter_message(as_float, "1.0")), None),
    (lambda d: d.add_node(A, {"size": None}), TypeError,
     update_error(interpreter_message(as_float, None)), None),
    (lambda d: d.add_node(A, {"size": 10**400}), OverflowError,
     interpreter_message(as_float, 10**400), None),
    (lambda d: d.add_node(A, {"size": Floatable("x")}), TypeError,
     update_error(interpreter_message(as_float, Floatable("x"))), None),
    (lambda d: d.add_node(A, {"red": 256}), OverflowError, OUT_OF_RANGE, None),
    (lambda d: d.add_node(A, {"red": -1}), OverflowError, OUT_OF_RANGE, None),
    (lambda d: d.add_node(A, {"green": 1000}), OverflowError, OUT_OF_RANGE, None),
    (lambda d: d.add_node(A, {"blue": Indexable(-1)}), OverflowError, OUT_OF_RANGE, None),
    (lambda d: d.add_node(A, {"blue": Int(300)}), OverflowError, OUT_OF_RANGE, None),
    (lambda d: d.add_node(A, {"red": 2**70}), OverflowError, None, None),
    (lambda d: d.add_node(A, {"red": 1.0}), TypeError,
     update_error(interpreter_message(operator.index, 1.0)), None),
    (lambda d: d.add_node(A, {"green": None}), TypeError,
     update_error(interpreter_message(operator.index, None)), None),
    (lambda d: d.add_node(A, {"blue": "1"}), TypeError,
     update_error(interpreter_message(operator.index, "1")), None),
    (lambda d: d.add_node(A, {"red": Indexable(1.5)}), TypeError,
     update_error(interpreter_message(operator.index, Indexable(1.5))), None),
    (lambda d: d.add_node(A, {"show_label": 1}), TypeError,
     update_error(mismatch("int", "PyBool")), None),
    (lambda d: d.add_node(A, {"show_label": None}), TypeError,
     update_error(mismatch("NoneType", "PyBool")), None),
    (lambda d: d.add_node(A, {"show_label": "yes"}), TypeError,
     update_error(mismatch("str", "PyBool")), None),
    (lambda d: d.add_node(A, {"show_label": NumpyLike.make()}), TypeError,
     update_error("object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"),
     None),
    (lambda d: d.add_node(A, {"show_label": NumpyLike.make("bool")}), TypeError,
     update_error("object of type '<class 'numpy.bool'>' does not define a '__bool__' conversion"),
     None),
    (lambda d: d.add_node(A, {"show_label": NumpyLike.make("boolean")}), TypeError,
     update_error(mismatch("boolean", "PyBool")), None),
    (lambda d: d.add_node(A, {"show_label": numpy_bool_returning(1)}), TypeError,
     update_error(mismatch("int", "PyBool")), None),
    (lambda d: d.add_node(A, {"show_label": numpy_bool_returning(None, "bool")}), TypeError,
     update_error(mismatch("NoneType", "PyBool")), None),
    # Python code run by a conversion: TypeError exactly is prefixed, anything else passes.
    (lambda d: d.add_node(A, {"show_label": numpy_bool_raising(TypeError("hook"))}), TypeError,
     update_error("hook"), None),
    (lambda d: d.add_node(A, {"show_label": numpy_bool_raising(ValueError("hook"))}), ValueError,
     "hook", None),
    (lambda d: d.add_node(A, {"red": Raising(TypeError("hook"))}), TypeError,
     update_error("hook"), None),
    (lambda d: d.add_node(A, {"red": Raising(KeyError("hook"))}), KeyError, "'hook'", None),
    (lambda d: d.add_node(A, {"red": Raising(TypeErrorSub("hook"))}), TypeErrorSub, "hook", None),
    (lambda d: d.add_node(A, {"red": Raising(chained_type_error())}), TypeError,
     update_error("outer"), (ValueError, "inner")),
    (lambda d: d.add_node(A, {"size": Raising(TypeError("hook"))}), TypeError,
     update_error("hook"), None),
    (lambda d: d.add_node(A, {LabelKey(lambda: raise_(ValueError("eq"))): 1}), ValueError,
     "eq", None),
    (lambda d: d.add_node(A, {LabelKey(lambda: raise_(TypeError("eq"))): 1}), TypeError,
     update_error("eq"), None),
    # Weight.
    (lambda d: d.add_edge(A, B, "1.0"), TypeError,
     "argument 'weight': " + interpreter_message(as_float, "1.0"), None),
    (lambda d: d.add_edge(A, B, None), TypeError,
     "argument 'weight': " + interpreter_message(as_float, None), None),
    (lambda d: d.add_edge(A, B, 10**400), OverflowError,
     interpreter_message(as_float, 10**400), None),
    (lambda d: d.add_edge(A, B, Raising(TypeError("hook"))), TypeError,
     "argument 'weight': hook", None),
    (lambda d: d.add_edge(A, B, Raising(ArithmeticError("hook"))), ArithmeticError, "hook", None),
    (lambda d: d.add_edge(b"", B, None), TypeError, "argument 'from': " + PYUUID,
     (Exception, "Expected 16 bytes.")),
]


def fill(diff):
    diff.add_node(A, {"label": "a", "size": 1.5})
    diff.delete_node(C)
    diff.add_edge(A, B, 0.5)
    diff.delete_edge(B, A)


@pytest.mark.parametrize("call, error, message, cause", BAD_CALLS)
def test_bad_calls(diff, state, call, error, message, cause):
    fill(diff)
    before = state(diff)
    with pytest.raises(BaseException) as caught:
        call(diff)
    raised = caught.value
    assert type(raised) is error
    if message is None:
        assert not str(raised).startswith("argument ")
        assert str(raised) != OUT_OF_RANGE
    else:
        assert str(raised) == message
    assert cause_of(raised) == cause
    assert state(diff) == before
    # The borrow was given back: a writing call works.
    diff.add_node(C, {})
    assert diff.num_nodes() == 2


def test_parser_runs_before_the_receiver_check(bind_foreign):
    add_node = bind_foreign("add_node", 1)
    with pytest.raises(TypeError) as caught:
        add_node(A)
    assert str(caught.value) == (
        "PyGraphDiff.add_node() missing 1 required positional argument: 'update'"
    )
    # Past the parser, the receiver is checked before any argument is converted.
    with pytest.raises(TypeError) as caught:
        add_node(b"", None)
    assert str(caught.value) == "'int' object cannot be converted to 'PyGraphDiff'"
    assert caught.value.__cause__ is None


# ---- Good values and their stored effect ----


def stored_update(diff, node):
    """The update stored for `node`, read back from the encoding: JSON names, and a size as the
    32-bit float that the text stands for (None for NaN and infinities)."""
    update = json.loads(decode(diff.to_bytes()).nodes[node])
    if update.get("size") is not None:
        update["size"] = as_float32(update["size"])
    return update


def stored_weight_bits(diff, source, target):
    return decode(diff.to_bytes()).edges[source][target]


class LookupOverrides(dict):
    def __getitem__(self, key):
        return "from __getitem__"

    def __missing__(self, key):
        return "from __missing__"


@pytest.mark.parametrize(
    "update, stored",
    [
        ({}, {}),
        ({"Label": "a", "colour": 1, 7: None, ("red",): 1}, {}),
        ({"label": ""}, {"label": ""}),
        ({"label": "Ünï cødé ✓ 🙂"}, {"label": "Ünï cødé ✓ 🙂"}),
        ({"label": Str("sub")}, {"label": "sub"}),
        ({Str("label"): "key"}, {"label": "key"}),
        ({"url": "https://example.org/a?b=c"}, {"url": "https://example.org/a?b=c"}),
        ({"size": 3}, {"size": 3.0}),
        ({"size": True}, {"size": 1.0}),
        ({"size": 0.1}, {"size": as_float32(0.1)}),
        ({"size": -1.0}, {"size": -1.0}),
        ({"size": Floatable(-1.0)}, {"size": -1.0}),
        ({"size": Float(2.5)}, {"size": 2.5}),
        ({"size": 1e39}, {"size": None}),
        ({"size": -1e39}, {"size": None}),
        ({"size": math.nan}, {"size": None}),
        ({"red": 0, "green": 128, "blue": 255}, {"red": 0, "green": 128, "blue": 255}),
        ({"red": True, "green": False}, {"red": 1, "green": 0}),
        ({"blue": Int(7)}, {"blue": 7}),
        ({"red": Indexable(9)}, {"red": 9}),
        ({"show_label": True}, {"showLabel": True}),
        ({"show_label": False}, {"showLabel": False}),
        ({"show_label": numpy_bool_returning(True)}, {"showLabel": True}),
        ({"show_label": numpy_bool_returning(False, "bool")}, {"showLabel": False}),
        (
            {"blue": 3, "show_label": True, "url": "u", "green": 2, "label": "l", "red": 1,
             "size": 0.5},
            {"label": "l", "size": 0.5, "url": "u", "red": 1, "green": 2, "blue": 3,
             "showLabel": True},
        ),
        (LookupOverrides(label="stored"), {"label": "stored"}),
    ],
)
def test_good_updates(diff, update, stored):
    assert diff.add_node(A, update) is None
    assert diff.num_nodes() == 1
    assert stored_update(diff, A) == stored


def outcome(update):
    """What add_node makes of `update` on a diff that holds an earlier update of the node: the
    bytes, or the exception's type, text and cause."""
    diff = vorel_api.PyGraphDiff()
    diff.add_node(A, {"label": "before", "url": "u", "size": 2.0, "red": 1, "show_label": True})
    try:
        diff.add_node(A, update)
    except Exception as error:  # noqa: BLE001 - every exception is part of the outcome
        return type(error), str(error), cause_of(error)
    return diff.to_bytes()


@pytest.mark.parametrize("update", [
    {"label": "l", "size": 1.5},
    {"size": 3, "red": 0, "green": 255, "blue": 7, "show_label": False, "url": "", "label": "x"},
    {"label": "a label longer than fifteen bytes", "url": "ünï"},
    {"size": 10**400, "label": "\udcff"},
    {"red": 300, "label": "\udcff"},
    {"blue": -1, "green": 256},
    {"show_label": True, "size": 2**1030},
    {"size": 1e39, "red": True, "label": "x"},
    {"label": "x", "colour": 1},
    {"label": "x", "red": 1.0},
    {"label": Str("sub"), "size": Float(1.0)},
], ids=repr)
def test_updates_with_interned_keys_equal_those_with_keys_made_at_run_time(update):
    # Keys written in the source are interned, which lets the module read the dict in one pass;
    # keys made at run time are equal but other objects, and take the lookups. Both give the same
    # fields, the same first failure and an unchanged diff on failure.
    copied = {"".join(list(key)): value for key, value in update.items()}
    assert all(a is not b for a, b in zip(update, copied))
    assert outcome(update) == outcome(copied)


FLT_MAX = float.fromhex("0x1.fffffep127")
# Halfway between FLT_MAX and 2**128: from here on a double rounds to infinity.
OVERFLOW = float.fromhex("0x1.ffffffp127")
BELOW_OVERFLOW = float.fromhex("0x1.fffffefffffffp127")


@pytest.mark.parametrize(
    "weight, bits",
    [
        (1, 0x3F800000),
        (True, 0x3F800000),
        (-2, 0xC0000000),
        (Floatable(0.25), 0x3E800000),
        (Float(0.5), 0x3F000000),
        (0.1, 0x3DCCCCCD),
        (1 + 2**-24, 0x3F800000),  # tie, to the even neighbour below
        (1 + 3 * 2**-24, 0x3F800002),  # tie, to the even neighbour above
        (2**-149, 0x00000001),  # the smallest subnormal
        (2**-150, 0x00000000),  # tie between zero and it: zero is even
        (3 * 2**-150, 0x00000002),
        (-(2**-150), 0x80000000),
        (FLT_MAX, 0x7F7FFFFF),
        (BELOW_OVERFLOW, 0x7F7FFFFF),
        (-BELOW_OVERFLOW, 0xFF7FFFFF),
        (OVERFLOW, 0x7F800000),
        (-OVERFLOW, 0xFF800000),
        (1e300, 0x7F800000),
        (-(10**300), 0xFF800000),
        (math.inf, 0x7F800000),
        (-math.inf, 0xFF800000),
    ],
)
def test_good_weights(diff, weight, bits):
    assert diff.add_edge(A, B, weight) is None
    assert stored_weight_bits(diff, A, B) == bits


def test_arguments_by_keyword(diff):
    diff.add_node(update={"red": 1}, id=A)
    # A keyword name built at run time is not the interned one; it matches by its text.
    diff.add_node(**{"".join(["i", "d"]): B, "".join(["upd", "ate"]): {}})
    diff.add_edge(**{"from": A, "to": B, "weight": 2.0})
    diff.add_edge(B, weight=3.0, to=C)
    diff.delete_edge(to=A, **{"from": C})
    diff.delete_node(id=C)
    decoded = decode(diff.to_bytes())
    assert set(decoded.nodes) == {A, B}
    assert decoded.deleted_nodes == {C}
    assert decoded.edges == {A: {B: 0x40000000}, B: {}}
    assert decoded.deleted_edges == {B: {C}, C: {A}}


def test_ids_are_kept_as_given(diff):
    diff.add_node(Bytes(A), {})
    diff.delete_node(bytes(16))
    diff.add_edge(B, Bytes(C), 1.0)
    decoded = decode(diff.to_bytes())
    assert set(decoded.nodes) == {A}
    assert decoded.deleted_nodes == {bytes(16)}
    assert decoded.edges == {B: {C: 0x3F800000}}


def test_refused_edge_raises_nothing(diff, state):
    diff.delete_node(B)
    before = state(diff)
    assert diff.add_edge(A, B, 1.0) is None
    assert diff.add_edge(B, A, 1.0) is None
    assert state(diff) == before
    diff.add_node(B, {})
    diff.add_edge(A, B, 1.0)
    assert diff.num_edges() == 1


# Changes wait in a short log until something reads the diff. A diff read after every call and
# one read only at the end must hold the same changes, refusals included.
LONG_RUN = [("add_edge", bytes([i % 7]) * 16, bytes([i % 11]) * 16, i / 4) for i in range(150)]
WAITING_CHANGES = {
    "refused while the deletion stands, accepted once the node is added again": [
        ("delete_node", B),
        ("add_edge", A, B, 1.0),
        ("add_edge", B, A, 1.0),
        ("add_node", B, {"label": "back"}),
        ("add_edge", A, B, 2.0),
    ],
    "a waiting edge to a node deleted next becomes an edge deletion": [
        ("add_edge", A, B, 1.0),
        ("add_edge", A, C, 1.0),
        ("delete_node", B),
        ("add_edge", A, B, 3.0),
    ],
    "runs longer than a batch, cut by a node deletion": (
        LONG_RUN[:70] + [("delete_node", bytes([3]) * 16)] + LONG_RUN[70:]
        + [("delete_edge", bytes([i % 5]) * 16, bytes([i % 3]) * 16) for i in range(140)]
        + [("add_node", bytes([i % 9]) * 16, {"size": float(i)}) for i in range(130)]
    ),
}


@pytest.mark.parametrize("calls", WAITING_CHANGES.values(), ids=list(WAITING_CHANGES))
def test_changes_read_at_the_end_equal_changes_read_after_every_call(calls):
    eager, lazy = vorel_api.PyGraphDiff(), vorel_api.PyGraphDiff()
    for method, *args in calls:
        getattr(eager, method)(*args)
        eager.num_nodes()
        getattr(lazy, method)(*args)
    assert (lazy.num_nodes(), lazy.num_edges()) == (eager.num_nodes(), eager.num_edges())
    assert lazy.to_bytes() == eager.to_bytes()


@pytest.mark.parametrize("script, edges, deleted_edges, deleted_nodes", [
    (0, {A: {B: 0x40000000}}, {}, set()),  # only the edge made after B came back
    (1, {A: {C: 0x3F800000}}, {A: {B}}, {B}),
])
def test_edges_refused_by_deletions_made_before_them(script, edges, deleted_edges, deleted_nodes):
    diff = vorel_api.PyGraphDiff()
    for method, *args in list(WAITING_CHANGES.values())[script]:
        getattr(diff, method)(*args)
    decoded = decode(diff.to_bytes())
    assert (decoded.edges, decoded.deleted_edges, decoded.deleted_nodes) == (
        edges, deleted_edges, deleted_nodes)


# ---- numpy ----


def test_numpy_values():
    np = pytest.importorskip("numpy")
    diff = vorel_api.PyGraphDiff()
    for value, expected in [
        (np.True_, True),
        (np.False_, False),
        (np.bool_(1), True),
        (np.array([False, True])[1], True),
        (np.array([True, False])[1], False),
    ]:
        diff.add_node(A, {"show_label": value})
        assert stored_update(diff, A) == {"showLabel": expected}, (np.__version__, value)
    diff.add_node(B, {"red": np.uint8(200), "green": np.int64(7), "size": np.float32(0.25)})
    assert stored_update(diff, B) == {"size": 0.25, "red": 200, "green": 7}
    diff.add_edge(A, B, np.float64(0.5))
    assert stored_weight_bits(diff, A, B) == 0x3F000000
    for value in [np.int64(1), np.uint8(0), np.float64(1.0)]:
        with pytest.raises(TypeError) as caught:
            diff.add_node(A, {"show_label": value})
        assert str(caught.value) == update_error(mismatch(type(value).__qualname__, "PyBool"))


# ---- Re-entrant calls from Python code that a conversion runs ----


def conversion_sites(hook):
    """Calls of a writing method on `diff` that run `hook` while converting an argument."""

    class HookedIndex:
        def __index__(self):
            hook()
            return 1

    class HookedFloat:
        def __float__(self):
            hook()
            return 1.0

    def hooked_bool(self):
        hook()
        return True

    def hooked_eq():
        hook()
        return False

    return {
        "weight __float__": lambda diff: diff.add_edge(A, B, HookedFloat()),
        "size __float__": lambda diff: diff.add_node(A, {"size": HookedFloat()}),
        "red __index__": lambda diff: diff.add_node(A, {"red": HookedIndex()}),
        "numpy __bool__": lambda diff: diff.add_node(
            A, {"show_label": NumpyLike.make("bool_", __bool__=hooked_bool)}
        ),
        "dict key __eq__": lambda diff: diff.add_node(A, {LabelKey(hooked_eq): 1}),
    }


SITES = list(conversion_sites(lambda: None))
INNER_CALLS = [
    ("num_nodes", lambda d: d.num_nodes(), "Already mutably borrowed"),
    ("num_edges", lambda d: d.num_edges(), "Already mutably borrowed"),
    ("to_bytes", lambda d: d.to_bytes(), "Already mutably borrowed"),
    ("clear", lambda d: d.clear(), "Already borrowed"),
    ("add_node", lambda d: d.add_node(C, {}), "Already borrowed"),
    ("delete_edge", lambda d: d.delete_edge(C, A), "Already borrowed"),
]


@pytest.mark.parametrize("site", SITES)
@pytest.mark.parametrize("inner, message", [(c[1], c[2]) for c in INNER_CALLS],
                         ids=[c[0] for c in INNER_CALLS])
def test_hook_calling_the_same_instance(diff, state, site, inner, message):
    fill(diff)
    before = state(diff)
    seen = []

    def hook():
        try:
            inner(diff)
        except RuntimeError as error:
            seen.append(error)
            raise

    with pytest.raises(RuntimeError) as caught:
        conversion_sites(hook)[site](diff)
    assert len(seen) == 1
    assert caught.value is seen[0]
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == message
    assert state(diff) == before
    # Nothing stays borrowed.
    diff.add_edge(A, C, 1.0)
    diff.clear()
    assert (diff.num_nodes(), diff.num_edges()) == (0, 0)


@pytest.mark.parametrize("site", SITES)
def test_hook_that_handles_the_borrow_error(diff, site):
    seen = []

    def hook():
        try:
            diff.num_nodes()
        except RuntimeError as error:
            seen.append(str(error))

    assert conversion_sites(hook)[site](diff) is None
    # A dict lookup may compare the colliding key more than once.
    assert seen and set(seen) == {"Already mutably borrowed"}
    assert diff.num_nodes() + diff.num_edges() == 1


@pytest.mark.parametrize("site", SITES)
def test_hook_calling_another_instance(diff, site):
    other = vorel_api.PyGraphDiff()

    def hook():
        other.add_node(C, {"label": "other"})
        other.add_edge(C, A, 1.0)
        assert other.num_nodes() == 1
        assert other.to_bytes()

    conversion_sites(hook)[site](diff)
    assert diff.num_nodes() + diff.num_edges() == 1
    assert (other.num_nodes(), other.num_edges()) == (1, 1)


# ---- Reference counts ----


@pytest.mark.skipif(IS_PYPY, reason="sys.getrefcount does not exist on PyPy")
def test_arguments_keep_their_reference_counts(diff):
    node = bytes(range(16))
    other = bytes(range(1, 17))
    label = "".join(["la", "bel"])
    size = float("2.5")
    weight = float("1.5")
    red = Indexable(7)
    update = {"label": label, "size": size, "red": red, "show_label": True}
    bad_label = {"label": size}
    bad_red = {"label": label, "red": Indexable(300)}
    hooked = Indexable(None)  # __index__ fails with a new TypeError each time
    objects = [node, other, label, size, weight, red, update, bad_label, bad_red, hooked, diff]
    # Garbage that earlier tests left in cycles may hold instances; collected in the middle of
    # this test, it would lower the class's count.
    gc.collect()
    counts = [sys.getrefcount(item) for item in objects]
    type_count = sys.getrefcount(vorel_api.PyGraphDiff)

    diff.add_node(node, update)
    diff.add_node(node, update)
    diff.add_edge(node, other, weight)
    diff.delete_edge(other, node)
    diff.delete_node(other)
    diff.add_edge(node, other, weight)  # refused
    diff.add_node(id=node, update=update)
    diff.to_bytes()
    failing = [
        lambda: diff.add_node(node, bad_label),
        lambda: diff.add_node(node, bad_red),
        lambda: diff.add_node(node, update, update),
        lambda: diff.add_node(node, update, id=node),
        lambda: diff.add_node(node, {"red": hooked}),
        lambda: diff.add_edge(node, label, weight),
        lambda: diff.add_edge(node, other, label),
        lambda: diff.add_edge(node, other, hooked),
        lambda: diff.delete_edge(node[:8], other),
        lambda: diff.delete_node(label),
    ]
    for call in failing:
        try:
            call()
        except (TypeError, OverflowError, ValueError):
            pass
        else:
            raise AssertionError("the call should have failed")
    for _ in range(100):
        vorel_api.PyGraphDiff().add_node(node, update)

    # Counted before the asserts, whose rewriting holds on to the values it shows.
    counts_after = [sys.getrefcount(item) for item in objects]
    type_count_after = sys.getrefcount(vorel_api.PyGraphDiff)
    assert counts_after == counts
    assert type_count_after == type_count
