"""The pure-Python PyGraphDiff that a careful user would write instead of the extension.

Same methods, same argument checks in spirit, same consistency rules and the same byte form
(entry order aside: this one iterates in insertion order). It is the yardstick the benchmarks hold
the extension against, so it is made as fast as pure Python gets on each workload:

- plain dicts and sets, and no index kept up to date on every call: the reverse index of edge
  targets that delete_node needs is built on the first delete_node and kept up to date from then
  on, as the module does;
- to_bytes fills one preallocated bytearray; the fixed-size records of the edge sections are laid
  out as strided columns, so that no Python code runs per edge;
- the shortest float32 text of a size tries two or three lengths of decimal, not every one.

Nothing in the package uses it.
"""

import array
import itertools
import json.encoder
import math
import operator
import platform
import struct
import sys
from decimal import Decimal

_encode_string = json.encoder.encode_basestring  # no ASCII escaping, lowercase \u00xx
_count = struct.Struct("<Q")
_id_count = struct.Struct("<Q16sQ")
_MISSING = object()
_frexp = math.frexp
_ldexp = math.ldexp
_chain = itertools.chain.from_iterable
_IS_PYPY = platform.python_implementation() == "PyPy"
_BIG_ENDIAN = sys.byteorder == "big"  # array("f") holds native floats


def _checked_id(value):
    if not isinstance(value, bytes):
        raise TypeError("'%s' object cannot be converted to 'PyBytes'" % type(value).__qualname__)
    if len(value) != 16:
        raise Exception("Expected 16 bytes.")
    return bytes(value)


def _as_float(value):
    if isinstance(value, (str, bytes)):
        raise TypeError("must be real number, not %s" % type(value).__name__)
    return float(value)


def _channel(value):
    value = value if type(value) is int else operator.index(value)
    if not 0 <= value <= 255:
        raise OverflowError("out of range integral type conversion attempted")
    return value


def _text(value):
    if not isinstance(value, str):
        raise TypeError("'%s' object cannot be converted to 'PyString'" % type(value).__qualname__)
    return value


def _flag(value):
    if type(value) is not bool:
        raise TypeError("'%s' object cannot be converted to 'PyBool'" % type(value).__qualname__)
    return value


# What add_node keeps of each key it knows, and how it checks it.
_CHECKS = {
    "label": _text,
    "url": _text,
    "size": _as_float,
    "red": _channel,
    "green": _channel,
    "blue": _channel,
    "show_label": _flag,
}
# Types that need no check beyond their type (channels always need their range checked).
_EXACT = {"label": str, "url": str, "size": float}


def _fields_by_lookup(update):
    """add_node's fields by looking up each of the seven keys: on PyPy, whose JIT specialises the
    lookups of constant keys, this beats walking the update's items, while on CPython, which pays
    for every bytecode, walking the two or three keys given is faster."""
    get = update.get
    fields = {}
    value = get("label", _MISSING)
    if value is not _MISSING:
        fields["label"] = value if type(value) is str else _text(value)
    value = get("size", _MISSING)
    if value is not _MISSING:
        fields["size"] = value if type(value) is float else _as_float(value)
    value = get("url", _MISSING)
    if value is not _MISSING:
        fields["url"] = value if type(value) is str else _text(value)
    value = get("red", _MISSING)
    if value is not _MISSING:
        fields["red"] = _channel(value)
    value = get("green", _MISSING)
    if value is not _MISSING:
        fields["green"] = _channel(value)
    value = get("blue", _MISSING)
    if value is not _MISSING:
        fields["blue"] = _channel(value)
    value = get("show_label", _MISSING)
    if value is not _MISSING:
        fields["show_label"] = _flag(value)
    return fields


# ---- The shortest float32 text ----------------------------------------------------------------


def _reads_back_exactly(text, value):
    """Whether the decimal `text` rounds to the float32 `value` (positive), in exact arithmetic."""
    mantissa, exponent = _frexp(value)
    if exponent <= -125:  # subnormal, or the least normal: steps of 2**-149 on both sides
        above = below = Decimal(2) ** -150
        steps = _ldexp(value, 149)
    else:
        above = Decimal(2) ** (exponent - 25)
        below = above / 2 if mantissa == 0.5 else above  # the step under a power of two halves
        steps = _ldexp(mantissa, 24)
    decimal, exact = Decimal(text), Decimal(value)
    low, high = exact - below, exact + above
    return low < decimal < high or (int(steps) % 2 == 0 and decimal in (low, high))


