"""Record a batch of pending changes to a weighted, directed graph and encode it as bytes.

Nodes are identified by UUIDs given as their 16 raw bytes (``uuid.UUID(...).bytes``).
A :class:`PyGraphDiff` collects node upserts and deletions and edge upserts and
deletions, keeps them consistent with one another, and encodes the whole batch
with :meth:`PyGraphDiff.to_bytes`. :meth:`PyGraphDiff.from_bytes` reads such
bytes back, and :meth:`PyGraphDiff.to_dict` shows a batch as plain Python objects.
"""

from typing import Dict, List, TypedDict, final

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

class DiffContents(TypedDict):
    """What :meth:`PyGraphDiff.to_dict` returns; ids are 16-byte ``bytes``.

    This name exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    nodes: Dict[bytes, NodeUpdate]
    """Pending node upserts: id -> the attributes that are set, as ``add_node`` stores them."""
    deleted_nodes: List[bytes]
    """Pending node deletions."""
    edges: Dict[bytes, Dict[bytes, float]]
    """Pending edge upserts: source -> target -> weight; a source may map to ``{}``."""
    deleted_edges: Dict[bytes, List[bytes]]
    """Pending edge deletions: source -> targets, never empty."""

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

    def to_bytes(self) -> bytes:
        """Encode the whole batch and return it; the batch itself is unchanged.

        The same batch may be encoded any number of times and gives the same
        bytes each time. An empty batch encodes to 32 zero bytes.

        :raises Exception: ``"Failed to serialize graph diff."`` if encoding fails.
        """

    def clear(self) -> None:
        """Remove every pending change; afterwards the batch encodes like a new one."""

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

    def to_dict(self) -> DiffContents:
        """Return the pending changes as new plain Python objects.

        ``{"nodes": {id: {key: value}}, "deleted_nodes": [id],
        "edges": {from: {to: weight}}, "deleted_edges": {from: [to]}}`` with ids
        as 16-byte ``bytes``, node attributes under the keys that
        :meth:`add_node` takes (only those that are set), and weights and sizes
        as floats of the stored 32-bit values. A source whose targets a node
        deletion took keeps an empty dict. Changing the result changes nothing
        in the batch.
        """
