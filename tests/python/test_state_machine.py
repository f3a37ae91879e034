"""Differential test of PyGraphDiff against a deliberately plain Python model of the diff rules.

Hypothesis drives two PyGraphDiff instances and the model with the same random operations over a
small pool of node ids, so that deletions, refusals and cancellations meet often. After every
step both instances must report the model's counts, encode to identical bytes, and those bytes
must decode to the model's contents (weights bit for bit, node update JSON texts byte for byte,
rendered by the independent writer of model.py). Bad calls are mixed in: each must raise its exact
exception and leave both instances unchanged.

The number of generated runs defaults to a size that keeps the test short; set the environment
variable VOREL_FUZZ_EXAMPLES to a larger number (say 20000) for a long run, e.g.

    VOREL_FUZZ_EXAMPLES=20000 python -m pytest tests/python/test_state_machine.py
"""

import array
import copy
import math
import operator
import os
import pickle
import random
import struct

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from model import Model, decoded_contents, exact_shortest, float32_json, numpy_shortest
from support import (
    Bytes,
    Float,
    Floatable,
    Indexable,
    Int,
    Str,
    cause_of,
    float32_bits,
)
from vorel_api import PyGraphDiff

try:
    import numpy
except ImportError:  # the strategies leave numpy's types out
    numpy = None

EXAMPLES = int(os.environ.get("VOREL_FUZZ_EXAMPLES", "300"))
STEPS = 40


# ---- The plain-object form ----


def model_plain(model):
    """What to_dict should give, in the shape of plain_contents: sizes and weights as float32
    bit patterns, the lists of deleted ids as sets."""
    return (
        {node: dict(fields) for node, fields in model.nodes.items()},
        set(model.deleted_nodes),
        {source: dict(targets) for source, targets in model.edges.items()},
        {source: set(targets) for source, targets in model.deleted_edges.items()},
    )


def plain_contents(plain):
    """to_dict's result with its floats as float32 bit patterns (a float32 widened to a Python
    float narrows back exactly, NaN payload included) and its id lists as sets, which must hold
    each id once."""
    assert list(plain) == ["nodes", "deleted_nodes", "edges", "deleted_edges"]
    nodes = {
        node: {key: float32_bits(value) if key == "size" else value for key, value in fields.items()}
        for node, fields in plain["nodes"].items()
    }
    edges = {
        source: {target: float32_bits(weight) for target, weight in targets.items()}
        for source, targets in plain["edges"].items()
    }
    lists = [plain["deleted_nodes"], *plain["deleted_edges"].values()]
    assert all(len(set(ids)) == len(ids) for ids in lists)
    deleted_edges = {source: set(targets) for source, targets in plain["deleted_edges"].items()}
    return nodes, set(plain["deleted_nodes"]), edges, deleted_edges


# ---- Values ------------------------------------------------------------------------------------


class Dict(dict):
    def __getitem__(self, key):  # never consulted: the update is read from the dict's storage
        raise AssertionError("dict subclass __getitem__ called")


class Hook:
    """A conversion hook (__float__ / __index__) that first calls a method of the instance being
    called. `swallow` decides whether the borrow error it gets escapes."""

    def __init__(self, method, value, swallow):
        self.method, self.value, self.swallow = method, value, swallow
        self.target = None

    def bind(self, target):
        hook = Hook(self.method, self.value, self.swallow)
        hook.target = target
        return hook

    def _call(self):
        try:
            getattr(self.target, self.method)()
        except RuntimeError:
            if not self.swallow:
                raise
        return self.value

    def __float__(self):
        return float(self._call())

    def __index__(self):
        return int(self._call())

    def __repr__(self):
        return f"Hook({self.method}, {self.value!r}, swallow={self.swallow})"


# A hook runs while the writing method that called it holds its borrow.
BORROW_ERRORS = {
    "num_nodes": "Already mutably borrowed",
    "num_edges": "Already mutably borrowed",
    "to_bytes": "Already mutably borrowed",
    "to_dict": "Already mutably borrowed",
    "clear": "Already borrowed",
    "to_bytes_and_clear": "Already borrowed",
}