def _shortest_exactly(value):
    """(text, its digits as a float): the shortest decimal that reads back as the positive float32
    `value`, the nearest such, ties to an even digit. Exact, for the few values where the fast
    path's shortcuts do not hold: subnormals, powers of two (whose rounding interval is lopsided,
    so the nearest decimal of a length may miss while another of that length reads back), and
    decimals whose nearest double is an end of the interval."""
    for precision in range(9):
        nearest = Decimal("%.*e" % (precision, value))
        step = Decimal(1).scaleb(nearest.adjusted() - precision)
        found = []
        for candidate in (nearest, nearest + step, nearest - step):
            text = format(candidate, ".%de" % precision)
            if candidate and _reads_back_exactly(text, value):
                last = int(text.partition("e")[0][-1])
                found.append((abs(candidate - Decimal(value)), last % 2, text))
        if found:
            return min(found)[2]
    raise AssertionError("no decimal reads back as %r" % value)


def _float32_text(value):
    """The JSON number of a size: `value`, a float32 held in a Python float, as the shortest
    decimal that reads back as the same float32 (docs/format.md)."""
    if value.is_integer() and -16777216.0 <= value <= 16777216.0:
        return repr(value)  # an integer up to 2**24 is its own shortest decimal: 2.0, -0.0
    if value - value != 0.0:
        return "null"  # NaN, infinities
    mantissa, exponent = _frexp(value)
    text = None
    if exponent > -125 and mantissa != 0.5 and mantissa != -0.5:
        # A normal float32, not a power of two: its rounding interval is symmetric, half a step
        # either side, so of each length only the nearest decimal (what %g writes) can read back,
        # and a decimal reads back if its double lies strictly inside. Most sizes need 7 or 8
        # digits, so 7 goes first. Six digits are coarser than a float32 step: if the nearest
        # 6-digit decimal reads back, it is the shortest once %g has dropped its trailing zeros.
        half = _ldexp(1.0, exponent - 25)
        text = "%.7g" % value
        off = float(text) - value
        if -half < off < half:
            shorter = "%.6g" % value
            off = float(shorter) - value
            if -half < off < half:
                text = shorter
            elif off == half or off == -half:
                text = None
        elif off == half or off == -half:
            text = None
        else:
            text = "%.8g" % value
            off = float(text) - value
            if off == half or off == -half:
                text = None
            elif not -half < off < half:
                text = "%.9g" % value  # the nearest 9-digit decimal always reads back
        if text is not None and "e" not in text and "." in text:
            return text  # fixed notation, from 1e-4 up: already the form of docs/format.md
    if text is None or "e" in text or "." not in text:
        if text is None or mantissa == 0.5 or mantissa == -0.5 or exponent <= -125:
            text = _shortest_exactly(-value if value < 0 else value)
            if value < 0:
                text = "-" + text
        text = _reshape(text)
    return text


def _reshape(text):
    """A decimal in any Python notation, written as docs/format.md wants it: fixed notation from
    1e-6 below 1e13, with `.0` for integers; otherwise the exponent form without `+` or zeros."""
    sign = ""
    if text[0] == "-":
        sign, text = "-", text[1:]
    mantissa, _, exponent = text.partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    point = int(exponent or 0) + len(whole) - (len(whole + fraction) - len(digits))
    digits = digits.rstrip("0")
    n = len(digits)
    if n <= point <= 13:
        return sign + digits + "0" * (point - n) + ".0"
    if 0 < point <= 13:
        return sign + digits[:point] + "." + digits[point:]
    if -5 <= point <= 0:
        return sign + "0." + "0" * -point + digits
    if n == 1:
        return "%s%se%d" % (sign, digits, point - 1)
    return "%s%s.%se%d" % (sign, digits[0], digits[1:], point - 1)


