"""Hostile arguments: every parameter of every method is fed random objects of the wrong type,
ids of every length, strs with lone surrogates, huge ints, NaNs, subclasses of the accepted types
and objects whose conversion hooks raise, return the wrong type or call back into the instance
being called. The bulk methods also get columns in every form: lists, tuples, buffers, and list
and tuple subclasses whose __iter__, __len__ and __getitem__ lie, holding good and hostile items
and items whose conversion empties the lists being read. Each call must either succeed or raise
one of the exceptions a caller can be told about; the process must survive; a failed call must
leave the diff exactly as it was; a call whose lying columns hold only good items must record
what the same call records with plain lists.

The calls come from a seeded generator. VOREL_HOSTILE_CALLS sets how many random calls are made
(default below) and VOREL_FUZZ_SEED sets the seed, fixed by default so that every run of the test
command makes the same calls; the report line and a failure message name the seed, so a run can
be repeated with it (or varied with another one).
"""

import array
import gc
import os
import random
import re
import sys
import warnings

import pytest

from decoder import decode, same_content
from support import IS_PYPY, Bytes, Float, Str, state
from vorel_api import PyGraphDiff

CALLS = int(os.environ.get("VOREL_HOSTILE_CALLS", "100000"))
SEED = int(os.environ.get("VOREL_FUZZ_SEED", "20261216"))

MUTATORS = {
    "add_node": ["id", "update"],
    "delete_node": ["id"],
    "add_edge": ["from", "to", "weight"],
    "delete_edge": ["from", "to"],
}
BULK = {
    "add_nodes": ["ids", "updates"],
    "delete_nodes": ["ids"],
    "add_edges": ["sources", "targets", "weights"],
    "delete_edges": ["sources", "targets"],
}
READERS = [
    "num_nodes",
    "num_edges",
    "to_bytes",
    "clear",
    "to_bytes_and_clear",
    "to_dict",
    "to_columns",
]
KEYS = ["label", "url", "size", "red", "green", "blue", "show_label"]
IDS = [bytes(16), bytes(range(16)), b"\xff" * 16]


class HookError(Exception):
    pass


class HookTypeError(TypeError):
    """A TypeError subclass, which the module must pass on unchanged rather than prefix."""


class LyingBytes(bytes):
    def __len__(self):  # a lie the module must not believe
        return 16


# PyPy's C-API layer sizes the C copy of a bytes object by its __len__ and dies (a fatal error
# inside PyDict_GetItemWithError, or ValueError "bytes_attach called on object with ob_size 16
# ...") when that lies, before the module sees the object; only CPython gets the liar.
BYTES_SUBCLASSES = [Bytes] if IS_PYPY else [Bytes, LyingBytes]


# Subclasses whose own hooks the module must never call: it reads the built-in value.
class GuardedInt(int):
    def __index__(self):  # never called: an int subclass is read as an int
        raise HookError("GuardedInt.__index__")


class GuardedFloat(float):
    def __float__(self):  # never called: a float subclass is read as a float
        raise HookError("GuardedFloat.__float__")


class GuardedDict(dict):
    def __getitem__(self, key):
        raise HookError("GuardedDict.__getitem__")

    def __missing__(self, key):
        raise HookError("GuardedDict.__missing__")

    def __iter__(self):
        raise HookError("GuardedDict.__iter__")

    def keys(self):
        raise HookError("GuardedDict.keys")


