"""Typed use of vorel_api: checked with `mypy --strict` and also run as a script.

The calls in `mistakes` are errors that the stubs must catch. Each carries a
`# type: ignore[code]`; --strict includes --warn-unused-ignores, so stubs that let one
of them through make the check fail, and so do stubs that report a different error.
"""

from __future__ import annotations

import array
import uuid
from typing import TYPE_CHECKING, Sequence

from vorel_api import PyGraphDiff

if TYPE_CHECKING:
    from vorel_api import _NodeUpdate

    class Extended(PyGraphDiff):  # type: ignore[misc]
        """Subclassing is refused: the class is final."""


def record(
    nodes: dict[bytes, _NodeUpdate], edges: list[tuple[bytes, bytes, float]], gone: list[bytes]
) -> tuple[int, int, bytes]:
    diff = PyGraphDiff()
    for node, update in nodes.items():
        diff.add_node(node, update)
    for source, target, weight in edges:
        diff.add_edge(source, target, weight=weight)
    for node in gone:
        diff.delete_node(id=node)
    if edges:
        source, target, _ = edges[0]
        diff.delete_edge(source, to=target)
    payload: bytes = diff.to_bytes()
    counts = (diff.num_nodes(), diff.num_edges())
    read_back = PyGraphDiff.from_bytes(memoryview(payload)).to_dict()
    weights: list[dict[bytes, float]] = list(read_back["edges"].values())
    assert sum(map(len, weights)) <= len(edges)
    columns = diff.to_columns()
    labels: list[str | None] = columns["nodes"]["label"]
    assert len(labels) * 16 == len(columns["nodes"]["ids"])
    assert len(columns["edges"]["weights"]) * 4 == len(columns["edges"]["targets"])
    diff.clear()
    return counts[0], counts[1], payload


def load(
    diff: PyGraphDiff, sources: Sequence[bytes], targets: bytes, weights: array.array[float]
) -> int:
    # Columns: a list of bytes, one buffer of 16-byte ids, a float buffer.
    diff.add_nodes(sources, [{"label": "n"} for _ in sources])
    refused = diff.add_edges(sources, targets, weights)
    diff.delete_edges(targets, targets=sources)
    diff.delete_nodes(ids=targets)
    return refused


def copy_nodes(source: PyGraphDiff, target: PyGraphDiff) -> float:
    # What to_dict gives has the stored types, and goes back into add_node as it is.
    total = 0.0
    for node, attributes in source.to_dict()["nodes"].items():
        total += attributes.get("size", 0.0)
        attributes["label"] = attributes.get("label", "") + " (copy)"
        target.add_node(node, attributes)
    return total


def mistakes(diff: PyGraphDiff, node: bytes) -> None:
    update: _NodeUpdate = {"label": "a"}
    update["label"] = "b"  # type: ignore[typeddict-readonly-mutated]
    diff.add_node("0123456789abcdef", {})  # type: ignore[arg-type]
    diff.add_node(node, {"colour": "red"})  # type: ignore[typeddict-unknown-key]
    diff.add_node(node, {"showLabel": True})  # type: ignore[typeddict-unknown-key]
    diff.add_node(node, {"label": None})  # type: ignore[typeddict-item]
    diff.add_node(node, {"red": 1.5})  # type: ignore[typeddict-item]
    diff.add_edge(node, node)  # type: ignore[call-arg]
    diff.add_edge(node, node, "heavy")  # type: ignore[arg-type]
    diff.add_edge(from_=node, to=node, weight=1.0)  # type: ignore[call-arg]
    diff.delete_node(node, node)  # type: ignore[call-arg]
    diff.add_nodes([node], {"label": "x"})  # type: ignore[call-overload]
    diff.add_edges([node], [node], ["heavy"])  # type: ignore[list-item]
    refused: str = diff.add_edges(node, node, [1.0])  # type: ignore[assignment]
    del refused
    diff.num_nodes(1)  # type: ignore[call-arg]
    PyGraphDiff(1)  # type: ignore[call-arg]
    label: str = diff.to_bytes()  # type: ignore[assignment]
    del label
    PyGraphDiff.from_bytes("payload")  # type: ignore[arg-type]
    diff.to_dict()["nodes"][node]["colour"]  # type: ignore[typeddict-item]
    diff.to_columns()["deleted_edges"]["weights"]  # type: ignore[typeddict-item]


if __name__ == "__main__":
    hub, spoke = uuid.uuid4().bytes, uuid.uuid4().bytes
    update: _NodeUpdate = {"label": "Hub", "size": 2, "red": 255, "show_label": True}
    print(record({hub: update}, [(hub, spoke, 0.5)], [spoke])[:2])
    assert load(PyGraphDiff(), [hub, spoke], spoke + hub, array.array("f", [1.0, 2.0])) == 0