def bind(value, target):
    """`value` with every hook in it aimed at `target`."""
    if isinstance(value, Hook):
        return value.bind(target)
    if isinstance(value, dict):
        return type(value)({key: bind(item, target) for key, item in dict.items(value)})
    return value


def plain(value):
    """What a hook hands over once its call is done."""
    return value.value if isinstance(value, Hook) else value


ID_POOL = [bytes(16), bytes(range(16)), bytes(range(16, 32)), b"\xff" * 16, bytes(15) + b"\x01"]
ids = st.sampled_from(ID_POOL).flatmap(lambda node: st.sampled_from([node, Bytes(node)]))

# fmt: off
float32_edges = st.sampled_from([
    0.0, -0.0, 1.0, 0.1, 1 / 3, 1e-45, 1.4e-45, 1e-38, 1.17549435e-38, 3.4028235e38, 3.4028236e38,
    1e39, -1e39, 123456789.0, 1e13, 1e12, 9.9e-7, 1e-6, 16777217.0, math.inf, -math.inf, math.nan,
    -math.nan, struct.unpack("<d", bytes.fromhex("0100000000f0ff7f"))[0],  # a NaN with a payload
])
# fmt: on
numbers = st.one_of(
    st.floats(width=32),
    st.floats(),
    float32_edges,
    st.integers(-(2**60), 2**60),
    st.integers(-(2**1000), 2**1000),
    st.booleans(),
)
float_values = st.one_of(
    numbers,
    numbers.map(Float),
    st.floats().map(Floatable),
    st.floats(width=32).map(lambda x: numpy.float32(x) if numpy else x),
    st.sampled_from([Hook("num_nodes", 2.5, True), Hook("clear", -1.0, True)]),
)
channel_values = st.one_of(
    st.integers(0, 255),
    st.integers(0, 255).map(Int),
    st.integers(0, 255).map(Indexable),
    st.booleans(),
    st.integers(0, 255).map(lambda x: numpy.uint8(x) if numpy else x),
    st.sampled_from([Hook("to_bytes", 7, True)]),
)
texts = st.one_of(
    st.text(max_size=12),
    st.text(st.characters(max_codepoint=0x7F), max_size=12),
    st.sampled_from(["", 'Hub "A"', "\n\t\x01\\/", "\x1b\x7f", "é", "\U0001f600", "a" * 40]),
).flatmap(lambda text: st.sampled_from([text, Str(text)]))
bools = st.one_of(st.booleans(), st.booleans().map(lambda x: numpy.bool_(x) if numpy else x))

FIELD_VALUES = {
    "label": texts,
    "url": texts,
    "size": float_values,
    "red": channel_values,
    "green": channel_values,
    "blue": channel_values,
    "show_label": bools,
}


@st.composite
def updates(draw):
    """A dict (or dict subclass) with a random choice of the seven keys, and maybe a key that the
    module does not read."""
    keys = draw(st.lists(st.sampled_from(sorted(FIELD_VALUES)), unique=True))
    entries = {key: draw(FIELD_VALUES[key]) for key in keys}
    if draw(st.booleans()):
        entries[draw(st.sampled_from(["Label", "colour", "showLabel", "size "]))] = None
    kind = draw(st.sampled_from([dict, Dict]))
    return kind(entries)


def plain_float32_bits(value):
    """The float32 bits that the diff keeps for `value`, a hook counted as what it hands over."""
    return float32_bits(float(plain(value)))


def model_fields(update):
    fields = {}
    for key, value in dict.items(update):
        value = plain(value)
        if key in ("label", "url"):
            fields[key] = str(value)
        elif key == "size":
            fields[key] = plain_float32_bits(value)
        elif key in ("red", "green", "blue"):
            fields[key] = int(operator.index(value))
        elif key == "show_label":
            fields[key] = bool(value)
    return fields


def _call_styles(arguments, names):
    """Ways to pass the same arguments: all by position, all by keyword, or mixed."""
    return [
        (arguments, {}),
        ((), dict(zip(names, arguments))),
        (arguments[:1], dict(zip(names[1:], arguments[1:]))),
    ]


