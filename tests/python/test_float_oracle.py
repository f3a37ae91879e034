"""An independent check of node sizes: for a million random 32-bit floats, normal and subnormal,
the digits and exponent of the "size" text must be numpy's shortest round-trip digits of the same
float32. numpy formats with its own algorithm, so agreement checks shortness, nearness and the
tie rule, not just that the text reads back."""

import pytest

import vorel_api
from decoder import decode

np = pytest.importorskip("numpy", reason="numpy provides the independent float32 formatter")

SAMPLES = 1_000_000
SEED = 20240611  # fixed, so a failure names the same values on every run


def sample_bits():
    random = np.random.default_rng(SEED)
    bits = random.integers(0, 2**32, size=SAMPLES, dtype=np.uint32)
    # Random patterns are subnormal only once in 256; clear the exponent of every tenth sample.
    bits[::10] &= np.uint32(0x807FFFFF)
    # NaN, infinities and zeros have fixed texts, checked elsewhere, and no digits to compare.
    finite = (bits & np.uint32(0x7F800000)) != np.uint32(0x7F800000)
    nonzero = (bits & np.uint32(0x7FFFFFFF)) != 0
    return bits[finite & nonzero]


def digits_and_exponent(text):
    """(negative, significant digits, power of ten of the first digit) of a decimal text."""
    negative = text.startswith("-")
    mantissa, _, exponent_text = text.lstrip("-").partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    exponent = int(exponent_text or "0") + len(whole) - 1
    significant = digits.lstrip("0")
    exponent -= len(digits) - len(significant)
    return negative, significant.rstrip("0"), exponent


# The text of a size is the core's own; one interpreter shows it.
@pytest.mark.slow
@pytest.mark.once
def test_size_digits_match_numpy():
    bits = sample_bits()
    values = bits.view(np.float32)
    assert np.count_nonzero(np.abs(values) < np.finfo(np.float32).tiny) > SAMPLES // 20

    diff = vorel_api.PyGraphDiff()
    ids = [i.to_bytes(16, "little") for i in range(len(values))]
    # Every float32 is exactly a double, so the size stored is the sampled float itself.
    for node, value in zip(ids, values.astype(np.float64).tolist()):
        diff.add_node(node, {"size": value})
    texts = decode(diff.to_bytes()).nodes

    mismatches = []
    for node, value, pattern in zip(ids, values, bits.tolist()):
        text = texts[node]
        ours = digits_and_exponent(text[len('{"size":') : -1])
        theirs = digits_and_exponent(np.format_float_scientific(value, unique=True))
        if ours != theirs:
            mismatches.append(f"{pattern:08x}: {text} vs {theirs}")
            if len(mismatches) == 10:
                break
    assert not mismatches, "\n".join(mismatches)
