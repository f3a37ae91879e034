"""Record a batch of pending changes to a weighted, directed graph and encode it as bytes.

Nodes are identified by UUIDs given as their 16 raw bytes (``uuid.UUID(...).bytes``).
A :class:`PyGraphDiff` collects node upserts and deletions and edge upserts and
deletions, keeps them consistent with one another, and encodes the whole batch
with :meth:`PyGraphDiff.to_bytes`; :meth:`PyGraphDiff.from_bytes` reads such
bytes back, :meth:`PyGraphDiff.to_dict` shows a batch as plain Python objects and
:meth:`PyGraphDiff.to_columns` as flat columns.
The byte form is described in ``docs/format.md``
of the source distribution.

This stub file is the reference for every method's exceptions; exact messages are
given in double quotes, ``{name}`` marks a part that varies.
"""

from typing import (
    Any,
    Dict,
    List,
    Optional,
    Protocol,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    Tuple,
    TypedDict,
    Union,
    final,
    overload,
)

from typing_extensions import Buffer, ReadOnly

__all__ = ["PyGraphDiff"]
__version__: str

class _NumpyArray(Protocol):
    """A numpy array (or scalar), which the module reads through the buffer protocol.

    numpy declares ``__buffer__`` only from Python 3.12 on, so before that ``Buffer`` does not
    cover an array; ``__array_interface__`` is declared for every version.
    """

    @property
    def __array_interface__(self) -> Dict[str, Any]: ...

class _NumpyBool(Protocol):
    """A numpy boolean (``numpy.bool_``), told from an ``int`` by its ``item()``, which returns a
    ``bool``."""

    def item(self) -> bool: ...

class _ArrowArray(Protocol):
    """An Arrow array that exports itself through the Arrow C data interface: a pyarrow
    ``Array``, an arro3 or nanoarrow array."""

    def __arrow_c_array__(
        self, requested_schema: Optional[object] = None
    ) -> Tuple[object, object]: ...

class _ArrowStream(Protocol):
    """A stream of Arrow arrays, read to its end: a pyarrow ``ChunkedArray`` (a table's column),
    a polars ``Series``, an arro3 ``ChunkedArray``."""

    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...

_Column = Union[Buffer, _NumpyArray, _ArrowArray, _ArrowStream]
"""The forms that ids, weights and the numeric attribute columns take besides a list or tuple
(type checkers only)."""

class _NodeUpdate(TypedDict, total=False):
    """The display attributes sent for an added or updated node; every key is optional.

    This name exists for type checkers only (hence the underscore): the module has no
    such attribute at run time. Import it for annotations only::

        from typing import TYPE_CHECKING
        if TYPE_CHECKING:
            from vorel_api import _NodeUpdate

    A key that is absent leaves the attribute unchanged; ``None`` is not a valid
    value for any key. Keys other than these (``showLabel``, ``color``) are ignored
    without a word at run time; this TypedDict makes a type checker report them.

    The module only reads the dict, so its keys are read-only here, which lets them take
    numpy scalars and lets a :class:`_NodeAttributes` (what ``to_dict`` gives) pass as one.
    Type a dict that you fill key by key as ``_NodeAttributes``.
    """

    label: ReadOnly[str]
    """The node's label (UTF-8 text)."""
    url: ReadOnly[str]
    """A URL attached to the node (UTF-8 text)."""
    size: ReadOnly[SupportsFloat]
    """The node's size, stored as a 32-bit float rounded to nearest (a ``float``, an ``int``,
    a numpy number or anything else with ``__float__``). A value beyond the 32-bit range
    becomes an infinity, which the byte form writes as ``null``."""
    red: ReadOnly[SupportsIndex]
    """Red channel of the node's colour, 0 to 255 (an ``int``, a ``bool``, a numpy integer or
    anything else with ``__index__``; a ``float`` is refused)."""
    green: ReadOnly[SupportsIndex]
    """Green channel of the node's colour, 0 to 255."""
    blue: ReadOnly[SupportsIndex]
    """Blue channel of the node's colour, 0 to 255."""
    show_label: ReadOnly[Union[bool, _NumpyBool]]
    """Whether the label is shown: ``True``, ``False`` or a numpy boolean; an ``int`` is
    refused."""

