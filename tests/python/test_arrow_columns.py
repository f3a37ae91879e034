"""Arrow columns in the bulk methods, through the Arrow PyCapsule interface: every exporter's forms
of ids and weights give the bytes that the same values give as lists; nulls, ids of another
length, refused formats, malformed structures and failing streams raise exact errors and change
nothing; every structure handed over is released exactly once, on errors too.

pyarrow, polars and DuckDB have no PyPy wheels, so their cases run on CPython only; nanoarrow and
arro3 run everywhere. What no library exports comes from arrow_producer (CPython only)."""

import array
import gc
import importlib
import struct

import pytest

import arrow_producer
from arrow_producer import ArrayExport, Producer, StreamExport, offsets32, view
from support import IS_PYPY, state
from vorel_api import PyGraphDiff


def optional(module):
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


pa = optional("pyarrow")
pl = optional("polars")
duckdb = optional("duckdb")
na = optional("nanoarrow")
a3 = optional("arro3.core")
EXPORTERS = {"pyarrow": pa, "polars": pl, "duckdb": duckdb, "nanoarrow": na, "arro3": a3}


def missing(exporter):
    """Why `exporter` cannot be used here, or None when it imports."""
    if EXPORTERS[exporter] is not None:
        return None
    if IS_PYPY and exporter in ("pyarrow", "polars", "duckdb"):
        return f"{exporter} has no PyPy wheel"
    return f"{exporter} does not import here"


def case(exporters, name, *values):
    """A table row named after its exporters ("arro3+nanoarrow": one re-exports the other's),
    skipped where one of them does not import."""
    reasons = [reason for reason in map(missing, exporters.split("+")) if reason]
    marks = [pytest.mark.skip(reason=reasons[0])] if reasons else []
    return pytest.param(*values, id=f"{exporters} {name}", marks=marks)


def na_numbers(values, code, schema):
    """A nanoarrow array of numbers, made from an array.array: made from a list, it leaves a
    generator behind whose finalizer aborts PyPy (7.3.11)."""
    return na.c_array(array.array(code, values), schema)