# ---- Bad calls ---------------------------------------------------------------------------------


def _message(call):
    """The exception and text that the interpreter itself gives for a conversion."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - we want whatever the interpreter raises
        return type(error), str(error)
    raise AssertionError("the probe raised nothing")


def _float_error(value):
    # math.copysign converts its argument with PyFloat_AsDouble, as the module does.
    return _message(lambda: math.copysign(value, 1.0))


def _prefixed(name, error):
    error_type, text = error
    if error_type is TypeError:
        return TypeError, f"argument '{name}': {text}", None
    return error_type, text, None


def _mismatch(value, target):
    return f"'{type(value).__qualname__}' object cannot be converted to '{target}'"


def bad_id_case(name, value):
    if isinstance(value, bytes):
        cause = (Exception, "Expected 16 bytes.")
    else:
        cause = (TypeError, _mismatch(value, "PyBytes"))
    return TypeError, f"argument '{name}': failed to extract field PyUuid.0", cause


BAD_IDS = [b"", bytes(15), bytes(17), Bytes(bytes(3)), "0123456789abcdef", bytearray(16),
           memoryview(bytes(16)), None, 7, [0] * 16]  # fmt: skip

BAD_FIELD_VALUES = {
    "label": [None, 5, b"label", "\ud800", "ok\udfff"],
    "url": [None, 2.5, ["u"], "\udc80"],
    "size": ["1.5", None, [1.0], 2**1024, -(2**2000), Floatable("x")],
    "red": [256, -1, 1.0, None, "1", 2**70, Indexable(300)],
    "green": [1000, -(2**63), 0.0],
    "blue": [-256, 2**64, None],
    "show_label": [1, 0, None, "true", 1.0],
}
READ_ORDER = ["label", "url", "size", "red", "green", "blue", "show_label"]


def bad_field_error(key, value):
    """What converting `value` under `key` raises, before the argument prefix."""
    if key in ("label", "url"):
        if not isinstance(value, str):
            return TypeError, _mismatch(value, "PyString")
        return _message(lambda: value.encode("utf-8"))
    if key == "size":
        return _float_error(value)
    if key in ("red", "green", "blue"):
        if isinstance(value, int) or hasattr(type(value), "__index__"):
            number = operator.index(value)
            if -(2**63) <= number < 2**63:
                return OverflowError, "out of range integral type conversion attempted"
            return OverflowError, None  # the interpreter's own text for a too large int
        return _message(lambda: operator.index(value))
    return TypeError, _mismatch(value, "PyBool")


_I, _U = bytes(16), {"label": "x"}
# fmt: off
PARSER_CASES = [(method, args, kwargs, TypeError, "PyGraphDiff." + message)
                for method, args, kwargs, message in [
    ("delete_node", (_I, _I), {}, "delete_node() takes 1 positional arguments but 2 were given"),
    ("add_node", (_I,), {}, "add_node() missing 1 required positional argument: 'update'"),
    ("add_node", (), {}, "add_node() missing 2 required positional arguments: 'id' and 'update'"),
    ("add_edge", (), {},
     "add_edge() missing 3 required positional arguments: 'from', 'to', and 'weight'"),
    ("add_edge", (_I,), {"weight": 1.0}, "add_edge() missing 1 required positional argument: 'to'"),
    ("add_node", (_I, _U), {"id": _I}, "add_node() got multiple values for argument 'id'"),
    ("delete_edge", (_I, _I), {"weight": 1.0},
     "delete_edge() got an unexpected keyword argument 'weight'"),
    ("add_node", (_I, _U, _I), {"colour": 1},
     "add_node() takes 2 positional arguments but 3 were given"),
    ("add_node", (_I,), {"colour": 1}, "add_node() got an unexpected keyword argument 'colour'"),
    ("delete_edge", (), {"to": _I, "from": _I, "From": _I},
     "delete_edge() got an unexpected keyword argument 'From'"),
    # Parser errors come before any look at the values.
    ("add_edge", (None,) * 4, {}, "add_edge() takes 3 positional arguments but 4 were given"),
    ("delete_node", (), {"ID": None}, "delete_node() got an unexpected keyword argument 'ID'"),
]]
# fmt: on


@st.composite
def bad_calls(draw):
    """(method, positional arguments, keyword arguments, exception type, message, cause);
    message None means the interpreter's own text, cause None means no __cause__."""
    kind = draw(st.sampled_from(["id", "update", "field", "weight", "parser", "hook"]))
    node, other = draw(ids), draw(ids)
    if kind == "id":
        method, names = draw(
            st.sampled_from(
                [
                    ("add_node", ["id", "update"]),
                    ("delete_node", ["id"]),
                    ("add_edge", ["from", "to", "weight"]),
                    ("delete_edge", ["from", "to"]),
                ]
            )
        )
        arguments = {"id": node, "update": {"label": "x"}, "from": node, "to": other, "weight": 1.0}
        wrong = draw(st.sampled_from(names[:2] if method != "add_node" else ["id"]))
        arguments[wrong] = draw(st.sampled_from(BAD_IDS))
        # A later argument that is bad too must not be reported.
        if method == "add_node":
            arguments["update"] = draw(st.sampled_from([{"label": "x"}, None]))
        if method == "add_edge" and wrong == "from":
            arguments["to"] = draw(st.sampled_from([other, b"short"]))
        error = bad_id_case(wrong, arguments[wrong])
        args, kwargs = draw(st.sampled_from(_call_styles([arguments[n] for n in names], names)))
        return (method, args, kwargs) + error
    if kind == "update":
        value = draw(st.sampled_from([None, [("label", "x")], "label", 3, frozenset()]))
        return (
            "add_node",
            (node, value),
            {},
            TypeError,
            f"argument 'update': {_mismatch(value, 'PyDict')}",
            None,
        )
    if kind == "field":
        update = dict(dict.items(draw(updates())))
        bad_keys = draw(st.lists(st.sampled_from(READ_ORDER), min_size=1, max_size=3, unique=True))
        for key in bad_keys:
            update[key] = draw(st.sampled_from(BAD_FIELD_VALUES[key]))
        first = min(bad_keys, key=READ_ORDER.index)
        error_type, text, cause = _prefixed("update", bad_field_error(first, update[first]))
        return (
            "add_node",
            (node, draw(st.sampled_from([dict, Dict]))(update)),
            {},
            error_type,
            text,
            cause,
        )
    if kind == "weight":
        value = draw(st.sampled_from(["1.0", None, [1.0], b"\x00" * 4, 2**1024, Floatable(None)]))
        return ("add_edge", (node, other, value), {}) + _prefixed("weight", _float_error(value))
    if kind == "hook":
        method = draw(st.sampled_from(sorted(BORROW_ERRORS)))
        hook = Hook(method, 1, False)
        where = draw(st.sampled_from(["weight", "size", "red"]))
        if where == "weight":
            call = ("add_edge", (node, other, hook), {})
        else:
            call = ("add_node", (node, {"label": "kept?", where: hook}), {})
        return call + (RuntimeError, BORROW_ERRORS[method], None)
    return draw(st.sampled_from(PARSER_CASES)) + (None,)