class _NodeAttributes(TypedDict, total=False):
    """The attributes of a node as :meth:`PyGraphDiff.to_dict` gives them, with the plain types
    they are stored as; accepted wherever :class:`_NodeUpdate` is. For type checkers only."""

    label: str
    url: str
    size: float
    """The stored 32-bit value; NaN for a size that travelled as ``null``."""
    red: int
    green: int
    blue: int
    show_label: bool

_Ids = Union[_Column, Sequence[bytes]]
"""A column of node ids for the bulk methods (type checkers only), one of:

- an object with the buffer protocol holding n ids of 16 bytes, in any strided layout (a
  Fortran-order array or a slice with steps is gathered; only the format decides): items of one
  byte (``bytes``, ``bytearray``, ``memoryview``, ``array('B')`` or ``array('b')``, numpy
  ``uint8``/``int8`` of shape ``(n, 16)`` or ``(16 * n,)``; buffer formats ``B``, ``b``, ``c``,
  ``1s``) or of 16 bytes (numpy ``S16`` or ``V16`` of shape ``(n,)``; formats ``16s``, ``16x``);
- an Arrow array or stream of ``fixed_size_binary(16)``, of the ``arrow.uuid`` extension type, or
  of ``binary``, ``large_binary`` or ``binary_view`` values of 16 bytes each (a DuckDB ``BLOB``
  column); a null id is refused;
- a ``list`` or ``tuple`` of ``bytes``, each converted as the single methods convert an id.
"""

_Weights = Union[_Column, Sequence[SupportsFloat]]
"""A column of edge weights for :meth:`PyGraphDiff.add_edges` (type checkers only): a buffer
of float32 (format ``f``: the bits are kept as they are) or float64 (format ``d``: rounded to
float32 as ``add_edge`` rounds a ``float``) in the machine's byte order and any strided layout,
such as numpy ``float32``/``float64`` arrays or ``array('f')``/``array('d')``; an Arrow array or
stream of ``float32`` (bits kept) or ``float64``, without nulls; or a ``list`` or ``tuple`` of
numbers, each converted as ``add_edge`` converts its weight.
"""

# Lists are invariant: List[Optional[str]] alone would refuse a List[str]. A Sequence would let a
# plain str pass for a column of one-letter labels.
_Texts = Union[
    List[str], List[Optional[str]], Tuple[Optional[str], ...], _ArrowArray, _ArrowStream
]
"""A ``label`` or ``url`` column of :meth:`PyGraphDiff.add_nodes` (type checkers only): a
``list`` or ``tuple`` of ``str`` or ``None`` (absent), or an Arrow array or stream of ``utf8``,
``large_utf8`` or ``utf8_view`` (a null is absent)."""

_Sizes = Union[_Column, Sequence[Optional[SupportsFloat]]]
"""A ``size`` column (type checkers only): a buffer of float32 or float64, an Arrow array or
stream of ``float32`` or ``float64`` (a null is absent), or a ``list`` or ``tuple`` of numbers or
``None`` (absent)."""

_Channels = Union[_Column, Sequence[Optional[SupportsIndex]]]
"""A ``red``, ``green`` or ``blue`` column (type checkers only): a buffer of any integer format
(numpy ``uint8``, ``int64``, ...), an Arrow array or stream of integers (a null is absent), or a
``list`` or ``tuple`` of integers or ``None`` (absent); every value is checked to be 0 to 255."""

_Flags = Union[_Column, Sequence[Optional[Union[bool, _NumpyBool]]]]
"""A ``show_label`` column (type checkers only): a buffer of bools (format ``?``) or of integers
0 and 1, an Arrow array or stream of ``bool`` (a null is absent), or a ``list`` or ``tuple`` of
``bool``, numpy booleans or ``None`` (absent)."""

class _DiffContents(TypedDict):
    """What :meth:`PyGraphDiff.to_dict` returns; ids are 16-byte ``bytes``.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    nodes: Dict[bytes, _NodeAttributes]
    """Pending node upserts: id -> the attributes that are set, as ``add_node`` stores them."""
    deleted_nodes: List[bytes]
    """Pending node deletions, sorted ascending."""
    edges: Dict[bytes, Dict[bytes, float]]
    """Pending edge upserts: source -> target -> weight; a source may map to ``{}``."""
    deleted_edges: Dict[bytes, List[bytes]]
    """Pending edge deletions: source -> targets, never empty, each list sorted ascending."""

class _PresentColumns(TypedDict):
    """Which node upserts set each number: one byte per node, 1 where set, 0 where absent.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    size: bytes
    red: bytes
    green: bytes
    blue: bytes
    show_label: bytes