def na_nullable(values, code, schema):
    """The same with None as nulls, from a validity bitmap and the values."""
    present = sum(1 << i for i, value in enumerate(values) if value is not None)
    bitmap = present.to_bytes((len(values) + 7) // 8, "little")
    data = array.array(code, [0 if value is None else value for value in values])
    return na.c_array_from_buffers(schema, len(values), [bitmap, data])


needs_producer = pytest.mark.skipif(not arrow_producer.AVAILABLE, reason=arrow_producer.UNAVAILABLE)

IDS = [bytes((7 * i + j) % 256 for j in range(16)) for i in range(12)]
PAD = b"\xee" * 16  # outside every slice


def assert_same(method, arrow_args, list_args):
    got, want = PyGraphDiff(), PyGraphDiff()
    assert getattr(got, method)(*arrow_args) == getattr(want, method)(*list_args)
    assert state(got) == state(want)


# ---- Accepted forms ---------------------------------------------------------------------------


def pa_sliced(values, type):
    """A slice with an offset into its parent's buffers (and a first offset that is not 0)."""
    return pa.array([PAD] + values + [PAD, PAD], type)[1:-2]


def duckdb_blobs(ids):
    connection = duckdb.connect()
    connection.execute("CREATE TABLE t (i INTEGER, id BLOB)")
    connection.executemany("INSERT INTO t VALUES (?, ?)", list(enumerate(ids)))
    result = connection.sql("SELECT id FROM t ORDER BY i").arrow()
    table = result.read_all() if hasattr(result, "read_all") else result
    return table.column("id")


def pa_uuids(ids):
    if not hasattr(pa, "uuid"):
        pytest.skip("this pyarrow has no uuid type")
    return pa.array(ids, pa.uuid())


ID_FORMS = [
    case("pyarrow", "fixed_size_binary(16)", lambda ids: pa.array(ids, pa.binary(16))),
    case("pyarrow", "uuid", pa_uuids),
    case("pyarrow", "binary", lambda ids: pa.array(ids, pa.binary())),
    case("pyarrow", "large_binary", lambda ids: pa.array(ids, pa.large_binary())),
    case("pyarrow", "binary_view", lambda ids: pa.array(ids, pa.binary_view())),
    case("pyarrow", "sliced fixed_size_binary", lambda ids: pa_sliced(ids, pa.binary(16))),
    case("pyarrow", "sliced binary", lambda ids: pa_sliced(ids, pa.binary())),
    case("pyarrow", "sliced binary_view", lambda ids: pa_sliced(ids, pa.binary_view())),
    case("pyarrow", "ChunkedArray with an empty chunk",
         lambda ids: pa.chunked_array([ids[:2], [], ids[2:]], pa.binary(16))),
    case("pyarrow", "ChunkedArray of sliced binary",
         lambda ids: pa.chunked_array([pa_sliced(ids[:3], pa.binary()),
                                       pa_sliced(ids[3:], pa.binary())])),
    case("polars", "Binary Series", lambda ids: pl.Series(ids, dtype=pl.Binary)),
    case("polars", "Binary Series of two chunks",
         lambda ids: pl.concat([pl.Series(ids[:3]), pl.Series(ids[3:])], rechunk=False)),
    case("duckdb", "BLOB column", duckdb_blobs),
    case("nanoarrow", "fixed_size_binary(16)",
         lambda ids: na.c_array(ids, na.fixed_size_binary(16))),
    case("nanoarrow", "binary", lambda ids: na.c_array(ids, na.binary())),
    case("arro3", "fixed_size_binary(16)",
         lambda ids: a3.Array(ids, a3.DataType.binary()).cast(a3.DataType.binary(16))),
    case("arro3", "binary_view", lambda ids: a3.Array(ids, a3.DataType.binary_view())),
    case("arro3", "sliced binary",
         lambda ids: a3.Array([PAD] + ids + [PAD], a3.DataType.binary()).slice(1, len(ids))),
    case("arro3", "ChunkedArray",
         lambda ids: a3.ChunkedArray([a3.Array(ids[:2], a3.DataType.binary()),
                                      a3.Array(ids[2:], a3.DataType.binary())])),
]


@pytest.mark.parametrize("form", ID_FORMS)
def test_id_columns_give_the_bytes_of_lists(form):
    sources, targets = IDS, IDS[::-1]
    weights = [float(i) for i in range(len(IDS))]
    assert_same("add_edges", (form(sources), form(targets), weights), (sources, targets, weights))
    assert_same("delete_edges", (form(sources), form(targets)), (sources, targets))
    assert_same("delete_nodes", (form(sources),), (sources,))


FLOATS = [0.1, -1.5, 3.4e38, 1e-45, 16777217.0, float("inf"), -0.0, 1e39]
HALVES = [0.5, -2.0, 65504.0, 2.0**-24, float("-inf"), 0.0]
SMALL = [0, 1, 42, 100, 127]
# Rounded once to a double, then to float32, as a Python int weight is.
INT64 = [2**63 - 1, -(2**63), 2**53 + 1, 16777217, -16777219, 2**40 + 2**16 + 1]
UINT64 = [2**64 - 1, 2**63 + 2**40 + 1]


def pa_half(values):
    raw = struct.pack(f"<{len(values)}e", *values)
    return pa.Array.from_buffers(pa.float16(), len(values), [None, pa.py_buffer(raw)])


def na_half(values):
    raw = struct.pack(f"<{len(values)}e", *values)
    return na.c_array_from_buffers(na.float16(), len(values), [None, raw])


WEIGHT_FORMS = [
    case("pyarrow", "float32", lambda ws: pa.array(ws, pa.float32()), FLOATS[:-1]),
    case("pyarrow", "float64", lambda ws: pa.array(ws, pa.float64()), FLOATS),
    case("pyarrow", "float16", pa_half, HALVES),
    case("pyarrow", "sliced float64", lambda ws: pa.array([9.0] + ws + [9.0])[1:-1], FLOATS),
    case("pyarrow", "ChunkedArray of float32",
         lambda ws: pa.chunked_array([ws[:3], ws[3:]], pa.float32()), FLOATS[:-1]),
    *[case("pyarrow", str(t), lambda ws, t=t: pa.array(ws, t), SMALL)
      for t in ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64")],
    case("pyarrow", "int64 beyond 2**53", lambda ws: pa.array(ws, pa.int64()), INT64),
    case("pyarrow", "uint64 beyond 2**63", lambda ws: pa.array(ws, pa.uint64()), UINT64),
    case("polars", "Float32", lambda ws: pl.Series(ws, dtype=pl.Float32), FLOATS[:-1]),
    case("polars", "Float64", lambda ws: pl.Series(ws, dtype=pl.Float64), FLOATS),
    case("polars", "Int64", lambda ws: pl.Series(ws, dtype=pl.Int64), INT64),
    case("nanoarrow", "float32", lambda ws: na_numbers(ws, "f", na.float32()), FLOATS[:-1]),
    case("nanoarrow", "float64", lambda ws: na_numbers(ws, "d", na.float64()), FLOATS),
    case("nanoarrow", "float16", na_half, HALVES),
    case("nanoarrow", "int16", lambda ws: na_numbers(ws, "h", na.int16()), SMALL),
    case("nanoarrow", "uint64", lambda ws: na_numbers(ws, "Q", na.uint64()), UINT64),
    case("arro3", "float64", lambda ws: a3.Array(ws, a3.DataType.float64()), FLOATS),
    case("arro3", "int8", lambda ws: a3.Array(ws, a3.DataType.int8()), SMALL),
    case("arro3", "ChunkedArray of float32",
         lambda ws: a3.ChunkedArray([a3.Array(ws[:2], a3.DataType.float32()),
                                     a3.Array(ws[2:], a3.DataType.float32())]), FLOATS[:-1]),
]


@pytest.mark.parametrize("form, values", WEIGHT_FORMS)
def test_weight_columns_give_the_bytes_of_lists(form, values):
    sources, targets = IDS[: len(values)], IDS[1 : len(values) + 1]
    assert_same("add_edges", (sources, targets, form(values)), (sources, targets, values))


FLOAT32_FROM_BUFFER = [
    case("pyarrow", "float32",
         lambda raw: pa.Array.from_buffers(pa.float32(), len(raw) // 4, [None, pa.py_buffer(raw)])),
    case("nanoarrow", "float32",
         lambda raw: na.c_array_from_buffers(na.float32(), len(raw) // 4, [None, raw])),
]
HALF_FROM_BUFFER = [
    case("pyarrow", "float16",
         lambda raw: pa.Array.from_buffers(pa.float16(), len(raw) // 2, [None, pa.py_buffer(raw)])),
    case("nanoarrow", "float16",
         lambda raw: na.c_array_from_buffers(na.float16(), len(raw) // 2, [None, raw])),
]
# NaN payloads (quiet and signalling, both signs), -0.0, the smallest subnormal, the largest float.
FLOAT32_BITS = [0x7FC00001, 0xFFA00000, 0x7F800001, 0x80000000, 0x00000001, 0x7F7FFFFF]
# float16 -> float32: 1.0, the smallest and largest subnormals, the smallest normal, the largest
# value, infinities, -0.0, NaNs whose payload moves up with the mantissa.
HALF_BITS = [
    (0x3C00, 0x3F800000), (0x0001, 0x33800000), (0x03FF, 0x387FC000), (0x0400, 0x38800000),
    (0x7BFF, 0x477FE000), (0x7C00, 0x7F800000), (0xFC00, 0xFF800000), (0x8000, 0x80000000),
    (0x7E01, 0x7FC02000), (0xFD00, 0xFFA00000),
]


def float32_buffer(bits):
    weights = array.array("f")
    weights.frombytes(struct.pack(f"<{len(bits)}I", *bits))
    return weights


@pytest.mark.parametrize("make", FLOAT32_FROM_BUFFER)
def test_float32_weights_keep_their_bits(make):
    n = len(FLOAT32_BITS)
    raw = struct.pack(f"<{n}I", *FLOAT32_BITS)
    assert_same("add_edges", (IDS[:n], IDS[1 : n + 1], make(raw)),
                (IDS[:n], IDS[1 : n + 1], float32_buffer(FLOAT32_BITS)))


@pytest.mark.parametrize("make", HALF_FROM_BUFFER)
def test_float16_weights_widen_exactly(make):
    n = len(HALF_BITS)
    raw = struct.pack(f"<{n}H", *(half for half, _ in HALF_BITS))
    assert_same("add_edges", (IDS[:n], IDS[1 : n + 1], make(raw)),
                (IDS[:n], IDS[1 : n + 1], float32_buffer([single for _, single in HALF_BITS])))


EMPTY_FORMS = [
    case("pyarrow", "empty array",
         lambda: (pa.array([], pa.binary(16)), pa.array([], pa.float32()))),
    case("pyarrow", "stream without chunks",
         lambda: (pa.chunked_array([], pa.binary(16)), pa.chunked_array([], pa.float64()))),
    case("nanoarrow", "empty array",
         lambda: (na.c_array([], na.fixed_size_binary(16)), na_numbers([], "f", na.float32()))),
    case("arro3", "stream without chunks",
         lambda: (a3.ChunkedArray([], a3.DataType.binary(16)),
                  a3.ChunkedArray([], a3.DataType.float32()))),
]


@pytest.mark.parametrize("make", EMPTY_FORMS)
def test_empty_columns_change_nothing(diff, make):
    diff.add_edge(IDS[0], IDS[1], 1.0)
    before = state(diff)
    ids, weights = make()
    assert diff.add_edges(ids, ids, weights) == 0
    diff.delete_edges(ids, ids)
    diff.delete_nodes(ids)
    assert state(diff) == before


# ---- Refused items and formats ----------------------------------------------------------------

A, B, C = IDS[:3]


def edges_with(weights, n):
    return "add_edges", (IDS[:n], IDS[1 : n + 1], weights)


ITEM_ERRORS = [
    case("pyarrow", "null id",
         lambda: ("delete_nodes", (pa.array([A, B, None], pa.binary(16)),)),
         "argument 'ids', item 2: an id cannot be null"),
    case("pyarrow", "null id in a slice",
         lambda: ("delete_edges", (pa.array([None, A, B, None], pa.binary(16))[1:], [A, B, C])),
         "argument 'sources', item 2: an id cannot be null"),
    case("pyarrow", "null id in a later chunk",
         lambda: ("delete_edges", ([A, B, C, A], pa.chunked_array([[A, B], [C, None]]))),
         "argument 'targets', item 3: an id cannot be null"),
    case("pyarrow", "short id",
         lambda: ("delete_nodes", (pa.array([A, B[:15], C]),)),
         "argument 'ids', item 1: an id must be 16 bytes, not 15"),
    case("pyarrow", "long id before a null",
         lambda: ("delete_nodes", (pa.array([A + b"!", None], pa.large_binary()),)),
         "argument 'ids', item 0: an id must be 16 bytes, not 17"),
    case("pyarrow", "null before a short id",
         lambda: ("delete_nodes", (pa.array([None, b""], pa.binary()),)),
         "argument 'ids', item 0: an id cannot be null"),
    case("pyarrow", "inline view",
         lambda: ("delete_nodes", (pa.array([A, b"abc"], pa.binary_view()),)),
         "argument 'ids', item 1: an id must be 16 bytes, not 3"),
    case("pyarrow", "null weight", lambda: edges_with(pa.array([1.0, None]), 2),
         "argument 'weights', item 1: a weight cannot be null"),
    case("pyarrow", "null weight in a later chunk",
         lambda: edges_with(pa.chunked_array([[1.0], [2.0, None]], pa.float32()), 3),
         "argument 'weights', item 2: a weight cannot be null"),
    case("polars", "null id", lambda: ("delete_nodes", (pl.Series([A, None]),)),
         "argument 'ids', item 1: an id cannot be null"),
    case("polars", "null weight", lambda: edges_with(pl.Series([None, 1.0]), 2),
         "argument 'weights', item 0: a weight cannot be null"),
    case("nanoarrow", "null id",
         lambda: ("delete_nodes", (na.c_array([A, None], na.fixed_size_binary(16)),)),
         "argument 'ids', item 1: an id cannot be null"),
    case("nanoarrow", "long id", lambda: ("delete_nodes", (na.c_array([A, B * 2], na.binary()),)),
         "argument 'ids', item 1: an id must be 16 bytes, not 32"),
    case("nanoarrow", "null weight",
         lambda: edges_with(na_nullable([1.0, 2.0, None], "d", na.float64()), 3),
         "argument 'weights', item 2: a weight cannot be null"),
    case("arro3+nanoarrow", "null id",
         lambda: ("delete_nodes", (a3.Array.from_arrow(na.c_array([None, A], na.binary())),)),
         "argument 'ids', item 0: an id cannot be null"),
    case("arro3+nanoarrow", "null weight",
         lambda: edges_with(a3.Array.from_arrow(na_nullable([1.0, None], "d", na.float64())), 2),
         "argument 'weights', item 1: a weight cannot be null"),
]


@pytest.mark.parametrize("call, message", ITEM_ERRORS)
def test_items_that_cannot_be_ids_or_weights_are_refused(diff, call, message):
    diff.add_edge(IDS[6], IDS[7], 1.0)
    before = state(diff)
    method, args = call()
    with pytest.raises(ValueError) as error:
        getattr(diff, method)(*args)
    assert str(error.value) == message
    assert state(diff) == before


def duckdb_table():
    connection = duckdb.connect()  # held: some versions close a connection nothing refers to
    result = connection.sql("SELECT 1.5 AS w").arrow()
    # Read while the connection lives: recent versions hand over a reader that needs it.
    return result.read_all() if hasattr(result, "read_all") else result


# (parameter, a column of one item, its format as the message gives it)
REFUSED_FORMATS = [
    case("pyarrow", "int64 ids", "ids", lambda: pa.array([1]), "'l'"),
    case("pyarrow", "string ids", "ids", lambda: pa.array(["x"]), "'u'"),
    case("pyarrow", "8-byte ids", "ids", lambda: pa.array([b"12345678"], pa.binary(8)), "'w:8'"),
    case("pyarrow", "float16 ids", "ids", lambda: pa.array([1.0], pa.float16()), "'e'"),
    case("pyarrow", "dictionary-encoded ids", "ids",
         lambda: pa.array([A]).dictionary_encode(), "'i' (dictionary-encoded)"),
    case("pyarrow", "list ids", "ids", lambda: pa.array([[A]]), "'+l'"),
    case("pyarrow", "struct ids", "ids", lambda: pa.array([{"id": A}]), "'+s'"),
    case("pyarrow", "null ids", "ids", lambda: pa.array([None]), "'n'"),
    case("pyarrow", "string weights", "weights", lambda: pa.array(["1.5"]), "'u'"),
    case("pyarrow", "bool weights", "weights", lambda: pa.array([True]), "'b'"),
    case("pyarrow", "decimal weights", "weights",
         lambda: pa.array([1], pa.decimal128(5, 2)), "'d:5,2'"),
    case("pyarrow", "timestamp weights", "weights",
         lambda: pa.array([1], pa.timestamp("us")), "'tsu:'"),
    case("pyarrow", "dictionary-encoded weights", "weights",
         lambda: pa.array([1.5]).dictionary_encode(), "'i' (dictionary-encoded)"),
    case("duckdb", "a whole table", "weights", duckdb_table, "'+s'"),
    case("polars", "String ids", "ids", lambda: pl.Series(["x"]), "'vu'"),
    case("polars", "Boolean weights", "weights", lambda: pl.Series([True]), "'b'"),
    case("nanoarrow", "int32 ids", "ids", lambda: na_numbers([1], "i", na.int32()), "'i'"),
    case("nanoarrow", "string weights", "weights", lambda: na.c_array(["1"], na.string()), "'u'"),
    case("arro3", "string ids", "ids", lambda: a3.Array(["x"], a3.DataType.string()), "'u'"),
    case("arro3", "bool weights", "weights",
         lambda: a3.Array([True], a3.DataType.bool()), "'b'"),
]


@pytest.mark.parametrize("parameter, make, format", REFUSED_FORMATS)
def test_formats_that_cannot_hold_the_column_are_refused(diff, parameter, make, format):
    diff.add_edge(IDS[6], IDS[7], 1.0)
    before = state(diff)
    with pytest.raises(TypeError) as error:
        if parameter == "ids":
            diff.delete_nodes(make())
        else:
            diff.add_edges([A], [B], make())
    assert str(error.value) == (
        f"argument '{parameter}': an Arrow column of format {format} cannot hold {parameter}"
    )
    assert state(diff) == before


# ---- Malformed structures, failing producers, and releases -------------------------------------

THREE = b"".join(IDS[:3])
SIZES_16 = struct.pack("<q", 16)


def fixed_ids(producer, schema=None, contents=(None, THREE), **fields):
    """Three ids as w:16, with `fields` of the array (or the whole schema) replaced."""
    schema = schema or producer.schema("w:16")
    return ArrayExport(producer, schema, producer.array(3, list(contents), **fields))


def one_item(format, contents):
    return lambda p: ArrayExport(p, p.schema(format), p.array(1, contents))


MALFORMED = [
    ("negative length", lambda p: fixed_ids(p, length=-1), "a length or offset out of range"),
    ("negative offset", lambda p: fixed_ids(p, offset=-1), "a length or offset out of range"),
    ("offset out of range", lambda p: fixed_ids(p, offset=2**62),
     "a length or offset out of range"),
    ("negative null count", lambda p: fixed_ids(p, null_count=-2), "a negative null count"),
    ("nulls without a bitmap", lambda p: fixed_ids(p, null_count=1),
     "nulls without a validity bitmap"),
    ("a buffer too many", lambda p: fixed_ids(p, contents=(None, THREE, THREE)),
     "a number of buffers that the format does not have"),
    ("no buffers", lambda p: fixed_ids(p, buffers=None),
     "a number of buffers that the format does not have"),
    ("no values", lambda p: fixed_ids(p, contents=(None, None)), "a missing buffer"),
    ("array children", lambda p: fixed_ids(p, n_children=1),
     "children or a dictionary in an array without any"),
    ("array dictionary", lambda p: fixed_ids(p, dictionary=8),
     "children or a dictionary in an array without any"),
    ("released array", lambda p: fixed_ids(p, release=arrow_producer.ArrayRelease()),
     "the array was released before it was read"),
    ("released schema",
     lambda p: fixed_ids(p, schema=p.schema("w:16", release=arrow_producer.SchemaRelease())),
     "the schema was released before it was read"),
    ("schema without a format", lambda p: fixed_ids(p, schema=p.schema(None)),
     "the schema has no format"),
    ("schema children", lambda p: fixed_ids(p, schema=p.schema("w:16", n_children=1)),
     "children in the schema of a column without any"),
    ("decreasing offsets", lambda p: ArrayExport(
        p, p.schema("z"), p.array(2, [None, offsets32(0, 16, 8), THREE])), "offsets that decrease"),
    ("negative first offset", one_item("z", [None, offsets32(-16, 0), THREE]),
     "a negative offset"),
    ("binary without data", one_item("z", [None, offsets32(0, 16), None]), "a missing buffer"),
    ("a null spanning missing data", lambda p: ArrayExport(
        p, p.schema("z"), p.array(1, [b"\0", offsets32(0, 16), None], null_count=1)),
     "a missing buffer"),
    ("view past the end of its buffer",
     one_item("vz", [None, view(16, offset=8), IDS[0], SIZES_16]),
     "a view outside its data buffer"),
    ("view of a buffer that is not there",
     one_item("vz", [None, view(16, buffer=1), IDS[0], SIZES_16]),
     "a view outside its data buffer"),
    ("view of negative length", one_item("vz", [None, view(-1), SIZES_16]),
     "a view of negative length"),
    ("view without its buffer sizes", one_item("vz", [None, view(16), IDS[0], None]),
     "a missing buffer"),
    ("released stream",
     lambda p: StreamExport(p, p.schema("w:16"), [], release=arrow_producer.StreamRelease()),
     "a stream that was released or has no callbacks"),
    ("stream without get_next",
     lambda p: StreamExport(p, p.schema("w:16"), [], get_next=arrow_producer.GetNext()),
     "a stream that was released or has no callbacks"),
]


def assert_released_once(producer):
    assert sorted(producer.released) == sorted(producer.handed)
    assert len(set(producer.released)) == len(producer.released)


@needs_producer
@pytest.mark.parametrize("make, what", [pytest.param(m, w, id=n) for n, m, w in MALFORMED])
def test_malformed_structures_are_refused_and_released(diff, make, what):
    diff.add_edge(IDS[6], IDS[7], 1.0)
    before = state(diff)
    producer = Producer()
    with pytest.raises(ValueError) as error:
        diff.delete_nodes(make(producer))
    assert str(error.value) == f"argument 'ids': malformed Arrow data: {what}"
    assert state(diff) == before
    assert_released_once(producer)


def na_unchecked(schema, n, contents, **fields):
    return na.c_array_from_buffers(schema, n, contents, validation_level="none", **fields)


# The same checks on structures that a library exports unchecked, on every interpreter.
UNCHECKED = [
    case("nanoarrow", "decreasing offsets",
         lambda: na_unchecked(na.binary(), 2, [None, offsets32(0, 16, 8), THREE]),
         "offsets that decrease"),
    case("nanoarrow", "negative first offset",
         lambda: na_unchecked(na.binary(), 1, [None, offsets32(-16, 0), THREE]),
         "a negative offset"),
    case("nanoarrow", "nulls without a bitmap",
         lambda: na_unchecked(na.fixed_size_binary(16), 3, [None, THREE], null_count=1),
         "nulls without a validity bitmap"),
]


@pytest.mark.parametrize("make, what", UNCHECKED)
def test_malformed_exports_of_a_library_are_refused(diff, make, what):
    with pytest.raises(ValueError) as error:
        diff.delete_nodes(make())
    assert str(error.value) == f"argument 'ids': malformed Arrow data: {what}"
    assert state(diff) == state(PyGraphDiff())


def raising(error, text):
    """Raises a new `error` each time: a raised exception holds its traceback, and so the frame
    holding the capsules."""

    def result(*_capsules):
        raise error(text)

    return result


ARRAY_SHAPE = (
    "argument 'ids': __arrow_c_array__ must return a tuple of an 'arrow_schema' capsule and an "
    "'arrow_array' capsule"
)
# (what the export returns or raises, the exception, its text)
EXPORT_ERRORS = [
    ("a list", lambda p: fixed_ids(p), lambda s, a: [s, a], TypeError, ARRAY_SHAPE),
    ("swapped capsules", lambda p: fixed_ids(p), lambda s, a: (a, s), TypeError, ARRAY_SHAPE),
    ("three items", lambda p: fixed_ids(p), lambda s, a: (s, a, None), TypeError, ARRAY_SHAPE),
    ("a TypeError", lambda p: fixed_ids(p), raising(TypeError, "no export today"), TypeError,
     "argument 'ids': no export today"),
    ("a LookupError", lambda p: fixed_ids(p), raising(LookupError, "gone"), LookupError, "gone"),
]


@needs_producer
@pytest.mark.parametrize("make, result, error, message",
                         [pytest.param(*values, id=name) for name, *values in EXPORT_ERRORS])
def test_exports_that_break_the_interface_are_refused(diff, make, result, error, message):
    producer = Producer()
    export = make(producer)
    export.result = result
    with pytest.raises(error) as caught:
        diff.delete_nodes(export)
    assert str(caught.value) == message
    assert state(diff) == state(PyGraphDiff())
    del caught  # its traceback holds the export's frame, and the capsules in it
    gc.collect()
    assert_released_once(producer)


@needs_producer
def test_a_stream_export_that_is_no_capsule_is_refused(diff):
    class NotACapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return "a stream, honestly"

    with pytest.raises(TypeError) as error:
        diff.delete_nodes(NotACapsule())
    assert str(error.value) == (
        "argument 'ids': __arrow_c_stream__ must return an 'arrow_array_stream' capsule"
    )


def chunk_of(producer, ids, tag):
    return producer.array(len(ids), [None, b"".join(ids)], tag=tag)


# (the stream's failure, what reaches the error, the structures handed over before it)
STREAM_FAILURES = [
    ("get_schema", dict(fail_at="schema", code=22, error=b"no schema here"),
     "the Arrow stream failed with error 22: no schema here", ["stream"]),
    ("first get_next", dict(fail_at=0), "the Arrow stream failed with error 5: disk on fire",
     ["stream", "schema"]),
    ("third get_next", dict(fail_at=2), "the Arrow stream failed with error 5: disk on fire",
     ["stream", "schema", "chunk 0", "chunk 1"]),
    ("get_next with no text", dict(fail_at=1, error=None), "the Arrow stream failed with error 5",
     ["stream", "schema", "chunk 0"]),
]


@needs_producer
@pytest.mark.parametrize("failure, message, handed",
                         [pytest.param(*values, id=name) for name, *values in STREAM_FAILURES])
def test_failing_streams_are_reported_and_released(diff, failure, message, handed):
    producer = Producer()
    chunks = [chunk_of(producer, IDS[:2], "chunk 0"), chunk_of(producer, IDS[2:3], "chunk 1"),
              chunk_of(producer, IDS[3:4], "chunk 2")]
    with pytest.raises(RuntimeError) as error:
        diff.delete_nodes(StreamExport(producer, producer.schema("w:16"), chunks, **failure))
    assert str(error.value) == f"argument 'ids': {message}"
    assert sorted(producer.handed) == sorted(handed)
    assert_released_once(producer)
    assert state(diff) == state(PyGraphDiff())


@needs_producer
@pytest.mark.parametrize("parts", [[IDS[:8]], [IDS[:4], IDS[4:5], IDS[5:8]]],
                         ids=["read in place", "gathered"])
def test_streams_that_succeed_are_released_once(parts):
    producer = Producer()
    stream = StreamExport(producer, producer.schema("w:16"),
                          [chunk_of(producer, part, f"chunk {i}") for i, part in enumerate(parts)])
    assert_same("delete_nodes", (stream,), (sum(parts, []),))
    assert_released_once(producer)
    assert len(producer.released) == len(parts) + 2


@needs_producer
def test_a_refused_stream_format_asks_for_no_chunk(diff):
    producer = Producer()
    chunk = producer.array(1, [None, b"\0" * 4], tag="chunk")
    with pytest.raises(TypeError):
        diff.delete_nodes(StreamExport(producer, producer.schema("i"), [chunk]))
    assert sorted(producer.handed) == ["schema", "stream"]
    assert_released_once(producer)


def test_the_export_runs_while_the_diff_is_borrowed(diff):
    """Python code that an export runs finds the diff borrowed, and leaves it unchanged."""
    diff.add_edge(A, B, 1.0)
    before = state(diff)

    class CallsBack:
        def __arrow_c_array__(self, requested_schema=None):
            diff.num_nodes()

    with pytest.raises(RuntimeError) as error:
        diff.delete_nodes(CallsBack())
    assert str(error.value) == "Already mutably borrowed"
    assert state(diff) == before


@pytest.mark.skipif(pa is None, reason=str(missing("pyarrow")))
def test_pyarrow_memory_comes_back_on_every_path():
    """What pyarrow allocated for the columns is freed once they go: no export is left
    unreleased, whether the column was read in place, gathered, or refused."""
    gc.collect()
    baseline = pa.total_allocated_bytes()

    def calls():
        ids = IDS * 100
        fixed = pa.array(ids, pa.binary(16))
        chunked = pa.chunked_array([fixed[:500], fixed[500:]])
        weights = pa.array([0.5] * len(ids), pa.float32())
        with_null = pa.array(ids[:-1] + [None], pa.binary(16))
        diff = PyGraphDiff()
        diff.add_edges(fixed, chunked, weights)
        diff.delete_edges(chunked, fixed)
        for refused, error in [(with_null, ValueError), (weights, TypeError)]:
            with pytest.raises(error):
                diff.delete_nodes(refused)
        assert pa.total_allocated_bytes() > baseline

    calls()
    gc.collect()
    assert pa.total_allocated_bytes() == baseline


# ---- Attribute columns of add_nodes -----------------------------------------------------------


def takes_attribute_columns():
    try:
        PyGraphDiff().add_nodes([], label=[])
    except TypeError:
        return False
    return True


needs_attribute_columns = pytest.mark.skipif(
    not takes_attribute_columns(), reason="add_nodes takes no attribute columns (label=, ...) yet"
)

TEXTS = ["a", None, "é€😀", "a label longer than any view's twelve inline bytes", ""]
TEXTS_PRESENT = ["a", "b", "é€😀", "a label longer than any view's twelve inline bytes", ""]
SIZES = [0.1, None, -2.5, 1e39, 3.0]
CHANNELS = [0, None, 255, 7, 128]
FLAGS = [True, None, False, True, False]

# (keyword, column, the values a dict would hold: None where the key is absent)
ATTRIBUTE_FORMS = [
    case("pyarrow", "string label", "label", lambda: pa.array(TEXTS), TEXTS),
    case("pyarrow", "large_string url", "url", lambda: pa.array(TEXTS, pa.large_string()), TEXTS),
    case("pyarrow", "sliced string_view label", "label",
         lambda: pa.array(["pad"] + TEXTS, pa.string_view())[1:], TEXTS),
    case("pyarrow", "ChunkedArray label", "label",
         lambda: pa.chunked_array([TEXTS[:2], TEXTS[2:]]), TEXTS),
    case("pyarrow", "float64 size", "size", lambda: pa.array(SIZES), SIZES),
    case("pyarrow", "int16 size", "size", lambda: pa.array([1, None, -3, 4, 5], pa.int16()),
         [1, None, -3, 4, 5]),
    case("pyarrow", "uint8 red", "red", lambda: pa.array(CHANNELS, pa.uint8()), CHANNELS),
    case("pyarrow", "int64 green", "green", lambda: pa.array(CHANNELS, pa.int64()), CHANNELS),
    case("pyarrow", "bool show_label", "show_label", lambda: pa.array(FLAGS), FLAGS),
    case("polars", "String label", "label", lambda: pl.Series(TEXTS), TEXTS),
    case("polars", "UInt8 blue", "blue", lambda: pl.Series(CHANNELS, dtype=pl.UInt8), CHANNELS),
    case("nanoarrow", "string url", "url", lambda: na.c_array(TEXTS, na.string()), TEXTS),
    case("nanoarrow", "float32 size", "size",
         lambda: na_nullable(SIZES[:3], "f", na.float32()), SIZES[:3]),
    case("nanoarrow", "bool show_label", "show_label", lambda: na.c_array_from_buffers(
        na.bool_(), 5, [bytes([0b11101]), bytes([0b01001])]), FLAGS),
    # arro3 0.4 (PyPy's) takes no None in a list: its view column has no null.
    case("arro3", "string_view label", "label",
         lambda: a3.Array(TEXTS_PRESENT, a3.DataType.string_view()), TEXTS_PRESENT),
    case("arro3+nanoarrow", "int8 show_label", "show_label",
         lambda: a3.Array.from_arrow(na_nullable([1, None, 0], "b", na.int8())),
         [True, None, False]),
]


@needs_attribute_columns
@pytest.mark.parametrize("keyword, make, values", ATTRIBUTE_FORMS)
def test_attribute_columns_give_the_updates_of_dicts(keyword, make, values):
    ids = IDS[: len(values)]
    got, want = PyGraphDiff(), PyGraphDiff()
    got.add_nodes(ids, **{keyword: make()})
    for node, value in zip(ids, values):
        want.add_node(node, {} if value is None else {keyword: value})
    assert state(got) == state(want)


@needs_attribute_columns
@pytest.mark.parametrize("make", [
    case("pyarrow", "string", lambda raw: pa.Array.from_buffers(
        pa.string(), 2, [None, pa.py_buffer(offsets32(0, 1, 3)), pa.py_buffer(raw)])),
    case("nanoarrow", "string",
         lambda raw: na.c_array_from_buffers(na.string(), 2, [None, offsets32(0, 1, 3), raw],
                                             validation_level="none")),
])
def test_texts_that_are_not_utf8_are_refused(diff, make):
    with pytest.raises(ValueError) as error:
        diff.add_nodes(IDS[:2], label=make(b"a\xc3("))
    assert str(error.value) == "argument 'label', item 1: not valid UTF-8"
    assert state(diff) == state(PyGraphDiff())


@pytest.mark.skipif(pl is None, reason="polars is installed for CPython only (no PyPy wheel)")
def test_an_edge_list_read_from_parquet_goes_straight_in(tmp_path):
    # The README's example: each column of the file handed to add_edges as it comes.
    sources, targets, weights = IDS[:3], IDS[1:4], [0.5, 1.25, -2.0]
    pl.DataFrame({"source": sources, "target": targets, "weight": weights}).write_parquet(
        tmp_path / "edges.parquet")
    edges = pl.read_parquet(tmp_path / "edges.parquet")
    diff, expected = PyGraphDiff(), PyGraphDiff()
    assert diff.add_edges(edges["source"], edges["target"], edges["weight"]) == 0
    expected.add_edges(sources, targets, weights)
    assert diff.to_bytes() == expected.to_bytes()
