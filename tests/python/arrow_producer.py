"""A hand-made Arrow producer: C Data Interface structures built with ctypes and handed over in
capsules, for what no library exports (malformed structures, streams that fail) and to count the
calls of every release callback. CPython only: the capsules come from ctypes.pythonapi, which
PyPy does not have."""

import ctypes
import struct

AVAILABLE = hasattr(ctypes, "pythonapi")
UNAVAILABLE = "PyPy's ctypes has no pythonapi to make capsules with"


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
StreamRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
GetSchema = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ArrowSchema))
GetNext = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ArrowArray))
# The text goes back as an address: a callback cannot return a char* that it owns.
GetLastError = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
CapsuleDestructor = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.c_void_p),
    ("dictionary", ctypes.c_void_p),
    ("release", SchemaRelease),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.c_void_p),
    ("children", ctypes.c_void_p),
    ("dictionary", ctypes.c_void_p),
    ("release", ArrayRelease),
    ("private_data", ctypes.c_void_p),
]
ArrowArrayStream._fields_ = [
    ("get_schema", GetSchema),
    ("get_next", GetNext),
    ("get_last_error", GetLastError),
    ("release", StreamRelease),
    ("private_data", ctypes.c_void_p),
]

# Everything a structure points to, and every callback, lives until the process ends: a capsule
# may die after the test that made it.
_KEPT = []

if AVAILABLE:
    _new_capsule = ctypes.pythonapi.PyCapsule_New
    _new_capsule.restype = ctypes.py_object
    _new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def _keep(thing):
    _KEPT.append(thing)
    return thing


def _address(data):
    """The address of a lasting copy of `data` (bytes), or None."""
    if data is None:
        return None
    return ctypes.addressof(_keep(ctypes.create_string_buffer(bytes(data), max(len(data), 1))))


def offsets32(*values):
    return struct.pack(f"<{len(values)}i", *values)


def view(length, inline=b"", buffer=0, offset=0):
    """A binary view: the length, then the bytes inline or a prefix, buffer index and offset."""
    if length <= 12:
        return struct.pack("<i", length) + inline.ljust(12, b"\0")
    return struct.pack("<i4sii", length, b"\0" * 4, buffer, offset)


class Producer:
    """Makes structures whose release callbacks log their tag in `released`; `handed` lists the
    tags of the live structures handed over. A correct consumer releases each of those once."""

    def __init__(self):
        self.released = []
        self.handed = []
        self._tags = []
        self._release_schema = _keep(SchemaRelease(self._on_release))
        self._release_array = _keep(ArrayRelease(self._on_release))
        self._release_stream = _keep(StreamRelease(self._on_release))

    def _on_release(self, pointer):
        self.released.append(self._tags[pointer.contents.private_data - 1])
        pointer.contents.release = type(pointer.contents.release)()  # null: released

    def _tag(self, structure, tag):
        self._tags.append(tag)
        structure.private_data = len(self._tags)

    def schema(self, format, tag="schema", **fields):
        schema = _keep(ArrowSchema())
        schema.format = None if format is None else _keep(format.encode())
        schema.flags = 2
        schema.release = self._release_schema
        self._tag(schema, tag)
        for field, value in fields.items():
            setattr(schema, field, value)
        return schema

    def array(self, n, contents, tag="array", **fields):
        """`n` items in buffers of `contents` (bytes, or None for a null pointer); the fields
        default to those of a valid array without nulls."""
        array = _keep(ArrowArray())
        array.length = n
        array.n_buffers = len(contents)
        pointers = _keep((ctypes.c_void_p * max(len(contents), 1))(*map(_address, contents)))
        array.buffers = ctypes.addressof(pointers)
        array.release = self._release_array
        self._tag(array, tag)
        for field, value in fields.items():
            setattr(array, field, value)
        return array

    def capsule(self, structure, name):
        """A capsule of `structure` whose destructor releases it unless it was taken over, as the
        libraries' capsules do."""
        if structure.release:
            self.handed.append(self._tags[structure.private_data - 1])

        def destroy(_capsule):
            if structure.release:
                structure.release(ctypes.pointer(structure))

        destructor = _keep(CapsuleDestructor(destroy))
        return _new_capsule(
            ctypes.addressof(structure), _keep(name), ctypes.cast(destructor, ctypes.c_void_p)
        )


class ArrayExport:
    """An object with __arrow_c_array__, handing over `schema` and `array` (or what `result`
    makes of the two capsules)."""

    def __init__(self, producer, schema, array, result=None):
        self.producer, self.schema, self.array, self.result = producer, schema, array, result

    def __arrow_c_array__(self, requested_schema=None):
        capsules = (
            self.producer.capsule(self.schema, b"arrow_schema"),
            self.producer.capsule(self.array, b"arrow_array"),
        )
        return capsules if self.result is None else self.result(*capsules)


class StreamExport:
    """An object with __arrow_c_stream__: `schema`, then `chunks`, failing with `code` and
    `error` (bytes or None) at get_schema when fail_at is "schema", or at chunk number fail_at."""

    def __init__(self, producer, schema, chunks, fail_at=None, code=5, error=b"disk on fire",
                 **fields):
        self.producer, self.schema, self.chunks = producer, schema, list(chunks)
        self.fail_at, self.code, self.fields = fail_at, code, fields
        self.error = _address(error) if error is not None else None

    def __arrow_c_stream__(self, requested_schema=None):
        producer = self.producer
        stream = _keep(ArrowArrayStream())
        remaining = list(self.chunks)

        def hand_over(source, out, size):
            producer.handed.append(producer._tags[source.private_data - 1])
            ctypes.memmove(out, ctypes.addressof(source), size)
            source.release = type(source.release)()  # moved to the consumer

        def get_schema(_stream, out):
            if self.fail_at == "schema":
                return self.code
            hand_over(self.schema, out, ctypes.sizeof(ArrowSchema))
            return 0

        def get_next(_stream, out):
            if self.fail_at == len(self.chunks) - len(remaining):
                return self.code
            if not remaining:
                ctypes.memset(out, 0, ctypes.sizeof(ArrowArray))  # the end
                return 0
            hand_over(remaining.pop(0), out, ctypes.sizeof(ArrowArray))
            return 0

        stream.get_schema = _keep(GetSchema(get_schema))
        stream.get_next = _keep(GetNext(get_next))
        stream.get_last_error = _keep(GetLastError(lambda _stream: self.error))
        stream.release = producer._release_stream
        producer._tag(stream, "stream")
        for field, value in self.fields.items():
            setattr(stream, field, value)
        return producer.capsule(stream, b"arrow_array_stream")
