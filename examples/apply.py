"""Apply an encoded batch to a graph held in plain dicts, as a receiver does.

apply(graph, payload) reads the payload back with PyGraphDiff.from_bytes(...).to_dict() and
applies its four sections in the order that docs/format.md explains: node deletions (each with
every edge into or out of the node), edge deletions, node upserts (attributes merged key by key,
or a new node), edge upserts (the weight replaced, or a new edge).

usage: python apply.py   (applies a small batch to a small graph and prints both)

Needs: nothing beyond vorel_api
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from vorel_api import PyGraphDiff

if TYPE_CHECKING:
    from vorel_api import _NodeAttributes


@dataclass
class Graph:
    """Nodes with their attributes, and weighted edges by source; ids are 16-byte bytes.

    An edge may name a node that `nodes` does not hold: a batch never checks the graph it is
    applied to, so this receiver keeps such an edge (a receiver that needs both ends would refuse
    it or make the node).
    """

    nodes: dict[bytes, _NodeAttributes] = field(default_factory=dict)
    edges: dict[bytes, dict[bytes, float]] = field(default_factory=dict)


def apply(graph: Graph, payload: bytes) -> None:
    """Change `graph` in place as the batch encoded in `payload` says."""
    batch = PyGraphDiff.from_bytes(payload).to_dict()
    # Deletions first: no id is both deleted and upserted in one batch, so this order only
    # decides that a deleted node's edges go before anything is added.
    gone = set(batch["deleted_nodes"])
    for node in gone:
        graph.nodes.pop(node, None)
    for source in list(graph.edges):
        targets = graph.edges[source]
        if source in gone:
            del graph.edges[source]
            continue
        for target in gone.intersection(targets):
            del targets[target]
        if not targets:
            del graph.edges[source]
    for source, deleted in batch["deleted_edges"].items():
        targets = graph.edges.get(source, {})
        for target in deleted:
            targets.pop(target, None)  # an edge the graph does not hold is no error
        if not targets:
            graph.edges.pop(source, None)
    for node, attributes in batch["nodes"].items():
        graph.nodes.setdefault(node, {}).update(attributes)
    for source, upserts in batch["edges"].items():
        # An empty map (the last targets of a source went with a node deletion) changes nothing.
        if upserts:
            graph.edges.setdefault(source, {}).update(upserts)


def show(graph: Graph, names: dict[bytes, str]) -> None:
    for node, attributes in sorted(graph.nodes.items(), key=lambda item: names[item[0]]):
        print(" ", names[node], dict(sorted(attributes.items())))
    for source, targets in sorted(graph.edges.items(), key=lambda item: names[item[0]]):
        for target, weight in sorted(targets.items(), key=lambda item: names[item[0]]):
            print(f"  {names[source]} -> {names[target]} {weight}")


if __name__ == "__main__":
    a, b, c, d = (bytes([n]) * 16 for n in range(1, 5))
    names = {a: "a", b: "b", c: "c", d: "d"}
    graph = Graph(
        nodes={a: {"label": "A", "size": 1.0}, b: {"label": "B"}, c: {"label": "C"}},
        edges={a: {b: 1.0, c: 2.0}, c: {a: 3.0}},
    )
    print("before:")
    show(graph, names)
    diff = PyGraphDiff()
    diff.add_node(a, {"size": 2.5})  # merged: A keeps its label
    diff.add_edge(b, c, 4.0)
    diff.delete_node(c)  # takes a -> c and c -> a with it; b -> c becomes a deletion
    diff.add_node(d, {"label": "D"})
    diff.add_edge(a, b, 0.5)  # replaces the weight
    diff.add_edge(d, a, 1.5)
    apply(graph, diff.to_bytes())
    print("after:")
    show(graph, names)