def _as_weights_buffer(column):
    """A float64 buffer holding what the single method would convert each weight to."""
    return array.array("d", [float(plain(value)) for value in column])


def _as_ids_buffer(column):
    return b"".join(bytes(value) for value in column)


# Column forms for the bulk steps; each takes the list of values as the single calls get them.
_BULK_FORMS = {
    "ids": st.sampled_from([list, tuple, _as_ids_buffer]),
    "updates": st.sampled_from([list, tuple]),
    "weights": st.sampled_from([list, tuple, _as_weights_buffer]),
}


def bulk_forms(*kinds):
    return st.tuples(*(_BULK_FORMS[kind] for kind in kinds))


# ---- The machine -------------------------------------------------------------------------------


class DiffMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.first, self.second = PyGraphDiff(), PyGraphDiff()
        self.model = Model()

    def both(self, method, args, kwargs):
        for diff in (self.first, self.second):
            bound = [bind(value, diff) for value in args]
            bound_kwargs = {key: bind(value, diff) for key, value in kwargs.items()}
            assert getattr(diff, method)(*bound, **bound_kwargs) is None

    @rule(node=ids, update=updates(), style=st.integers(0, 2))
    def add_node(self, node, update, style):
        self.both("add_node", *_call_styles([node, update], ["id", "update"])[style])
        self.model.add_node(bytes(node), model_fields(update))

    @rule(node=ids)
    def delete_node(self, node):
        self.both("delete_node", (node,), {})
        self.model.delete_node(bytes(node))

    # (Hypothesis reserves the parameter name "target", hence "to".)
    @rule(source=ids, to=ids, weight=float_values, style=st.integers(0, 2))
    def add_edge(self, source, to, weight, style):
        self.both("add_edge", *_call_styles([source, to, weight], ["from", "to", "weight"])[style])
        self.model.add_edge(bytes(source), bytes(to), plain_float32_bits(weight))

    @rule(source=ids, to=ids, style=st.integers(0, 2))
    def delete_edge(self, source, to, style):
        self.both("delete_edge", *_call_styles([source, to], ["from", "to"])[style])
        self.model.delete_edge(bytes(source), bytes(to))

    # ---- Bulk steps: the first instance gets one bulk call, the second the single calls, so
    # the invariant's byte comparison also holds the bulk methods to the loops they replace.

    def bulk_and_single(self, method, columns, single, entries):
        bound = [[bind(value, self.first) for value in column] for column in columns]
        forms = [form(column) for form, column in zip(self.forms, bound)]
        result = getattr(self.first, method)(*forms)
        for entry in entries:
            assert getattr(self.second, single)(*[bind(v, self.second) for v in entry]) is None
        return result

    @rule(
        batch=st.lists(st.tuples(ids, updates()), max_size=8), forms=bulk_forms("ids", "updates")
    )
    def add_nodes(self, batch, forms):
        self.forms = forms
        columns = [[node for node, _ in batch], [update for _, update in batch]]
        assert self.bulk_and_single("add_nodes", columns, "add_node", batch) is None
        for node, update in batch:
            self.model.add_node(bytes(node), model_fields(update))

    @rule(batch=st.lists(ids, max_size=4), forms=bulk_forms("ids"))
    def delete_nodes(self, batch, forms):
        self.forms = forms
        entries = [(node,) for node in batch]
        assert self.bulk_and_single("delete_nodes", [batch], "delete_node", entries) is None
        for node in batch:
            self.model.delete_node(bytes(node))

    @rule(
        batch=st.lists(st.tuples(ids, ids, float_values), max_size=12),
        forms=bulk_forms("ids", "ids", "weights"),
    )
    def add_edges(self, batch, forms):
        self.forms = forms
        columns = [list(column) for column in zip(*batch)] or [[], [], []]
        refused = self.bulk_and_single("add_edges", columns, "add_edge", batch)
        expected = 0
        for source, to, weight in batch:
            deleted = self.model.deleted_nodes
            expected += bytes(source) in deleted or bytes(to) in deleted
            self.model.add_edge(bytes(source), bytes(to), plain_float32_bits(weight))
        assert refused == expected

    @rule(batch=st.lists(st.tuples(ids, ids), max_size=12), forms=bulk_forms("ids", "ids"))
    def delete_edges(self, batch, forms):
        self.forms = forms
        columns = [list(column) for column in zip(*batch)] or [[], []]
        assert self.bulk_and_single("delete_edges", columns, "delete_edge", batch) is None
        for source, to in batch:
            self.model.delete_edge(bytes(source), bytes(to))

    @rule(
        batch=st.lists(st.tuples(ids, ids), min_size=1, max_size=6),
        bad=st.sampled_from(["id", "weight", "length"]),
    )
    def bad_bulk_call(self, batch, bad):
        sources = [source for source, _ in batch]
        targets = [to for _, to in batch]
        weights = [1.0] * len(batch)
        last = len(batch) - 1
        if bad == "id":
            targets[last] = bytes(15)
            error = TypeError, f"argument 'targets', item {last}: failed to extract field PyUuid.0"
        elif bad == "weight":
            weights[last] = "heavy"
            error = TypeError, f"argument 'weights', item {last}: " + _float_error("heavy")[1]
        else:
            weights.append(1.0)
            lengths = f"{len(batch)} and {len(batch) + 1}"
            error = ValueError, "arguments 'sources' and 'weights' differ in length: " + lengths
        before = [diff.to_bytes() for diff in (self.first, self.second)]
        for diff in (self.first, self.second):
            with pytest.raises(BaseException) as caught:
                diff.add_edges(b"".join(map(bytes, sources)), targets, weights)
            assert (type(caught.value), str(caught.value)) == error
        assert [diff.to_bytes() for diff in (self.first, self.second)] == before

    # A run of changes with no read between them, long enough to fill the instances' logs of
    # pending changes more than twice. The first instance reads at a few positions inside the
    # run, which applies its log there; the second reads only at the end. Both must agree with
    # the model, which applies every change at once, whatever the boundaries.
    @rule(
        kind=st.sampled_from(["add_node", "add_edge", "delete_edge", "mixed"]),
        length=st.integers(1, 140),
        seed=st.integers(0, 2**32 - 1),
        reads=st.sets(st.integers(0, 139), max_size=4),
    )
    def run_of_changes(self, kind, length, seed, reads):
        rng = random.Random(seed)
        for position in range(length):
            step = kind
            if kind == "mixed":
                step = rng.choice(
                    ["add_node", "add_edge", "add_edge", "delete_edge", "delete_node"]
                )
            node, other = rng.choice(ID_POOL), rng.choice(ID_POOL)
            if step == "add_node":
                update = rng.choice([{"label": "run %d" % position}, {"size": position / 3}, {}])
                self.both("add_node", (node, update), {})
                self.model.add_node(node, model_fields(update))
            elif step == "add_edge":
                weight = rng.choice([position / 7, -0.0, 1e39])
                self.both("add_edge", (node, other, weight), {})
                self.model.add_edge(node, other, plain_float32_bits(weight))
            elif step == "delete_edge":
                self.both("delete_edge", (node, other), {})
                self.model.delete_edge(node, other)
            else:
                self.both("delete_node", (node,), {})
                self.model.delete_node(node)
            if position in reads:
                counts = (self.first.num_nodes(), self.first.num_edges())
                assert counts == (self.model.num_nodes(), self.model.num_edges())

    @precondition(lambda self: self.model.num_nodes() + self.model.num_edges() > 3)
    @rule()
    def clear(self):
        self.both("clear", (), {})
        self.model.clear()

    @rule(call=bad_calls())
    def bad_call(self, call):
        method, args, kwargs, error_type, message, cause = call
        before = [diff.to_bytes() for diff in (self.first, self.second)]
        for diff in (self.first, self.second):
            bound = [bind(value, diff) for value in args]
            bound_kwargs = {key: bind(value, diff) for key, value in kwargs.items()}
            with pytest.raises(BaseException) as caught:
                getattr(diff, method)(*bound, **bound_kwargs)
            error = caught.value
            assert type(error) is error_type, repr(error)
            if message is not None:
                assert str(error) == message
            assert cause_of(error) == cause
        assert [diff.to_bytes() for diff in (self.first, self.second)] == before

    # ---- The whole batch at once: encoding and emptying in one call, copies and pickles ----

    @precondition(lambda self: self.model.num_nodes() + self.model.num_edges() > 3)
    @rule()
    def to_bytes_and_clear(self):
        payloads = [diff.to_bytes_and_clear() for diff in (self.first, self.second)]
        assert payloads[0] == payloads[1]
        assert decoded_contents(payloads[0]) == self.model.contents()
        self.model.clear()

    @rule(how=st.sampled_from(["copy", "deepcopy", "reduce", *range(pickle.HIGHEST_PROTOCOL + 1)]))
    def copy_is_refused(self, how):
        full = "cannot pickle 'builtins.PyGraphDiff' object"
        short = "cannot pickle 'PyGraphDiff' object"
        for diff in (self.first, self.second):
            if how == "copy":
                call, message = (lambda: copy.copy(diff)), full
            elif how == "deepcopy":
                call, message = (lambda: copy.deepcopy([diff])), full
            elif how == "reduce":
                call, message = diff.__reduce__, short
            else:
                call, message = (lambda: pickle.dumps(diff, how)), (full if how >= 2 else short)
            with pytest.raises(TypeError) as caught:
                call()
            assert str(caught.value) == message

    @invariant()
    def agrees_with_model(self):
        data = self.first.to_bytes()
        assert type(data) is bytes
        assert self.second.to_bytes() == data
        assert self.first.to_bytes() == data  # encoding changes nothing
        for diff in (self.first, self.second):
            assert (diff.num_nodes(), diff.num_edges()) == (
                self.model.num_nodes(),
                self.model.num_edges(),
            )
        assert decoded_contents(data) == self.model.contents()
        # ---- The plain-object form and the reader ----
        for diff in (self.first, self.second):
            assert plain_contents(diff.to_dict()) == model_plain(self.model)
        assert decoded_contents(PyGraphDiff.from_bytes(data).to_bytes()) == self.model.contents()