class _NodeColumns(TypedDict):
    """The pending node upserts of :meth:`PyGraphDiff.to_columns`, one entry per node, in the
    order of ``to_dict()["nodes"]``. A number that a node does not set reads 0; ``present``
    tells it from a 0 that it sets.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    ids: bytes
    """16 bytes per node."""
    label: List[Optional[str]]
    """The label of each node, ``None`` where absent."""
    url: List[Optional[str]]
    """The URL of each node, ``None`` where absent."""
    size: bytes
    """A float32 per node, in the machine's byte order (``numpy.float32``)."""
    red: bytes
    """One byte per node (``numpy.uint8``); so are ``green`` and ``blue``."""
    green: bytes
    blue: bytes
    show_label: bytes
    """One byte per node, 1 for true, 0 for false."""
    present: _PresentColumns

class _EdgeDeletionColumns(TypedDict):
    """Edges grouped by source: the targets of the i-th source are the next ``counts[i]`` ids of
    ``targets``. In ``to_columns()["deleted_edges"]``, the sources come sorted ascending, and so
    do the targets of each.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    sources: bytes
    """16 bytes per source."""
    counts: bytes
    """A uint64 per source, in the machine's byte order (``numpy.uint64``): how many targets."""
    targets: bytes
    """16 bytes per edge."""

class _EdgeColumns(_EdgeDeletionColumns):
    """The pending edge upserts of :meth:`PyGraphDiff.to_columns`, sources in the order of
    ``to_dict()["edges"]``. A source whose targets a node deletion took has a count of 0.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    weights: bytes
    """A float32 per edge, in the machine's byte order (``numpy.float32``), bit for bit."""