class NamelessMeta(type):
    """Classes whose names cannot be read, or read as something other than a str."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise HookError("__qualname__")
        if name == "__module__":
            return 42
        return super().__getattribute__(name)


class Nameless(metaclass=NamelessMeta):
    pass


def fresh_names(text_type):
    """A metaclass whose classes claim to be numpy's boolean through names made anew on every
    read, so that nothing but the reader holds them."""

    class FreshNames(type):
        def __getattribute__(cls, name):
            if name == "__module__":
                return text_type("".join(["num", "py"]))
            if name == "__name__":
                return text_type("".join(["bo", "ol_"]))
            return super().__getattribute__(name)

    return FreshNames


class Hooks:
    """An object that answers every conversion hook with one behaviour.

    behaviour: "raise", "raise-type", "wrong-type", "subclass", "call-back" (the error from the
    instance escapes), "call-back-handled", "other-instance", or a plain value to return."""

    def __init__(self, behaviour, diff, value, rng):
        self.behaviour, self.diff, self.value, self.rng = behaviour, diff, value, rng

    def _answer(self, wrong, subclass):
        b = self.behaviour
        if b == "raise":
            raise HookError("hook")
        if b == "raise-type":
            raise HookTypeError("hook") if self.rng.random() < 0.5 else TypeError("hook")
        if b == "wrong-type":
            return wrong
        if b == "subclass":
            return subclass
        if b in ("call-back", "call-back-handled"):
            try:
                call_something(self.diff, self.rng)
            except RuntimeError:
                if b == "call-back":
                    raise
            return self.value
        if b == "other-instance":
            other = PyGraphDiff()
            other.add_node(bytes(16), {"label": "other"})
            other.to_bytes()
            return self.value
        return self.value

    def __float__(self):
        return self._answer("1.5", GuardedFloat(1.5))

    def __index__(self):
        return self._answer(1.5, GuardedInt(7))

    def __bool__(self):
        return self._answer(1, self.value)

    def __eq__(self, other):
        return self._answer(None, self.value)

    def __hash__(self):
        return self._answer("hash", 1)

    def __repr__(self):
        return f"Hooks({self.behaviour!r})"


class LookalikeKey:
    """A dict key that shares its hash with one of the update's keys, so reading the update runs
    its __eq__. Its behaviour may also empty the dict being read. It stays inert until armed, so
    that building the dict runs nothing."""

    def __init__(self, name, hooks, update_holder):
        self.name, self.hooks, self.update_holder = name, hooks, update_holder
        self.armed = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return False
        if self.hooks.behaviour == "mutate":
            for update in self.update_holder:
                update.clear()
            self.update_holder.clear()
            return False
        return self.hooks.__eq__(other)


def call_something(diff, rng):
    name = rng.choice(READERS + list(MUTATORS) + list(BULK))
    if name in MUTATORS or name in BULK:
        args = {
            "add_node": (IDS[0], {}),
            "delete_node": (IDS[1],),
            "add_edge": (IDS[0], IDS[1], 1.0),
            "delete_edge": (IDS[1], IDS[2]),
            "add_nodes": ([IDS[0]], [{}]),
            "delete_nodes": ((IDS[1],),),
            "add_edges": ([IDS[0]], [IDS[1]], [1.0]),
            "delete_edges": (b"".join(IDS), list(IDS)),
        }[name]
        return getattr(diff, name)(*args)
    return getattr(diff, name)()


BEHAVIOURS = [
    "raise",
    "raise-type",
    "wrong-type",
    "subclass",
    "call-back",
    "call-back-handled",
    "other-instance",
    "value",
]


def fake_numpy_bool(rng, diff):
    behaviour = rng.choice(BEHAVIOURS + ["missing"])
    if behaviour == "missing":
        return type("bool_", (), {"__module__": "numpy"})()
    hooks = Hooks(behaviour, diff, rng.random() < 0.5, rng)
    kind = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: hooks.__bool__()})
    if rng.random() < 0.2:
        kind = fresh_names(rng.choice([str, Str]))(
            "bool_", (), {"__bool__": lambda self: hooks.__bool__()}
        )
    return kind()


def random_text(rng):
    pieces = ["a", "é", "\U0001f600", "\x00", "\n", '"', "\\", "\ud800", "\udfff", "\udc80x"]
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 6)))


def hostile(rng, diff):
    """One random object, many of them wrong for any parameter."""
    if rng.random() < 0.03:
        return treacherous(rng, class_changes=False)
    kind = rng.randrange(13)
    if kind == 0:
        return rng.choice(
            [
                None,
                0,
                -1,
                1.5,
                "x",
                "0123456789abcdef",
                bytearray(16),
                memoryview(bytes(16)),
                [],
                {},
                (),
                set(),
                object(),
                type,
                PyGraphDiff,
                diff,
                PyGraphDiff(),
                len,
                1j,
                Ellipsis,
                NotImplemented,
                range(16),
                True,
                False,
                Nameless(),
                Nameless,
            ]
        )
    if kind == 1:
        return rng.randbytes(rng.randrange(41))
    if kind == 2:
        return rng.choice([str, Str])(random_text(rng))
    if kind == 3:
        return rng.choice(
            [
                2**64,
                -(2**64),
                2**1024,
                -(2**1024),
                2**63,
                -(2**63) - 1,
                2**31,
                255,
                256,
                -1,
                0,
                sys.maxsize,
                -sys.maxsize - 1,
                rng.getrandbits(200),
                -rng.getrandbits(70),
            ]
        )
    if kind == 4:
        return rng.choice(
            [
                float("nan"),
                -float("nan"),
                float("inf"),
                -float("inf"),
                -0.0,
                1e39,
                -1e39,
                5e-324,
                1.7976931348623157e308,
                3.4028235677973366e38,
            ]
        )
    if kind == 5:
        kind = rng.choice(BYTES_SUBCLASSES)
        return rng.choice(
            [
                kind(rng.choice(IDS)),
                kind(rng.randbytes(rng.randrange(41))),
                Str("label"),
                GuardedInt(rng.randrange(-300, 300)),
                GuardedFloat(rng.choice([1.5, float("nan"), 1e300])),
                GuardedInt(2**70),
            ]
        )
    if kind in (6, 7):
        return Hooks(rng.choice(BEHAVIOURS), diff, rng.choice([1, 2.5, True, -1, 300]), rng)
    if kind == 8:
        return fake_numpy_bool(rng, diff)
    if kind == 9:
        return rng.choice(IDS)
    return hostile_update(rng, diff)


def hostile_value(rng, diff):
    """Like hostile(), but leaning towards what gets past a type check and runs code: hooks,
    numbers, texts and numpy look-alikes."""
    if rng.random() < 0.05:
        return treacherous(rng, class_changes=True)
    kind = rng.randrange(6)
    if kind == 0:
        return Hooks(rng.choice(BEHAVIOURS), diff, rng.choice([1, 2.5, True, -1, 300]), rng)
    if kind == 1:
        return fake_numpy_bool(rng, diff)
    if kind == 2:
        return rng.choice([str, Str])(random_text(rng))
    return hostile(rng, diff)


GOOD_VALUES = {"label": "label", "url": "https://example.org/a", "size": 2.5, "red": 1,
               "green": 2, "blue": 3, "show_label": True}  # fmt: skip
ODD_GOOD_VALUES = {"label": ["", "é"], "url": ["\x01"], "size": [0, -0.0], "red": [0, 255, True],
                   "green": [GuardedInt(4)], "blue": [255], "show_label": [False]}  # fmt: skip


def good_value(key, rng):
    return GOOD_VALUES[key] if rng.random() < 0.9 else rng.choice(ODD_GOOD_VALUES[key])


def hostile_update(rng, diff):
    """A dict (or dict subclass) holding a random mix of good and hostile values, and sometimes a
    key that runs code while the update is read."""
    holder = []
    entries = {}
    lookalike = None
    for key in KEYS:
        roll = rng.random()
        if roll < 0.4:
            entries[key] = good_value(key, rng)
        elif roll < 0.6:
            entries[key] = hostile_value(rng, diff) if rng.random() < 0.9 else None
    if rng.random() < 0.2:
        entries[rng.choice(["colour", 7, ("label",), Str("size")])] = hostile(rng, diff)
    if rng.random() < 0.25:
        behaviour = rng.choice(BEHAVIOURS + ["mutate", "mutate"])
        hooks = Hooks(behaviour, diff, rng.random() < 0.5, rng)
        lookalike = LookalikeKey(rng.choice(KEYS), hooks, holder)
        entries[lookalike] = hostile(rng, diff)
    update = rng.choice([dict, dict, GuardedDict])(entries)
    holder.append(update)
    if lookalike:
        lookalike.armed = True
    return update


# ---- Values that free their class, texts that cannot be made, lengths that lie ----------------
# Code that a conversion runs may give the value another class and collect the old one, or drop
# every other reference to the value; an object's str() or repr() may raise where a message
# names it; a bytes or str subclass may claim a length it does not have.

_COLLECTIONS_LEFT = [300]  # a full collection is slow; a few hundred of them are plenty


def collect():
    if _COLLECTIONS_LEFT[0] > 0:
        _COLLECTIONS_LEFT[0] -= 1
        gc.collect()


class Reaper(str):
    """A str whose destruction runs the cycle collector: handed out as a class's name, it frees
    a class that nothing but the module still holds."""

    def __del__(self):
        collect()


class Plain:
    pass


class RaisingStr(str):
    def __str__(self):
        raise HookError("RaisingStr.__str__")


class ShortBytes(bytes):
    """Claims 16 bytes whatever it holds (at most 16: PyPy refuses a longer one on its own)."""

    def __len__(self):
        return 16


class LyingStr(str):
    def __len__(self):
        return self.claim


def class_changing(rng):
    """A numpy look-alike whose metaclass, on reading one attribute of its class (or rendering
    it), gives the value another class and returns a text whose destruction frees the old one,
    or raises."""
    hooked = rng.choice(["__module__", "__name__", "__qualname__", "__bool__", "__repr__"])
    text = {"__module__": "numpy", "__name__": "bool_"}.get(hooked, "Gone")
    # PyPy reads a class's __name__ as it first hands an instance to C, and dies if that raises.
    raises = rng.random() < 0.2 and not (IS_PYPY and hooked == "__name__")
    victim = []

    def strike():
        if victim:
            victim.pop().__class__ = Plain
        if raises:
            raise HookError(hooked)
        return Reaper(text)

    class Meta(type):
        def __getattribute__(cls, name):
            return strike() if name == hooked else super().__getattribute__(name)

        def __repr__(cls):
            return strike() if hooked == "__repr__" else type.__repr__(cls)

    namespace = {"__module__": "numpy"}
    if rng.random() < 0.7:
        namespace["__bool__"] = lambda self: rng.random() < 0.5
    value = Meta("bool_", (), namespace)()
    victim.append(value)
    return value


class Reclassing:
    """Conversion hooks that give the object another class and collect before answering."""

    def __init__(self, value):
        self.value = value

    def _answer(self):
        value = self.value
        self.__class__ = Plain
        collect()
        return value

    def __index__(self):
        return self._answer()

    def __float__(self):
        return self._answer()


def treacherous(rng, class_changes):
    """One of the above. A class that changes under its names only where a receiver cannot be
    (the receiver check's expected text reads the class's name once more)."""
    if class_changes and rng.random() < 0.4:
        return class_changing(rng)
    kind = rng.randrange(4)
    if kind == 0:
        return Reclassing(rng.choice([1, 2.5, True, 300]))
    if kind == 1:
        return ShortBytes(rng.randbytes(rng.randrange(17)))
    if kind == 2:
        text = LyingStr(random_text(rng))
        text.claim = rng.choice([0, 1, 16, 100])
        return text
    return RaisingStr(rng.choice(KEYS + ["bogus"]))


def call_with_raising_keyword(rng, diff):
    """A call whose keyword names no parameter and cannot be rendered for the message."""
    name = rng.choice(list(MUTATORS) + ["new"])
    kwargs = {RaisingStr(rng.choice(["bogus", "é"])): 1}
    if name == "new":
        return name, lambda: PyGraphDiff(**kwargs), (kwargs,)
    args = [IDS[0], {}, 1.0][: len(MUTATORS[name])]
    return name, lambda: getattr(diff, name)(*args, **kwargs), (args, kwargs)


# ---- Columns of the bulk methods ------------------------------------------------------------
# Every form a column may take and many it may not. A list or tuple subclass may lie in any of
# __iter__, __len__ and __getitem__; the module reads what it stores. PyPy runs a tuple
# subclass's __len__ and __iter__ as it hands the tuple over, so those lies only return values.


def lying_column(rng, base, items, decoys):
    """An instance of a subclass of `base` storing `items`, whose __iter__, __len__ and
    __getitem__ (a random non-empty choice of them) answer with `decoys` and wrong lengths."""
    lies = [name for name in ("__iter__", "__len__", "__getitem__") if rng.random() < 0.5]
    namespace = {}
    yielded = decoys[: rng.randrange(len(decoys) + 1)]
    claimed = rng.choice([0, 1, len(items) + 1, len(items) + 3, max(len(items) - 1, 0)])
    if "__iter__" in lies or not lies:
        namespace["__iter__"] = lambda self: iter(yielded)
    if "__len__" in lies:
        namespace["__len__"] = lambda self: claimed
    if "__getitem__" in lies:
        namespace["__getitem__"] = lambda self, key: base(decoys) if isinstance(key, slice) else (
            decoys[0] if decoys else None
        )
    return type("Lying" + base.__name__.capitalize(), (base,), namespace)(items)


class Emptying:
    """A number that empties every list of the call it is an item of, dropping their items."""

    def __init__(self, columns, value):
        self.columns, self.value = columns, value

    def _answer(self):
        for column in self.columns:
            if isinstance(column, list):
                list.clear(column)
        collect()
        return self.value

    def __float__(self):
        return self._answer()

    def __index__(self):
        return self._answer()


def good_item(kind, rng):
    if kind == "updates":
        return {key: good_value(key, rng) for key in rng.sample(KEYS, rng.randrange(3))}
    if kind == "weights":
        return rng.choice([0.5, 2, -0.0, Float(1.5), float("inf")])
    return rng.choice(IDS + [Bytes(IDS[1])])


def bulk_column(rng, diff, kind, count, columns):
    """(column, whether it holds only good items in a form the module accepts)."""
    items = [good_item(kind, rng) for _ in range(count)]
    good = True
    if rng.random() < 0.3 and items:
        good = False
        index = rng.randrange(count)
        roll = rng.random()
        if roll < 0.3 and kind != "ids":
            emptying = Emptying(columns, rng.choice([1, 2.5, 7]))
            items[index] = emptying if kind == "weights" else {"red": emptying}
        elif kind == "updates":
            items[index] = hostile_update(rng, diff) if roll < 0.8 else hostile(rng, diff)
        elif kind == "weights":
            items[index] = hostile_value(rng, diff)
        else:
            items[index] = hostile(rng, diff)
    decoys = [good_item(kind, rng) for _ in range(rng.randrange(5))]
    form = rng.random()
    if form < 0.2:
        return items, good
    if form < 0.3:
        return tuple(items), good
    if form < 0.55:
        return lying_column(rng, list, items, decoys), good
    if form < 0.75:
        return lying_column(rng, tuple, items, decoys), good
    if form < 0.85 and kind != "updates" and good:
        if kind == "weights":
            numbers = [float.__float__(x) if isinstance(x, float) else float(x) for x in items]
            return array.array(rng.choice("df"), numbers), True
        joined = b"".join(items)
        return rng.choice([bytes, bytearray, memoryview])(joined), True
    if form < 0.9:
        refused = [bytes(count * 16 + 1), array.array("i", [0] * count), iter(items)]
        return rng.choice(refused), False
    return hostile(rng, diff), False


def same_diff(first, second):
    """Whether two diffs hold the same changes (their bytes may differ in order)."""
    counts = (first.num_nodes(), first.num_edges()) == (second.num_nodes(), second.num_edges())
    return counts and same_content(first.to_bytes(), second.to_bytes())


def stored(column):
    """The items that a list or tuple column stores, as a plain list; a buffer as it is."""
    if isinstance(column, list):
        return list.copy(column)
    if isinstance(column, tuple):
        return list(tuple.__getitem__(column, slice(None)))
    return column


def make_bulk_call(rng, diff, name):
    parameters = BULK[name]
    count = rng.choice([0, 1, 2, 3, rng.randrange(4, 12)])
    columns = []
    good = True
    for parameter in parameters:
        length = count if rng.random() < 0.95 else rng.randrange(count + 2)
        column, column_good = bulk_column(rng, diff, parameter, length, columns)
        columns.append(column)
        good = good and column_good and length == count
    expected = None
    if good:
        # The same call on a copy of the diff with plain lists; compared after the call.
        twin, plain = PyGraphDiff.from_bytes(diff.to_bytes()), [stored(c) for c in columns]
        expected = (lambda: getattr(twin, name)(*plain), twin)
    style = rng.random()
    if style < 0.8:
        args, kwargs = columns, {}
    elif style < 0.95:
        split = rng.randrange(len(parameters) + 1)
        args, kwargs = columns[:split], dict(zip(parameters[split:], columns[split:]))
    else:  # a malformed call
        args = columns[: rng.randrange(len(parameters) + 2)] + [[]] * rng.randrange(2)
        kwargs = {rng.choice(parameters + ["ids", "weight"]): [] for _ in range(rng.randrange(2))}
        expected = None
    return name, lambda: getattr(diff, name)(*args, **kwargs), (args, kwargs), expected


# ---- What a failure may be ---------------------------------------------------------------------

_PARSER = re.compile(
    r"PyGraphDiff\.(add_node|delete_node|add_edge|delete_edge|add_nodes|delete_nodes|add_edges"
    r"|delete_edges)\(\) "
    r"(takes \d+ positional arguments but \d+ were given"
    r"|got multiple values for argument '\w+'"
    r"|got an unexpected keyword argument '.*'"
    r"|missing \d required positional arguments?: .*)",
    re.S,
)
_ARGUMENT = re.compile(
    r"argument '(id|update|from|to|weight|ids|updates|sources|targets|weights)'"
    r"(, item \d+(, key '\w+')?)?: .*",
    re.S,
)
_BULK_VALUE = re.compile(
    r"arguments '\w+' and '\w+' differ in length: \d+ and \d+"
    r"|argument '\w+': a buffer of \d+ bytes does not hold a whole number of 16-byte ids"
)
# PyPy's own, raised as it hands over a tuple subclass whose __iter__ yields more than its
# __len__ claims, before the module is called.
_PYPY_TUPLE = re.compile(r"tuple_attach called on object with ob_size \d+ but trying to store \d+")
_NEW = re.compile(
    r"PyGraphDiff\.__new__\(\) (takes 0 positional arguments but \d+ (was|were) given"
    r"|got an unexpected keyword argument '.*')",
    re.S,
)
_BORROW = {"Already borrowed", "Already mutably borrowed"}
# Exceptions that a hook or the interpreter's own conversions may raise, passed on unchanged.
_PASSED_ON = (HookError, HookTypeError, OverflowError, UnicodeEncodeError, DeprecationWarning)


def check_failure(error, method):
    """Why `error` is not an acceptable failure of `method`, or None."""
    kind = type(error)
    if kind is TypeError:
        text = str(error)
        if (method in MUTATORS or method in BULK) and not (
            _PARSER.fullmatch(text) or _ARGUMENT.fullmatch(text)
        ):
            return f"unexpected TypeError text {text!r}"
        if method == "new" and not _NEW.fullmatch(text):
            return f"unexpected TypeError text {text!r}"
        if text.endswith(": failed to extract field PyUuid.0"):
            cause = error.__cause__
            if type(cause) not in (TypeError, Exception):
                return f"id error caused by {cause!r}"
        return None
    if kind is RuntimeError:
        return None if str(error) in _BORROW else f"unexpected RuntimeError {error!r}"
    if kind is ValueError and method in BULK:
        text = str(error)
        if _BULK_VALUE.fullmatch(text) or (IS_PYPY and _PYPY_TUPLE.fullmatch(text)):
            return None
        return f"unexpected ValueError text {text!r}"
    if isinstance(error, _PASSED_ON):
        return None
    return f"undocumented exception {kind.__module__}.{kind.__qualname__}: {error!r}"


def make_call(rng, diff):
    """(method name, callable, description, and for a bulk call of good items the same call
    with plain lists on a copy of the diff and that copy, or None)."""
    if rng.random() < 0.01:
        return (*call_with_raising_keyword(rng, diff), None)
    name = rng.choice(list(MUTATORS) * 3 + list(BULK) * 2 + READERS + ["new"])
    if name in BULK:
        return make_bulk_call(rng, diff, name)
    if name == "new":
        args = [hostile(rng, diff) for _ in range(rng.choice([0, 0, 1, 2]))]
        kwargs = {rng.choice(["x", "id", "é", "\ud800"]): 1 for _ in range(rng.choice([0, 0, 1]))}
        return name, lambda: PyGraphDiff(*args, **kwargs), (args, kwargs), None
    if name in READERS:
        args = [hostile(rng, diff)] if rng.random() < 0.1 else []
        return name, lambda: getattr(diff, name)(*args), (args,), None
    parameters = MUTATORS[name]
    values = [rng.choice(IDS) for _ in parameters]
    if name == "add_node":
        values[1] = {"label": "ok"}
    if name == "add_edge":
        values[2] = 0.5
    # Mostly one hostile parameter among good ones, so that later parameters are reached too.
    if rng.random() < 0.7:
        targets = [rng.randrange(len(parameters))]
    else:
        targets = [index for index in range(len(parameters)) if rng.random() < 0.6]
    for index in targets:
        if parameters[index] == "update" and rng.random() < 0.7:
            values[index] = hostile_update(rng, diff)
        elif parameters[index] == "weight":
            values[index] = hostile_value(rng, diff)
        else:
            values[index] = hostile(rng, diff)
    style = rng.random()
    if style < 0.5:
        args, kwargs = values, {}
    elif style < 0.8:
        split = rng.randrange(len(parameters) + 1)
        args, kwargs = values[:split], dict(zip(parameters[split:], values[split:]))
    else:  # a malformed call: surplus values, unknown or repeated keywords, or missing ones
        args = values[: rng.randrange(len(parameters) + 2)] + [hostile(rng, diff)] * rng.randrange(
            2
        )
        kwargs = {
            rng.choice(parameters + ["weight", "ID", "é", "\ud800"]): hostile(rng, diff)
            for _ in range(rng.randrange(3))
        }
    return name, lambda: getattr(diff, name)(*args, **kwargs), (args, kwargs), None


# A short run for the edit-test loop and every interpreter; the long one is marked slow.
@pytest.mark.parametrize(
    "calls", [pytest.param(5000, id="short"), pytest.param(CALLS, id="long", marks=pytest.mark.slow)]
)
def test_hostile_arguments(calls):
    rng = random.Random(SEED)
    diff = PyGraphDiff()
    tried = succeeded = 0
    failures = {}
    problems = []

    def attempt(name, call, description, expected=None):
        nonlocal tried, succeeded
        before = state(diff)
        tried += 1
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error", DeprecationWarning)
                result = call()
        except BaseException as error:  # noqa: BLE001 - anything but the documented ones is a fault
            if isinstance(error, (KeyboardInterrupt, SystemExit)):
                raise
            why = check_failure(error, name)
            if why is None and state(diff) != before:
                why = "a failed call changed the diff"
            if why is None and expected and not (IS_PYPY and _PYPY_TUPLE.fullmatch(str(error))):
                why = f"a call of good items failed: {error!r}"
            if why:
                problems.append(f"{name}{description!r}: {why}")
            failures[type(error).__name__] = failures.get(type(error).__name__, 0) + 1
        else:
            succeeded += 1
            types = {"num_nodes": int, "num_edges": int, "to_bytes": bytes, "new": PyGraphDiff,
                     "to_bytes_and_clear": bytes, "add_edges": int, "to_dict": dict,
                     "to_columns": dict}  # fmt: skip
            if type(result) is not types.get(name, type(None)):
                problems.append(f"{name}{description!r} returned {result!r}")
            if expected:
                plain_call, twin = expected
                if plain_call() != result or not same_diff(twin, diff):
                    problems.append(f"{name}{description!r} differs from the call of plain lists")
        decode(diff.to_bytes())  # still well formed, and the borrow was given back

    # Every id length from 0 to 40 in every id parameter.
    for name, parameters in MUTATORS.items():
        for position, parameter in enumerate(parameters):
            if parameter in ("id", "from", "to"):
                for length in range(41):
                    args = [IDS[0], {}, 1.0][: len(parameters)]
                    args[position] = rng.randbytes(length)
                    attempt(name, lambda n=name, a=args: getattr(diff, n)(*a), (args,))
    for _ in range(calls):
        attempt(*make_call(rng, diff))
        if rng.random() < 0.01:
            diff = PyGraphDiff() if rng.random() < 0.5 else diff

    print(
        f"hostile: {tried} calls (seed {SEED}), {succeeded} succeeded, failures by type: "
        f"{dict(sorted(failures.items()))}"
    )
    assert not problems, f"seed {SEED}: {len(problems)} problems, first ones:\n" + "\n".join(
        problems[:10]
    )
    assert (
        succeeded > tried // 10 and sum(failures.values()) > tried // 4
    ), "the mix lost its balance"


@pytest.mark.skipif(
    IS_PYPY, reason="PyPy checks a method's receiver on every call; none gets past it"
)
def test_hostile_receivers(bind_foreign):
    """Any object as the receiver, past the interpreter's own check: only the module's receiver
    check answers, or the argument parser before it."""
    rng = random.Random(SEED)
    calls = 0
    for name in list(MUTATORS) + READERS:
        for _ in range(100):
            receiver = hostile(rng, PyGraphDiff())
            if type(receiver) is PyGraphDiff:
                continue
            method = bind_foreign(name, receiver)
            args = [IDS[0], {}, 1.0][: len(MUTATORS.get(name, []))]
            with pytest.raises(TypeError) as caught:
                method(*args)
            qualname = (
                "<failed to extract type name>"
                if isinstance(type(receiver), NamelessMeta)
                else type(receiver).__qualname__
            )
            assert str(caught.value) == f"'{qualname}' object cannot be converted to 'PyGraphDiff'"
            calls += 1
    print(f"hostile receivers: {calls} calls")


@pytest.mark.parametrize("text_type", [str, Str], ids=["str", "str subclass"])
def test_names_made_anew_on_each_read(text_type):
    """numpy's boolean is told by its class's __module__ and __name__. A metaclass may make those
    texts anew on every read, so each must be held while it is compared."""
    kind = fresh_names(text_type)("bool_", (), {"__bool__": lambda self: False})
    diff = PyGraphDiff()
    diff.add_node(bytes(16), {"show_label": kind()})
    assert decode(diff.to_bytes()).nodes[bytes(16)] == '{"showLabel":false}'


# ---- Instances and classes: foreign constructors, mixed layouts, copies, bare instances, threads

import copy  # noqa: E402
import gc  # noqa: E402
import pickle  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

_FULL_NAME = "builtins.PyGraphDiff"
_NOT_INITIALISED = "PyGraphDiff instance is not initialised: make instances with PyGraphDiff()"
_NOT_A_BASE = f"type '{_FULL_NAME}' is not an acceptable base type"
_LAYOUTS = [int, float, complex, dict, bytes, str, tuple, list, bytearray, set, frozenset,
            BaseException, Bytes, GuardedDict]  # fmt: skip
_ARGUMENTS = {"add_node": (IDS[0], {}), "delete_node": (IDS[0],), "add_edge": (IDS[0], IDS[1], 1.0),
              "delete_edge": (IDS[0], IDS[1])}  # fmt: skip


class _Quiet:
    """A mixin that does not pass __init_subclass__ on, so PyPy's class statement gets through."""

    def __init_subclass__(cls):
        pass