# The members of the channels, made once: indexing a list beats formatting an int.
_RED = ['"red":%d' % value for value in range(256)]
_GREEN = ['"green":%d' % value for value in range(256)]
_BLUE = ['"blue":%d' % value for value in range(256)]
_float32 = struct.Struct("<f")


def _size_member(value, cache):
    """'"size":' and the text of `value` rounded to float32; `cache` keeps the texts of one
    to_bytes, since sizes often repeat within a batch."""
    try:
        rounded = _float32.unpack(_float32.pack(value))[0]
    except OverflowError:  # beyond the float32 range: an infinity, as the module stores it
        rounded = math.copysign(math.inf, value)
    member = cache[value] = '"size":' + _float32_text(rounded)
    return member


def _json(fields, sizes):
    """A node's attributes as docs/format.md's JSON text; `sizes` caches the size members."""
    get = fields.get
    parts = []
    value = get("label")
    if value is not None:
        parts.append('"label":' + _encode_string(value))
    value = get("size")
    if value is not None:
        member = sizes.get(value)
        parts.append(member if member is not None else _size_member(value, sizes))
    value = get("url")
    if value is not None:
        parts.append('"url":' + _encode_string(value))
    value = get("red")
    if value is not None:
        parts.append(_RED[value])
    value = get("green")
    if value is not None:
        parts.append(_GREEN[value])
    value = get("blue")
    if value is not None:
        parts.append(_BLUE[value])
    value = get("show_label")
    if value is not None:
        parts.append('"showLabel":true' if value else '"showLabel":false')
    return "{" + ",".join(parts) + "}"


# ---- The diff ---------------------------------------------------------------------------------