class _DiffColumns(TypedDict):
    """What :meth:`PyGraphDiff.to_columns` returns: the batch as columns of ``bytes`` that
    ``numpy.frombuffer`` reads without a copy, ids as ``dtype="S16"`` or reshaped to
    ``(-1, 16)`` of ``numpy.uint8``. Every number is in the machine's byte order.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    nodes: _NodeColumns
    deleted_nodes: bytes
    """Pending node deletions, 16 bytes each, sorted ascending."""
    edges: _EdgeColumns
    deleted_edges: _EdgeDeletionColumns

@final
class PyGraphDiff:
    """A batch of pending changes to a weighted, directed graph.

    A new instance is empty. Changes combine as they are recorded: a later
    upsert of a node is merged into the earlier one key by key; deleting a node
    withdraws its pending upsert and the pending edge upserts that touch it; an
    edge upsert to or from a node marked for deletion is ignored.

    Every method either completes or raises without changing the batch, keeps no
    reference to its arguments, and runs whole under the interpreter's lock. A
    sequence of calls is not atomic: between ``to_bytes()`` and ``clear()`` another
    thread's changes would be lost, which ``to_bytes_and_clear()`` avoids.

    Errors of every method:

    - the receiver is not a ``PyGraphDiff`` (the interpreter normally refuses such a
      call first, with its own message): ``TypeError``
      "'{qualname}' object cannot be converted to 'PyGraphDiff'";
    - a reading method (``num_nodes``, ``num_edges``, ``to_bytes``, ``to_dict``,
      ``to_columns``) called on an instance while one of its changing methods
      runs: ``RuntimeError`` "Already mutably borrowed";
    - a changing method called on an instance while any of its methods runs:
      ``RuntimeError`` "Already borrowed".

    The two ``RuntimeError`` can only come from your own code running inside a call
    on the same instance (a weight's ``__float__``, a colour's ``__index__``, a numpy
    boolean's ``__bool__``); the outer call then changes nothing.

    Argument errors of ``add_node``, ``delete_node``, ``add_edge`` and ``delete_edge``,
    found before anything else is looked at (``{method}`` is the full name, such as
    ``PyGraphDiff.add_node()``; ``{name}`` is the parameter):

    - too many positional arguments: ``TypeError`` "{method} takes {n} positional
      arguments but {g} were given" (also for n = 1);
    - a keyword for a parameter already given: ``TypeError`` "{method} got multiple
      values for argument '{name}'";
    - an unknown keyword: ``TypeError`` "{method} got an unexpected keyword argument
      '{keyword}'";
    - missing parameters: ``TypeError`` "{method} missing 1 required positional
      argument: 'update'", "... missing 2 required positional arguments: 'id' and
      'update'", "... missing 3 required positional arguments: 'from', 'to', and
      'weight'".

    Then the values, in parameter order; the first bad one is reported:

    - ``id``, ``from`` or ``to`` is not a ``bytes`` (``bytearray``, ``memoryview``,
      ``str`` and ``uuid.UUID`` are refused): ``TypeError`` "argument '{name}': failed
      to extract field PyUuid.0", whose ``__cause__`` is a ``TypeError`` "'{type}'
      object cannot be converted to 'PyBytes'";
    - a ``bytes`` that is not 16 bytes long: the same ``TypeError``, whose
      ``__cause__`` is an ``Exception`` "Expected 16 bytes.".

    An id given as a ``uuid.UUID`` gets, besides, the note (``__notes__``, on every
    interpreter) "pass the UUID's 16 bytes: uuid_value.bytes", and one given as a ``str``
    (or subclass) the note "pass the UUID's 16 bytes: uuid.UUID(text).bytes"; the same
    holds for the ids of the bulk methods.

    An internal fault of the native code never crashes the interpreter: it is raised
    as ``vorel_api.InternalFault``, a ``BaseException`` (not an ``Exception``, so that
    ``except Exception`` does not swallow it) made when first needed. Running out of
    native memory ends the process.

    An instance cannot be copied or pickled: ``copy.copy``, ``copy.deepcopy``
    and ``pickle.dumps`` raise ``TypeError("cannot pickle ...")`` rather than
    make a copy without the batch. Only the constructor makes a usable
    instance; on PyPy, which lets ``object.__new__(PyGraphDiff)`` make one
    without it, every method of such an instance raises ``TypeError``.

    Code of the caller's that runs while an argument is converted or named in a
    message (an ``__index__``, a ``__float__``, a keyword's ``__str__``, the
    ``repr()`` of a value's class) may raise: its exception reaches the caller
    (a ``TypeError`` with the argument's name in front). The length of an id
    and the text of a label, URL or keyword are the ones the object holds; a
    subclass's ``__len__`` is not consulted.
    """

    def __init__(self) -> None:
        """Create an empty batch. Takes no arguments.

        :raises TypeError: "PyGraphDiff.__new__() takes 0 positional arguments but 1
            was given" (for n >= 2: "... but {n} were given"); "PyGraphDiff.__new__()
            got an unexpected keyword argument '{key}'".
        """

    def num_nodes(self) -> int:
        """Return the number of distinct nodes with a pending upsert or deletion."""

    def num_edges(self) -> int:
        """Return the number of edge source entries, not the number of edges.

        A source node with pending edge upserts counts once, and once more if it
        also has pending edge deletions, however many target nodes it has. A source
        whose targets were all withdrawn by ``delete_node`` still counts until a call
        touches its edges again.
        """

    def add_node(self, id: bytes, update: _NodeUpdate) -> None:
        """Record an upsert of node ``id`` with the attributes in ``update``.

        A pending upsert of the same node takes every key that ``update`` sets
        and keeps the others; a pending deletion of the node is cancelled. The dict
        is only read: its seven keys are looked up, and any other key is ignored.

        :param id: the node's UUID as exactly 16 bytes (a ``bytes`` or a subclass;
            ``uuid.UUID(...).bytes``).
        :param update: a ``dict`` (or subclass) with any of the keys of
            :class:`_NodeUpdate`, checked in the order label, url, size, red, green,
            blue, show_label.
        :raises TypeError: for ``id``, as under the class; and with the prefix
            "argument 'update': ": "'{type}' object cannot be converted to 'PyDict'"
            when ``update`` is not a dict; "'{type}' object cannot be converted to
            'PyString'" when label or url is not a ``str`` (``None`` included); the
            interpreter's message when size is not a number ("must be real number,
            not str") or a colour is not an integer ("'float' object cannot be
            interpreted as an integer"); "'{type}' object cannot be converted to
            'PyBool'" when show_label is not a ``bool`` or numpy boolean (an ``int``
            included).
        :raises OverflowError: "out of range integral type conversion attempted" (no
            prefix) when a colour is outside 0 to 255; the interpreter's own
            ``OverflowError`` when a colour does not fit a C ``long`` or an ``int`` size
            does not fit a double.
        :raises UnicodeEncodeError: the interpreter's, when label or url holds a lone
            surrogate.

        Your ``__float__``, ``__index__`` or ``__bool__`` that raises: that exception
        unchanged, except that a plain ``TypeError`` becomes the prefixed one.
        """

    def delete_node(self, id: bytes) -> None:
        """Record the deletion of node ``id``.

        Withdraws the node's pending upsert and its pending outgoing edge
        upserts; each pending edge upsert into the node becomes a pending edge
        deletion. Deleting a node the batch has never seen is not an error.

        :param id: the node's UUID as exactly 16 bytes.
        :raises TypeError: for ``id``, as under the class.
        """

    def add_edge(self, from_: bytes, /, to: bytes, weight: SupportsFloat) -> None:
        """Record an upsert of the directed edge ``from`` -> ``to`` with ``weight``.

        The first parameter is named ``from`` at run time; as that is a reserved
        word, pass it by position (or as ``**{"from": ...}``). A later upsert of
        the same edge replaces its weight, and a pending deletion of the edge is
        cancelled. If either node is marked for deletion the call does nothing
        and raises nothing.

        :param from_: the source node's UUID as exactly 16 bytes.
        :param to: the target node's UUID as exactly 16 bytes.
        :param weight: the edge weight, stored as a 32-bit float (NaN and the sign
            of zero kept bit for bit).
        :raises TypeError: for ``from`` or ``to``, as under the class; "argument
            'weight': " followed by the interpreter's message when ``weight`` is not
            a number ("argument 'weight': must be real number, not str").
        :raises OverflowError: the interpreter's, for an ``int`` weight too large for
            a double.
        """

    def delete_edge(self, from_: bytes, /, to: bytes) -> None:
        """Record the deletion of the directed edge ``from`` -> ``to``.

        The first parameter is named ``from`` at run time; pass it by position.
        Withdraws a pending upsert of the same edge. The deletion is recorded
        even if the edge was never added, or a node is marked for deletion.

        :param from_: the source node's UUID as exactly 16 bytes.
        :param to: the target node's UUID as exactly 16 bytes.
        :raises TypeError: for ``from`` or ``to``, as under the class.
        """

    # Bulk methods. Each has exactly the effect of calling the single method for every index in
    # order, repeats and cancellations included, and leaves the same bytes.

    @overload
    def add_nodes(self, ids: _Ids, updates: Sequence[_NodeUpdate]) -> None: ...
    @overload
    def add_nodes(
        self,
        ids: _Ids,
        updates: None = None,
        *,
        label: Optional[_Texts] = None,
        url: Optional[_Texts] = None,
        size: Optional[_Sizes] = None,
        red: Optional[_Channels] = None,
        green: Optional[_Channels] = None,
        blue: Optional[_Channels] = None,
        show_label: Optional[_Flags] = None,
    ) -> None:
        """Record ``add_node(ids[i], update_i)`` for every ``i``, in order, in one call.

        The updates come either as ``updates``, one dict per id (``update_i = updates[i]``), or
        as attribute columns, each as long as ``ids``: ``update_i`` holds, for each column given,
        its key with the column's item ``i``, unless that item is absent (``None`` in a list, a
        null in an Arrow column), and nothing for the columns not given. ``None`` for a keyword
        means that the column is not given::

            diff.add_nodes(ids, label=["a", None, "c"], size=numpy.array([1, 2, 3], "f4"))
            # add_node(ids[0], {"label": "a", "size": 1.0}), add_node(ids[1], {"size": 2.0}), ...

        :param ids: the nodes' UUIDs, see :data:`_Ids`.
        :param updates: a ``list`` or ``tuple`` of ``dict``, one per id.
        :param label: see :data:`_Texts`; ``url`` likewise.
        :param size: see :data:`_Sizes`.
        :param red: see :data:`_Channels`; ``green`` and ``blue`` likewise.
        :param show_label: see :data:`_Flags`.
        :raises TypeError: "PyGraphDiff.add_nodes() takes either 'updates' or attribute
            columns, not both"; "PyGraphDiff.add_nodes() missing 1 required positional
            argument: 'updates'" when neither is given; when a column is of another kind, or a
            buffer or Arrow column of another format, e.g. ``"argument 'updates': expected a
            list or tuple of dicts, not 'dict'"``, ``"argument 'red': a buffer of colour
            channels must hold integers in native byte order, not items of format 'f' and size
            4"``, ``"argument 'label': an Arrow column of format 'z' cannot hold texts"``; when
            an item fails to convert, the single method's error with the column, the index and,
            in an update, the key, e.g. ``"argument 'ids', item 3: failed to extract field
            PyUuid.0"``, ``"argument 'updates', item 2, key 'label': 'int' object cannot be
            converted to 'PyString'"``.
        :raises ValueError: when a buffer does not hold a whole number of 16-byte ids, or the
            columns differ in length: ``"arguments 'ids' and 'updates' differ in length: 3 and
            2"``; an Arrow id that is null or not 16 bytes long (``"argument 'ids', item 4: an
            id cannot be null"``, ``"... an id must be 16 bytes, not 36"``), or a text that is
            not UTF-8 (``"... not valid UTF-8"``); a flag in a buffer or Arrow column other than
            0 or 1 (``"argument 'show_label', item 1: a flag must be 0 or 1, not 2"``); Arrow
            data that breaks the interface (``"argument '{name}': malformed Arrow data: ..."``).
        :raises OverflowError: when a colour is outside 0 to 255, with the column and the index
            (``"argument 'red', item 1: out of range integral type conversion attempted"``).
        :raises RuntimeError: when an Arrow stream fails: ``"argument '{name}': the Arrow
            stream failed with error {code}: {its text}"``.

        An item's exception of another type (a ``UnicodeEncodeError`` for a lone surrogate, an
        exception of your ``__float__``) is raised unchanged, with the argument, the index and
        the key as a note (``__notes__``).

        Every error is raised before anything changes: a call that fails leaves the batch as it
        was. Columns are checked in parameter order for their kind, then their lengths, then
        their items, column by column.
        """

    def delete_nodes(self, ids: _Ids) -> None:
        """Record ``delete_node(ids[i])`` for every ``i``, in order, in one call.

        :raises TypeError: as for :meth:`add_nodes`.
        :raises ValueError: for a buffer that does not hold a whole number of ids.
        """

    def add_edges(self, sources: _Ids, targets: _Ids, weights: _Weights) -> int:
        """Record ``add_edge(sources[i], targets[i], weights[i])`` for every ``i``, in order.

        An edge whose source or target is marked for deletion at its turn (by an earlier call,
        or an earlier change in the same batch) is ignored, as ``add_edge`` ignores it; the
        number of edges ignored so is returned.

        Buffers, Arrow columns and plain lists are all fast forms, on PyPy too, where a list of
        exact ``bytes`` and floats is packed by Python code that the JIT compiles; a list that
        holds anything else (a numpy scalar, a subclass) is read item by item, which costs a
        crossing of PyPy's C-API emulation per item.

        :returns: how many edges were refused because an endpoint is marked for deletion.
        :raises TypeError: as for :meth:`add_nodes`; a weight that fails to convert gives
            ``"argument 'weights', item {i}: ..."``.
        :raises ValueError: as for :meth:`add_nodes`; a null in an Arrow column of weights:
            ``"argument 'weights', item {i}: a weight cannot be null"``.
        :raises OverflowError: an ``int`` weight too large for a double, with the column and
            the index.
        :raises RuntimeError: as for :meth:`add_nodes`.
        """

    def delete_edges(self, sources: _Ids, targets: _Ids) -> None:
        """Record ``delete_edge(sources[i], targets[i])`` for every ``i``, in order.

        :raises TypeError: as for :meth:`add_nodes`.
        :raises ValueError: as for :meth:`add_nodes`.
        """

    def to_bytes(self) -> bytes:
        """Encode the whole batch and return it; the batch itself is unchanged.

        The same batch may be encoded any number of times and gives the same
        bytes each time. An empty batch encodes to 32 zero bytes.

        :raises Exception: "Failed to serialize graph diff." if encoding fails (no
            known input does this).
        """

    def to_bytes_and_clear(self) -> bytes:
        """Encode the whole batch, return it and empty the batch, all in one call.

        Use it to hand batches on while other threads record changes: a change
        recorded by another thread between ``to_bytes()`` and ``clear()`` would
        be dropped unsent, and this call leaves no such gap. It fails as
        :meth:`to_bytes` does, and a failure leaves the batch unchanged.

        :raises Exception: "Failed to serialize graph diff." if encoding fails (no
            known input does this).
        """

    def clear(self) -> None:
        """Remove every pending change.

        Afterwards the batch holds what a new one holds, but its tables keep their
        capacity, so later changes may encode in another order than on a new diff
        (the same contents; readers accept any order).
        """

    @classmethod
    def from_bytes(cls, data: Union[Buffer, _NumpyArray]) -> PyGraphDiff:
        """Read a batch encoded by :meth:`to_bytes` into a new instance.

        The new batch holds exactly what ``data`` encodes: node upserts with
        their attributes, node deletions, edge upserts with their 32-bit
        weights bit for bit, edge deletions, and sources whose target map is
        empty. It encodes to bytes with the same entries, though not
        necessarily in the same order. A size encoded as ``null`` (the encoder
        writes NaN and both infinities so) comes back as NaN.

        Only what :meth:`to_bytes` can produce is accepted: the exact byte
        layout, and node texts that are JSON objects of the known members
        ("label", "size", "url", "red", "green", "blue", "showLabel"), each at
        most once, in any order, with any JSON whitespace and escapes. Also
        refused: an id repeated within a section, a node both upserted and
        deleted, an edge upsert from or to a deleted node, an edge both
        upserted and deleted, and a source of edge deletions without targets.
        No count in ``data`` is trusted before the bytes behind it are there.

        :param data: any C-contiguous buffer (``bytes``, ``bytearray``,
            ``memoryview``, ...).
        :raises ValueError: naming what is wrong and its byte offset, e.g.
            ``"id length 15, expected 16 at offset 8"``.
        :raises TypeError: when ``data`` does not support the buffer protocol.
        :raises BufferError: when the buffer is not C-contiguous.
        """

    def to_dict(self) -> _DiffContents:
        """Return the pending changes as new plain Python objects.

        ``{"nodes": {id: {key: value}}, "deleted_nodes": [id],
        "edges": {from: {to: weight}}, "deleted_edges": {from: [to]}}`` with ids
        as 16-byte ``bytes``, node attributes under the keys that
        :meth:`add_node` takes (only those that are set), and weights and sizes
        as floats of the stored 32-bit values. A source whose targets a node
        deletion took keeps an empty dict. Changing the result changes nothing
        in the batch.

        ``deleted_nodes`` and each list of ``deleted_edges`` come sorted
        ascending, so that two batches with the same contents give equal results
        whatever order their changes came in.
        """

    def to_columns(self) -> _DiffColumns:
        """Return the pending changes as flat columns: ``bytes`` objects and two lists of
        texts, with no Python object per edge or number.

        ::

            {"nodes": {"ids": ..., "label": [str | None], "url": [str | None],
                       "size": float32s, "red": uint8s, "green": uint8s, "blue": uint8s,
                       "show_label": 0/1 bytes,
                       "present": {"size": ..., "red": ..., "green": ..., "blue": ...,
                                   "show_label": ...}},
             "deleted_nodes": ids,
             "edges": {"sources": ids, "counts": uint64s, "targets": ids, "weights": float32s},
             "deleted_edges": {"sources": ids, "counts": uint64s, "targets": ids}}

        Ids are 16 bytes each, end to end; numbers are in the machine's byte order, for
        ``numpy.frombuffer`` (``numpy.float32``, ``numpy.uint64``, ``numpy.uint8``; ids as
        ``"S16"`` or reshaped to ``(-1, 16)``). Nodes and edge sources come in the order of
        :meth:`to_dict`; the targets of ``edges["sources"][i]`` are the next ``counts[i]``
        entries of ``targets`` and ``weights``. Deletions come sorted ascending, the sources
        and the targets of each, as in :meth:`to_dict`. An absent number reads 0, with 0 in
        its ``present`` column; an absent text is ``None``. See :class:`_DiffColumns`.
        Changing the result changes nothing in the batch.
        """
