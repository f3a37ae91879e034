"""A deliberately plain Python model of the diff rules, and what it compares with: the contents
that the model says a diff holds, in the shape that decoded_contents gives a diff's bytes (node
update JSON texts byte for byte, rendered by a writer of its own; weights as float32 bits).
"""

import math
from fractions import Fraction

from decoder import decode
from support import F32_EXPONENT, F32_SIGN, float32_value

# ---- 32-bit floats ---------------------------------------------------------------------------


def exact_shortest(bits):
    """(digits, exponent) of the shortest decimal that reads back to the positive finite float32
    `bits`, nearest to it, ties to an even last digit: an exact search with fractions."""
    value = Fraction(float32_value(bits))
    below = Fraction(float32_value(bits - 1))
    above = Fraction(2**128) if bits + 1 == F32_EXPONENT else Fraction(float32_value(bits + 1))
    low, high = (below + value) / 2, (value + above) / 2
    even = bits % 2 == 0

    def reads_back(candidate):
        return low < candidate < high or (even and candidate in (low, high))

    first = math.floor(math.log10(value))  # may be one off; candidates below cover both
    for length in range(1, 10):
        found = []
        for top in (first - 1, first, first + 1):
            exponent = top - length + 1
            scaled = value / Fraction(10) ** exponent
            for digits in (math.floor(scaled), math.floor(scaled) + 1):
                if len(str(digits)) == length and reads_back(digits * Fraction(10) ** exponent):
                    distance = abs(digits * Fraction(10) ** exponent - value)
                    found.append((distance, digits % 2, digits, exponent))
        if found:
            _, _, digits, exponent = min(found)
            return str(digits), exponent
    raise AssertionError(f"no decimal reads back to {bits:08x}")


def numpy_shortest(bits):
    import numpy  # only when asked: a model for a child process should start quickly

    text = numpy.format_float_scientific(numpy.uint32(bits).view(numpy.float32), unique=True)
    mantissa, _, exponent = text.partition("e")
    digits = mantissa.replace(".", "").rstrip("0")
    return digits, int(exponent) - len(digits) + 1


def shortest_digits(bits):
    """numpy's formatter where numpy is installed (the exact search is slow), else the search."""
    try:
        return numpy_shortest(bits)
    except ImportError:
        return exact_shortest(bits)


def float32_json(bits):
    """The JSON number text of a node size."""
    if bits & F32_EXPONENT == F32_EXPONENT:
        return "null"
    sign = "-" if bits & F32_SIGN else ""
    bits &= ~F32_SIGN
    if bits == 0:
        return sign + "0.0"
    digits, exponent = shortest_digits(bits)
    point = len(digits) + exponent
    if exponent >= 0 and point <= 13:
        text = digits + "0" * exponent + ".0"
    elif 0 < point <= 13:
        text = digits[:point] + "." + digits[point:]
    elif -5 <= point <= 0:
        text = "0." + "0" * -point + digits
    elif len(digits) == 1:
        text = f"{digits}e{point - 1}"
    else:
        text = f"{digits[0]}.{digits[1:]}e{point - 1}"
    return sign + text


# ---- The model ---------------------------------------------------------------------------------

_ESCAPES = {
    0x22: b'\\"',
    0x5C: b"\\\\",
    0x08: b"\\b",
    0x09: b"\\t",
    0x0A: b"\\n",
    0x0C: b"\\f",
    0x0D: b"\\r",
}
_JSON_KEYS = [
    ("label", "label"),
    ("size", "size"),
    ("url", "url"),
    ("red", "red"),
    ("green", "green"),
    ("blue", "blue"),
    ("show_label", "showLabel"),
]


def _json_string(text):
    out = bytearray(b'"')
    for byte in text.encode("utf-8"):
        if byte in _ESCAPES:
            out += _ESCAPES[byte]
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    return bytes(out + b'"')


def node_update_json(fields):
    """The JSON text of a node update held as {field: value}, size as its float32 bits."""
    members = []
    for field, key in _JSON_KEYS:
        if field not in fields:
            continue
        value = fields[field]
        if field in ("label", "url"):
            text = _json_string(value)
        elif field == "size":
            text = float32_json(value).encode()
        elif field == "show_label":
            text = b"true" if value else b"false"
        else:
            text = str(value).encode()
        members.append(_json_string(key) + b":" + text)
    return b"{" + b",".join(members) + b"}"


class Model:
    """The diff rules, written for clarity rather than speed."""

    def __init__(self):
        self.clear()

    def clear(self):
        self.nodes = {}  # id -> {field: value}
        self.deleted_nodes = set()
        self.edges = {}  # from -> {to: weight bits}; a target map may be empty
        self.deleted_edges = {}  # from -> {to}, never empty

    def add_node(self, node, fields):
        self.nodes.setdefault(node, {}).update(fields)
        self.deleted_nodes.discard(node)

    def delete_node(self, node):
        self.nodes.pop(node, None)
        self.edges.pop(node, None)
        for source, targets in self.edges.items():
            if node in targets:
                del targets[node]
                self.deleted_edges.setdefault(source, set()).add(node)
        self.deleted_nodes.add(node)

    def add_edge(self, source, target, weight_bits):
        if source in self.deleted_nodes or target in self.deleted_nodes:
            return  # refused, silently
        if source in self.deleted_edges:
            self.deleted_edges[source].discard(target)
            if not self.deleted_edges[source]:
                del self.deleted_edges[source]
        self.edges.setdefault(source, {})[target] = weight_bits

    def delete_edge(self, source, target):
        self.deleted_edges.setdefault(source, set()).add(target)
        if source in self.edges:
            self.edges[source].pop(target, None)
            if not self.edges[source]:
                del self.edges[source]

    def num_nodes(self):
        return len(self.nodes) + len(self.deleted_nodes)

    def num_edges(self):
        return len(self.edges) + len(self.deleted_edges)

    def contents(self):
        """The same shape as the decoder's, node texts as bytes."""
        return (
            {node: node_update_json(fields) for node, fields in self.nodes.items()},
            set(self.deleted_nodes),
            {source: dict(targets) for source, targets in self.edges.items()},
            {source: set(targets) for source, targets in self.deleted_edges.items()},
        )


def decoded_contents(data):
    """The contents of a diff's bytes, in the shape of Model.contents."""
    decoded = decode(data)
    return (
        {node: text.encode("utf-8") for node, text in decoded.nodes.items()},
        decoded.deleted_nodes,
        decoded.edges,
        decoded.deleted_edges,
    )
