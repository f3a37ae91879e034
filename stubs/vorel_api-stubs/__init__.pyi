"""Record a batch of pending changes to a weighted, directed graph and encode it as bytes.

Nodes are identified by UUIDs given as their 16 raw bytes (``uuid.UUID(...).bytes``).
A :class:`PyGraphDiff` collects node upserts and deletions and edge upserts and
deletions, keeps them consistent with one another, and encodes the whole batch
with :meth:`PyGraphDiff.to_bytes`.
"""

from typing import Sequence, TypedDict, Union, final

from typing_extensions import Buffer

__all__ = ["PyGraphDiff"]

class NodeUpdate(TypedDict, total=False):
    """The display attributes sent for an added or updated node; every key is optional.

    A key that is absent leaves the attribute unchanged; ``None`` is not a valid
    value for any key. Keys other than these are ignored.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    label: str
    """The node's label."""
    url: str
    """A URL attached to the node."""
    size: float
    """The node's size, stored as a 32-bit float (an ``int`` is accepted)."""
    red: int
    """Red channel of the node's colour, 0 to 255."""
    green: int
    """Green channel of the node's colour, 0 to 255."""
    blue: int
    """Blue channel of the node's colour, 0 to 255."""
    show_label: bool
    """Whether the label is shown (``True`` or ``False``; an ``int`` is refused)."""

Ids = Union[Buffer, Sequence[bytes]]
"""A column of node ids for the bulk methods (type checkers only), either:

- an object with the buffer protocol, C-contiguous, holding n ids of 16 bytes one after
  another: items of one byte (``bytes``, ``bytearray``, ``memoryview``, ``array('B')`` or
  ``array('b')``, numpy ``uint8``/``int8`` of shape ``(n, 16)`` or ``(16 * n,)``; buffer formats
  ``B``, ``b``, ``c``, ``1s``) or of 16 bytes (numpy ``S16`` or ``V16`` of shape ``(n,)``;
  formats ``16s``, ``16x``); or
- a ``list`` or ``tuple`` of ``bytes``, each converted as the single methods convert an id.
"""

Weights = Union[Buffer, Sequence[float]]
"""A column of edge weights for :meth:`PyGraphDiff.add_edges` (type checkers only): a
C-contiguous buffer of float32 (format ``f``: the bits are kept as they are) or float64 (format
``d``: rounded to float32 as ``add_edge`` rounds a ``float``) in the machine's byte order, such as
numpy ``float32``/``float64`` arrays or ``array('f')``/``array('d')``; or a ``list`` or ``tuple``
of numbers, each converted as ``add_edge`` converts its weight.
"""

@final
class PyGraphDiff:
    """A batch of pending changes to a weighted, directed graph.

    A new instance is empty. Changes combine as they are recorded: a later
    upsert of a node is merged into the earlier one key by key; deleting a node
    withdraws its pending upsert and the pending edge upserts that touch it; an
    edge upsert to or from a node marked for deletion is ignored.

    Methods that change the batch raise ``RuntimeError("Already borrowed")`` and
    methods that read it raise ``RuntimeError("Already mutably borrowed")`` when
    called on the same instance from code that runs inside one of its own
    conversions (for example from a weight's ``__float__``).
    """

    def __init__(self) -> None:
        """Create an empty batch. Takes no arguments."""

    def num_nodes(self) -> int:
        """Return the number of distinct nodes with a pending upsert or deletion."""

    def num_edges(self) -> int:
        """Return the number of edge source entries, not the number of edges.

        A source node with pending edge upserts counts once, and once more if it
        also has pending edge deletions, however many target nodes it has.
        """

    def add_node(self, id: bytes, update: NodeUpdate) -> None:
        """Record an upsert of node ``id`` with the attributes in ``update``.

        A pending upsert of the same node takes every key that ``update`` sets
        and keeps the others; a pending deletion of the node is cancelled.

        :param id: the node's UUID as exactly 16 bytes (a ``bytes``, not a
            ``bytearray`` or ``memoryview``).
        :param update: a ``dict`` with any of the keys of :class:`NodeUpdate`.
        :raises TypeError: ``"argument 'id': failed to extract field PyUuid.0"``
            when ``id`` is not a ``bytes`` of 16 bytes; ``"argument 'update': ..."``
            when ``update`` or one of its values has the wrong type.
        :raises OverflowError: ``"out of range integral type conversion attempted"``
            when a colour channel is outside 0 to 255.
        """

    def delete_node(self, id: bytes) -> None:
        """Record the deletion of node ``id``.

        Withdraws the node's pending upsert and its pending outgoing edge
        upserts; each pending edge upsert into the node becomes a pending edge
        deletion. Deleting a node the batch has never seen is not an error.

        :param id: the node's UUID as exactly 16 bytes.
        :raises TypeError: ``"argument 'id': failed to extract field PyUuid.0"``.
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
        :param weight: the edge weight, stored as a 32-bit float.
        :raises TypeError: ``"argument 'from': failed to extract field PyUuid.0"``
            (or ``'to'``) for a bad id; ``"argument 'weight': ..."`` when
            ``weight`` is not a number.
        """

    def delete_edge(self, from_: bytes, /, to: bytes) -> None:
        """Record the deletion of the directed edge ``from`` -> ``to``.

        The first parameter is named ``from`` at run time; pass it by position.
        Withdraws a pending upsert of the same edge. The deletion is recorded
        even if the edge was never added.

        :param from_: the source node's UUID as exactly 16 bytes.
        :param to: the target node's UUID as exactly 16 bytes.
        :raises TypeError: ``"argument 'from': failed to extract field PyUuid.0"``
            (or ``'to'``) for a bad id.
        """

    # Bulk methods. Each has exactly the effect of calling the single method for every index in
    # order, repeats and cancellations included, and leaves the same bytes.

    def add_nodes(self, ids: Ids, updates: Sequence[NodeUpdate]) -> None:
        """Record ``add_node(ids[i], updates[i])`` for every ``i``, in order, in one call.

        :param ids: the nodes' UUIDs, see :data:`Ids`.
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

    def delete_nodes(self, ids: Ids) -> None:
        """Record ``delete_node(ids[i])`` for every ``i``, in order, in one call.

        :raises TypeError: as for :meth:`add_nodes`.
        :raises ValueError: for a buffer that does not hold a whole number of ids.
        """

    def add_edges(self, sources: Ids, targets: Ids, weights: Weights) -> int:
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

    def delete_edges(self, sources: Ids, targets: Ids) -> None:
        """Record ``delete_edge(sources[i], targets[i])`` for every ``i``, in order.

        :raises TypeError: as for :meth:`add_nodes`.
        :raises ValueError: as for :meth:`add_nodes`.
        """

    def to_bytes(self) -> bytes:
        """Encode the whole batch and return it; the batch itself is unchanged.

        The same batch may be encoded any number of times and gives the same
        bytes each time. An empty batch encodes to 32 zero bytes.

        :raises Exception: ``"Failed to serialize graph diff."`` if encoding fails.
        """

    def clear(self) -> None:
        """Remove every pending change; afterwards the batch encodes like a new one."""