class PyGraphDiff:
    __slots__ = ("_nodes", "_deleted_nodes", "_upserts", "_deletions", "_incoming")

    def __init__(self):
        self._nodes = {}  # id -> {field: value}
        self._deleted_nodes = set()
        self._upserts = {}  # from -> {to: weight}
        self._deletions = {}  # from -> {to}
        self._incoming = None  # to -> {from}, the reverse of _upserts, from the first delete_node

    def add_node(self, id, update):
        if type(id) is not bytes or len(id) != 16:
            id = _checked_id(id)
        if type(update) is not dict and not isinstance(update, dict):
            raise TypeError(
                "'%s' object cannot be converted to 'PyDict'" % type(update).__qualname__
            )
        if _IS_PYPY:
            fields = _fields_by_lookup(update)
        else:
            # Walks the keys given (usually two or three) rather than looking up all seven.
            fields = {}
            for key, value in update.items():
                check = _CHECKS.get(key)
                if check is None:
                    continue  # unknown keys are ignored, as the module ignores them
                if type(value) is not _EXACT.get(key):
                    value = check(value)
                fields[key] = value
        stored = self._nodes.get(id)
        if stored is None:
            self._nodes[id] = fields
        else:
            stored.update(fields)
        if self._deleted_nodes:
            self._deleted_nodes.discard(id)

    def delete_node(self, id):
        if type(id) is not bytes or len(id) != 16:
            id = _checked_id(id)
        self._nodes.pop(id, None)
        incoming = self._incoming
        if incoming is None:
            incoming = self._incoming = self._reverse_index()
        targets = self._upserts.pop(id, None)
        if targets:
            for to in targets:
                sources = incoming[to]
                sources.discard(id)
                if not sources:
                    del incoming[to]
        sources = incoming.pop(id, None)
        if sources:
            upserts = self._upserts
            deletions = self._deletions
            for source in sources:
                del upserts[source][id]  # an emptied target map stays
                removed = deletions.get(source)
                if removed is None:
                    deletions[source] = {id}
                else:
                    removed.add(id)
        self._deleted_nodes.add(id)

    def _reverse_index(self):
        incoming = {}
        for source, targets in self._upserts.items():
            for to in targets:
                sources = incoming.get(to)
                if sources is None:
                    incoming[to] = {source}
                else:
                    sources.add(source)
        return incoming

    def add_edge(self, from_, to, weight):
        if type(from_) is not bytes or len(from_) != 16:
            from_ = _checked_id(from_)
        if type(to) is not bytes or len(to) != 16:
            to = _checked_id(to)
        if type(weight) is not float:
            weight = _as_float(weight)
        deleted = self._deleted_nodes
        if deleted and (from_ in deleted or to in deleted):
            return
        if self._deletions:
            removed = self._deletions.get(from_)
            if removed is not None and to in removed:
                removed.discard(to)
                if not removed:
                    del self._deletions[from_]
        targets = self._upserts.get(from_)
        if targets is None:
            self._upserts[from_] = {to: weight}
        else:
            targets[to] = weight
        incoming = self._incoming
        if incoming is not None:
            sources = incoming.get(to)
            if sources is None:
                incoming[to] = {from_}
            else:
                sources.add(from_)

    def delete_edge(self, from_, to):
        if type(from_) is not bytes or len(from_) != 16:
            from_ = _checked_id(from_)
        if type(to) is not bytes or len(to) != 16:
            to = _checked_id(to)
        removed = self._deletions.get(from_)
        if removed is None:
            self._deletions[from_] = {to}
        else:
            removed.add(to)
        targets = self._upserts.get(from_)
        if targets is not None:
            if to in targets:
                del targets[to]
                incoming = self._incoming
                if incoming is not None:
                    sources = incoming[to]
                    sources.discard(from_)
                    if not sources:
                        del incoming[to]
            if not targets:
                del self._upserts[from_]

    def num_nodes(self):
        return len(self._nodes) + len(self._deleted_nodes)

    def num_edges(self):
        return len(self._upserts) + len(self._deletions)

    def clear(self):
        self._nodes.clear()
        self._deleted_nodes.clear()
        self._upserts.clear()
        self._deletions.clear()
        self._incoming = None

    def to_bytes(self):
        sizes = {}
        texts = [_json(fields, sizes).encode() for fields in self._nodes.values()]
        upserts, deletions = self._upserts, self._deletions
        upsert_targets = sum(map(len, upserts.values()))
        deletion_targets = sum(map(len, deletions.values()))
        total = (
            32
            + 32 * len(texts)
            + sum(map(len, texts))
            + 24 * len(self._deleted_nodes)
            + 32 * len(upserts)
            + 28 * upsert_targets
            + 32 * len(deletions)
            + 24 * deletion_targets
        )
        out = bytearray(total)
        at = 0

        _count.pack_into(out, at, len(texts))
        at += 8
        pack_into = _id_count.pack_into
        for id, text in zip(self._nodes, texts):
            pack_into(out, at, 16, id, len(text))
            at += 32
            end = at + len(text)
            out[at:end] = text
            at = end

        _count.pack_into(out, at, len(self._deleted_nodes))
        at += 8
        end = at + 24 * len(self._deleted_nodes)
        out[at:end] = _records(24, self._deleted_nodes, len(self._deleted_nodes))
        at = end

        # Both edge sections: the targets' records of every source, laid out once as columns
        # (_records), then copied group by group after each source's id and count.
        sections = ((upserts, upsert_targets, 28), (deletions, deletion_targets, 24))
        for groups, targets, size in sections:
            _count.pack_into(out, at, len(groups))
            at += 8
            weights = None
            if size == 28:
                weights = array.array("f", _chain(map(dict.values, groups.values())))
                if _BIG_ENDIAN:
                    weights.byteswap()
            records = _records(size, _chain(groups.values()), targets, weights)
            start = 0
            for source, group in groups.items():
                pack_into(out, at, 16, source, len(group))
                at += 32
                stop = start + size * len(group)
                end = at + stop - start
                out[at:end] = records[start:stop]
                at, start = end, stop
        return bytes(out)


def _records(size, ids, count, weights=None):
    """`count` records of `size` bytes: an id length of 16, an id of `ids`, and with 28 bytes a
    float32 of the array `weights`. Built a byte column at a time with strided slices, so the loop
    per record runs in C: on CPython that is several times faster than a pack_into per record,
    and on PyPy, whose JIT makes the pack_into loop fast, it still measured no slower."""
    records = bytearray(size * count)
    if not count:
        return records
    records[0::size] = b"\x10" * count
    joined = b"".join(ids)
    for byte in range(16):
        records[8 + byte :: size] = joined[byte::16]
    if weights is not None:
        packed = weights.tobytes()
        for byte in range(4):
            records[24 + byte :: size] = packed[byte::4]
    return records