def _error(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the caller compares it
        return type(error), str(error)
    return None


def _refuses_every_method(instance, message):
    """Calls each method of the class itself on `instance` (past any method of a built-in base
    of the same name): each must refuse with `message`."""
    for name in list(MUTATORS) + READERS:
        got = _error(lambda: getattr(PyGraphDiff, name)(instance, *_ARGUMENTS.get(name, ())))
        if got != (TypeError, message):
            return f"{name} on {type(instance).__mro__}: {got}"
    return None


class _Bases(tuple):
    """The bases of a class to make, told apart from a tuple that hostile() returns."""


def _random_class(rng, diff):
    """Built-ins, plain and odd classes, subclasses (PyPy only), a value that is not a class at
    all, or the bases of a class that mixes a built-in layout in."""
    roll = rng.randrange(6)
    if roll == 0:
        return rng.choice(_LAYOUTS + [object, type, NamelessMeta, HookError])
    if roll == 1:
        return type(rng.choice(["Plain", "é", "x" * 300]), (), {})
    if roll == 2:
        return hostile(rng, diff)
    if roll == 3 and IS_PYPY:
        return type("Sub", (PyGraphDiff,), {})
    bases = [PyGraphDiff, rng.choice(_LAYOUTS)]
    rng.shuffle(bases)
    if rng.random() < 0.5:
        bases.insert(0, _Quiet)
    return _Bases(bases)


def _check_new(rng, diff):
    cls = _random_class(rng, diff)
    if type(cls) is _Bases:
        cls = tuple(cls)
        outcome = _error(lambda: type("Mixed", cls, {}))
        if not (IS_PYPY and cls[0] is _Quiet):
            return None if outcome == (TypeError, _NOT_A_BASE) else f"class {cls}: {outcome}"
        if outcome is not None:
            return f"class {cls}: {outcome}"
        cls = type("Mixed", cls, {})
        expected = f"{_FULL_NAME}.__new__(Mixed): Mixed mixes another built-in layout into "
        expected += _FULL_NAME
        outcome = _error(lambda: PyGraphDiff.__new__(cls))
        if outcome != (TypeError, expected):
            return f"PyGraphDiff.__new__({cls.__mro__}): {outcome}"
        try:
            instance = cls()
        except Exception:  # noqa: BLE001 - the built-in's own refusal
            return None
        message = "'Mixed' object cannot be converted to 'PyGraphDiff'"
        return _refuses_every_method(instance, message)
    makes = isinstance(cls, type) and issubclass(cls, PyGraphDiff)
    args = [hostile(rng, diff) for _ in range(rng.choice([0, 0, 1]))]
    try:
        made = PyGraphDiff.__new__(cls, *args)
    except Exception as error:  # noqa: BLE001 - checked below
        if not isinstance(cls, type):
            kind = _FULL_NAME if type(cls) is PyGraphDiff else type(cls).__name__
            expected = f"{_FULL_NAME}.__new__(X): X is not a type object ({kind})"
        elif not makes:
            name = cls.__name__
            expected = f"{_FULL_NAME}.__new__({name}): {name} is not a subtype of {_FULL_NAME}"
        else:
            expected = "PyGraphDiff.__new__() takes 0 positional arguments but 1 was given"
        if (type(error), str(error)) != (TypeError, expected):
            return f"PyGraphDiff.__new__({cls!r}, *{args!r}): {error!r}"
        return None
    if not makes or args or type(made) is not cls or state(made) != state(PyGraphDiff()):
        return f"PyGraphDiff.__new__({cls!r}, *{args!r}) made {made!r}"
    return None


def _check_bare(rng, diff):
    """An instance made without the constructor (PyPy only; CPython refuses to make one)."""
    cls = PyGraphDiff if rng.random() < 0.5 or not IS_PYPY else type("Sub", (PyGraphDiff,), {})
    outcome = _error(lambda: object.__new__(cls))
    if not IS_PYPY:
        expected = f"object.__new__({_FULL_NAME}) is not safe, use {_FULL_NAME}.__new__()"
        return None if outcome == (TypeError, expected) else f"object.__new__: {outcome}"
    return _refuses_every_method(object.__new__(cls), _NOT_INITIALISED)


def _check_copy(rng, diff):
    protocol = rng.randrange(pickle.HIGHEST_PROTOCOL + 1)
    short, full = "cannot pickle 'PyGraphDiff' object", f"cannot pickle '{_FULL_NAME}' object"
    call, message = rng.choice([
        (lambda: copy.copy(diff), full),
        (lambda: copy.deepcopy({"batch": [diff]}), full),
        (lambda: pickle.dumps(diff, protocol), short if protocol < 2 else full),
        (lambda: diff.__reduce_ex__(protocol), short if protocol < 2 else full),
        (lambda: diff.__reduce__(), short),
    ])  # fmt: skip
    before = state(diff)
    outcome = _error(call)
    if outcome != (TypeError, message) or state(diff) != before:
        return f"copy (protocol {protocol}): {outcome}"
    return None


def test_hostile_instances_and_classes():
    rng = random.Random(SEED)
    diff = PyGraphDiff()
    problems = []
    for round_number in range(max(CALLS // 100, 200)):
        if rng.random() < 0.5:  # something to lose in a copy
            diff.add_node(rng.choice(IDS), {"label": str(round_number)})
        check = rng.choice([_check_new, _check_new, _check_bare, _check_copy])
        why = check(rng, diff)
        if why:
            problems.append(why)
        if round_number % 50 == 0:
            gc.collect()  # deallocate what was made, bare and mixed instances included
    assert not problems, f"seed {SEED}: {len(problems)} problems, first ones:\n" + "\n".join(
        problems[:10]
    )


class _YieldingWeight:
    """A weight that lets other threads run while the method converting it holds its borrow."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(1e-5)
        return self.value


@pytest.mark.parametrize("sharing", ["one shared instance", "an instance each"])
def test_threads(sharing):
    """Threads calling methods at random, with conversions that give the lock away mid-call. On
    one shared instance a call may only fail with a borrow error, which changes nothing; the
    calls that succeeded must all be in the diff. With an instance each nothing may fail."""
    threads, rounds = 4, max(CALLS // 200, 100)
    shared = PyGraphDiff()
    problems = []
    expected = []
    conflicts = []

    def work(number):
        rng = random.Random(SEED + number)
        diff = shared if sharing == "one shared instance" else PyGraphDiff()
        nodes, deleted, edges = set(), set(), {}

        def own(kind, index):  # ids of this thread only, so threads cannot undo one another
            return bytes([number, kind, index]) + bytes(13)

        for _ in range(rounds):
            kind = rng.randrange(6)
            node, other = own(0, rng.randrange(20)), own(0, rng.randrange(20))
            doomed = own(1, rng.randrange(20))
            weight = rng.choice([0.5, 2.0, _YieldingWeight(1.5)])
            try:
                if kind == 0:
                    diff.add_node(node, {"size": rng.choice([1.0, _YieldingWeight(1.0)])})
                    nodes.add(node)
                elif kind == 1:
                    diff.add_edge(node, other, weight)
                    edges.setdefault(node, {})[other] = float(weight)
                elif kind == 2:
                    diff.delete_node(doomed)
                    deleted.add(doomed)
                else:
                    [diff.num_nodes, diff.num_edges, diff.to_bytes][kind - 3]()
            except RuntimeError as error:
                if sharing != "one shared instance" or str(error) not in _BORROW:
                    problems.append(repr(error))
                conflicts.append(error)
        expected.append((diff, nodes, deleted, edges))

    workers = [threading.Thread(target=work, args=(number,)) for number in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(f"threads, {sharing}: {threads * rounds} calls, {len(conflicts)} borrow conflicts")
    assert not problems, f"seed {SEED}: " + ", ".join(problems[:10])
    assert conflicts or sharing != "one shared instance", "the threads never met inside a call"

    diffs = {id(diff): diff for diff, *_ in expected}
    nodes = set().union(*(entry[1] for entry in expected))
    deleted = set().union(*(entry[2] for entry in expected))
    edges = {source: targets for entry in expected for source, targets in entry[3].items()}
    decoded = [decode(diff.to_bytes()) for diff in diffs.values()]
    assert set().union(*(d.nodes for d in decoded)) == nodes
    assert set().union(*(d.deleted_nodes for d in decoded)) == deleted
    sizes = {source: set(targets) for d in decoded for source, targets in d.edges.items()}
    assert sizes == {source: set(targets) for source, targets in edges.items()}
    assert sum(diff.num_nodes() for diff in diffs.values()) == len(nodes) + len(deleted)
    assert sum(diff.num_edges() for diff in diffs.values()) == len(edges)
