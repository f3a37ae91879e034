"""The pure-Python PyGraphDiff that a careful user would write instead of the extension.

Same methods, same argument checks in spirit, same consistency rules and the same byte form
(entry order aside: this one iterates in insertion order). It keeps a reverse index of edge
targets, as anyone who has watched delete_node crawl over a million sources would. It is the
yardstick the benchmarks hold the extension against; nothing in the package uses it.
"""

import json.encoder
import math
import operator
import struct

_encode_string = json.encoder.encode_basestring  # no ASCII escaping, lowercase \u00xx
_float32 = struct.Struct("<f")
_count = struct.Struct("<Q")
_id = struct.Struct("<Q16s")
_id_count = struct.Struct("<Q16sQ")
_id_weight = struct.Struct("<Q16sf")
_MISSING = object()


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


def _float32_text(value):
    """The JSON number of a size: shortest decimal that reads back as the same float32."""
    try:
        value = _float32.unpack(_float32.pack(value))[0]
    except OverflowError:
        value = math.copysign(math.inf, value)
    if value != value or value in (math.inf, -math.inf):
        return "null"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    value = abs(value)
    if value == 0.0:
        return sign + "0.0"
    for precision in range(9):
        text = "%.*e" % (precision, value)
        try:
            if _float32.unpack(_float32.pack(float(text)))[0] == value:
                break
        except OverflowError:  # rounded up past the largest float32
            pass
    mantissa, exponent = text.split("e")
    digits = mantissa.replace(".", "").rstrip("0")
    n = len(digits)
    point = int(exponent) + 1
    if point >= n and point <= 13:
        return sign + digits + "0" * (point - n) + ".0"
    if 0 < point <= 13:
        return sign + digits[:point] + "." + digits[point:]
    if -5 <= point <= 0:
        return sign + "0." + "0" * -point + digits
    if n == 1:
        return "%s%se%d" % (sign, digits, point - 1)
    return "%s%s.%se%d" % (sign, digits[0], digits[1:], point - 1)


def _json(fields):
    parts = []
    value = fields.get("label")
    if value is not None:
        parts.append('"label":' + _encode_string(value))
    value = fields.get("size")
    if value is not None:
        parts.append('"size":' + _float32_text(value))
    value = fields.get("url")
    if value is not None:
        parts.append('"url":' + _encode_string(value))
    for key in ("red", "green", "blue"):
        value = fields.get(key)
        if value is not None:
            parts.append('"%s":%d' % (key, value))
    value = fields.get("show_label")
    if value is not None:
        parts.append('"showLabel":true' if value else '"showLabel":false')
    return "{" + ",".join(parts) + "}"


class PyGraphDiff:
    __slots__ = ("_nodes", "_deleted_nodes", "_upserts", "_deletions", "_incoming")

    def __init__(self):
        self._nodes = {}  # id -> {field: value}
        self._deleted_nodes = set()
        self._upserts = {}  # from -> {to: weight}
        self._deletions = {}  # from -> {to}
        self._incoming = {}  # to -> {from}, the reverse of _upserts

    def add_node(self, id, update):
        if type(id) is not bytes or len(id) != 16:
            id = _checked_id(id)
        if not isinstance(update, dict):
            raise TypeError(
                "'%s' object cannot be converted to 'PyDict'" % type(update).__qualname__
            )
        get = update.get
        fields = {}
        value = get("label", _MISSING)
        if value is not _MISSING:
            if not isinstance(value, str):
                raise TypeError("label must be str")
            fields["label"] = value
        value = get("url", _MISSING)
        if value is not _MISSING:
            if not isinstance(value, str):
                raise TypeError("url must be str")
            fields["url"] = value
        value = get("size", _MISSING)
        if value is not _MISSING:
            fields["size"] = value if type(value) is float else _as_float(value)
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
            if type(value) is not bool:
                raise TypeError("show_label must be bool")
            fields["show_label"] = value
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
        removed = self._deletions.get(from_)
        if removed is not None and to in removed:
            removed.discard(to)
            if not removed:
                del self._deletions[from_]
        targets = self._upserts.get(from_)
        if targets is None:
            self._upserts[from_] = {to: weight}
        elif to in targets:
            targets[to] = weight
            return
        else:
            targets[to] = weight
        sources = self._incoming.get(to)
        if sources is None:
            self._incoming[to] = {from_}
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
            if targets.pop(to, None) is not None:
                sources = self._incoming[to]
                sources.discard(from_)
                if not sources:
                    del self._incoming[to]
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
        self._incoming.clear()

    def to_bytes(self):
        out = [_count.pack(len(self._nodes))]
        put = out.append
        for id, fields in self._nodes.items():
            text = _json(fields).encode()
            put(_id_count.pack(16, id, len(text)))
            put(text)
        put(_count.pack(len(self._deleted_nodes)))
        out.extend(map(_id.pack, [16] * len(self._deleted_nodes), self._deleted_nodes))
        put(_count.pack(len(self._upserts)))
        for source, targets in self._upserts.items():
            put(_id_count.pack(16, source, len(targets)))
            out.extend(map(_id_weight.pack, [16] * len(targets), targets, targets.values()))
        put(_count.pack(len(self._deletions)))
        for source, removed in self._deletions.items():
            put(_id_count.pack(16, source, len(removed)))
            out.extend(map(_id.pack, [16] * len(removed), removed))
        return b"".join(out)
