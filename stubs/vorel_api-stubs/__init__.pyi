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

from typing import Dict, List, Optional, Sequence, TypedDict, Union, final

from typing_extensions import Buffer

__all__ = ["PyGraphDiff"]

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
    """

    label: str
    """The node's label (UTF-8 text)."""
    url: str
    """A URL attached to the node (UTF-8 text)."""
    size: float
    """The node's size, stored as a 32-bit float rounded to nearest (an ``int`` or
    anything with ``__float__`` is accepted). A value beyond the 32-bit range becomes
    an infinity, which the byte form writes as ``null``."""
    red: int
    """Red channel of the node's colour, 0 to 255 (``bool`` or anything with ``__index__``
    is accepted, a ``float`` is not)."""
    green: int
    """Green channel of the node's colour, 0 to 255."""
    blue: int
    """Blue channel of the node's colour, 0 to 255."""
    show_label: bool
    """Whether the label is shown: ``True``, ``False`` or a numpy boolean; an ``int`` is
    refused."""

_Ids = Union[Buffer, Sequence[bytes]]
"""A column of node ids for the bulk methods (type checkers only), either:

- an object with the buffer protocol, C-contiguous, holding n ids of 16 bytes one after
  another: items of one byte (``bytes``, ``bytearray``, ``memoryview``, ``array('B')`` or
  ``array('b')``, numpy ``uint8``/``int8`` of shape ``(n, 16)`` or ``(16 * n,)``; buffer formats
  ``B``, ``b``, ``c``, ``1s``) or of 16 bytes (numpy ``S16`` or ``V16`` of shape ``(n,)``;
  formats ``16s``, ``16x``); or
- a ``list`` or ``tuple`` of ``bytes``, each converted as the single methods convert an id.
"""

_Weights = Union[Buffer, Sequence[float]]
"""A column of edge weights for :meth:`PyGraphDiff.add_edges` (type checkers only): a
C-contiguous buffer of float32 (format ``f``: the bits are kept as they are) or float64 (format
``d``: rounded to float32 as ``add_edge`` rounds a ``float``) in the machine's byte order, such as
numpy ``float32``/``float64`` arrays or ``array('f')``/``array('d')``; or a ``list`` or ``tuple``
of numbers, each converted as ``add_edge`` converts its weight.
"""

class _DiffContents(TypedDict):
    """What :meth:`PyGraphDiff.to_dict` returns; ids are 16-byte ``bytes``.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    nodes: Dict[bytes, _NodeUpdate]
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

    def add_edge(self, from_: bytes, /, to: bytes, weight: float) -> None:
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

    def add_nodes(self, ids: _Ids, updates: Sequence[_NodeUpdate]) -> None:
        """Record ``add_node(ids[i], updates[i])`` for every ``i``, in order, in one call.

        :param ids: the nodes' UUIDs, see :data:`_Ids`.
        :param updates: a ``list`` or ``tuple`` of ``dict``, one per id.
        :raises TypeError: when a column is of another kind, or a buffer of another format or
            not C-contiguous, e.g. ``"argument 'updates': expected a list or tuple of dicts, not
            'dict'"``; when an item fails to convert, the single method's error with the column
            and the index, e.g. ``"argument 'ids', item 3: failed to extract field PyUuid.0"``.
        :raises ValueError: when a buffer does not hold a whole number of 16-byte ids, or the
            columns differ in length: ``"arguments 'ids' and 'updates' differ in length: 3 and
            2"``.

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

        Buffers are the fast form: on PyPy each item of a ``list`` of ``bytes`` costs a
        crossing of the interpreter's C-API emulation, a buffer costs one crossing in all.

        :returns: how many edges were refused because an endpoint is marked for deletion.
        :raises TypeError: as for :meth:`add_nodes`; a weight that fails to convert gives
            ``"argument 'weights', item {i}: ..."``.
        :raises ValueError: as for :meth:`add_nodes`.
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
    def from_bytes(cls, data: Buffer) -> PyGraphDiff:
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