LONG_RUN = settings(
    max_examples=EXAMPLES,
    stateful_step_count=STEPS,
    deadline=None,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
    ],
)


class TestDiffMatchesModel(DiffMachine.TestCase):
    # The long run searches the rules of the diff, which the core holds; the short run below
    # checks every interpreter's way in.
    settings = LONG_RUN
    pytestmark = [pytest.mark.slow, pytest.mark.once]


class TestDiffMatchesModelShortRun(DiffMachine.TestCase):
    """A short run for the edit-test loop and every interpreter; the long one is marked slow."""

    settings = settings(LONG_RUN, max_examples=min(EXAMPLES, 40))


# ---- The model's own number writer -----------------------------------------------------------


# fmt: off
@pytest.mark.parametrize("value, text", [
    (0.0, "0.0"), (-0.0, "-0.0"), (math.nan, "null"), (-math.inf, "null"), (2.5, "2.5"),
    (-2.5, "-2.5"), (1.0, "1.0"), (100.0, "100.0"), (16777216.0, "16777216.0"),
    (1e12, "1000000000000.0"), (1e13, "1e13"), (1e20, "1e20"), (1.5e20, "1.5e20"),
    (1.5e-7, "1.5e-7"), (1e-7, "1e-7"), (9.9e-7, "9.9e-7"), (0.000001, "0.000001"),
    (0.00001234, "0.00001234"), (0.1, "0.1"), (1 / 3, "0.33333334"), (123456789.0, "123456790.0"),
    (3.4028234663852886e38, "3.4028235e38"), (1e-45, "1e-45"), (1234.5, "1234.5"),
    (123.456, "123.456"),
])
# fmt: on
def test_model_number_text(value, text):
    assert float32_json(float32_bits(value)) == text


def test_model_digit_searches_agree():
    """The exact search and numpy's formatter give the same digits on awkward float32 values:
    powers of two (uneven rounding intervals), subnormals, the extremes and some random ones."""
    if numpy is None:
        pytest.skip("numpy is not installed: only the exact search is available")
    import random

    rng = random.Random(7)
    patterns = [
        1,
        2,
        3,
        0x7FFFFF,
        0x800000,
        0x800001,
        0x7F7FFFFF,
        0x7F7FFFFE,
        0x3F800000,
        0x3F7FFFFF,
    ]
    patterns += [exponent << 23 for exponent in range(1, 255)]
    patterns += [rng.randrange(1, 0x7F800000) for _ in range(300)]
    for bits in patterns:
        assert exact_shortest(bits) == numpy_shortest(bits), hex(bits)
