"""Turn the difference between two snapshots of a graph into one encoded batch of changes.

Reads two snapshot files (format in data/make_snapshots.py), records every change that
leads from the first to the second in a PyGraphDiff, encodes it, then reads the bytes
back with PyGraphDiff.from_bytes, as a receiver would, and checks that applying them to
the first snapshot gives the second.

usage: python snapshot_diff.py [BEFORE AFTER]   (default: the two files in data/)

Needs: nothing beyond vorel_api (and apply.py beside it)
"""
from __future__ import annotations

import struct
import sys
import uuid
from pathlib import Path
from typing import TYPE_CHECKING, Dict, Tuple, Union, cast

from apply import Graph, apply
from vorel_api import PyGraphDiff

if TYPE_CHECKING:
    from vorel_api import _NodeAttributes

    # ({node id: attributes}, {(from id, to id): weight}) with ids as 16 bytes
    Snapshot = Tuple[Dict[bytes, _NodeAttributes], Dict[Tuple[bytes, bytes], float]]

DATA = Path(__file__).resolve().parent / "data"


def read_snapshot(path: Union[str, Path]) -> Snapshot:
    """Return the nodes and edges of a snapshot file."""
    nodes: dict[bytes, _NodeAttributes] = {}
    edges: dict[tuple[bytes, bytes], float] = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            fields = line.split(maxsplit=5) if line.startswith("node ") else line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if fields[0] == "node":
                _, node, size, colour, shown, label = fields
                nodes[uuid.UUID(node).bytes] = {
                    "label": label.rstrip("\n"),
                    "size": float(size),
                    "red": int(colour[1:3], 16),
                    "green": int(colour[3:5], 16),
                    "blue": int(colour[5:7], 16),
                    "show_label": shown == "shown",
                }
            else:
                source, target, weight = fields
                edges[(uuid.UUID(source).bytes, uuid.UUID(target).bytes)] = float(weight)
    return nodes, edges


def snapshot_difference(before: Snapshot, after: Snapshot) -> PyGraphDiff:
    """Record in a new PyGraphDiff what changes `before` into `after`."""
    (old_nodes, old_edges), (new_nodes, new_edges) = before, after
    diff = PyGraphDiff()
    for node, update in new_nodes.items():
        old = old_nodes.get(node)
        if old is None:
            diff.add_node(node, update)
        elif old != update:
            # Only the attributes that changed travel; the others stay as they are.
            changed = {key: value for key, value in update.items() if old.get(key) != value}
            diff.add_node(node, cast("_NodeAttributes", changed))  # some of update's keys
    for node in old_nodes.keys() - new_nodes.keys():
        # A deleted node takes its edges with it: they need no deletions of their own.
        diff.delete_node(node)
    for (source, target), weight in new_edges.items():
        if old_edges.get((source, target)) != weight:
            diff.add_edge(source, target, weight)
    for source, target in old_edges.keys() - new_edges.keys():
        if source in new_nodes and target in new_nodes:
            diff.delete_edge(source, target)
    return diff


def float32(value: float) -> float:
    return float(struct.unpack("<f", struct.pack("<f", value))[0])


def normalised(snapshot: Snapshot) -> Snapshot:
    """The snapshot as the batch can express it: sizes and weights are 32-bit floats."""
    nodes, edges = snapshot
    rounded = {node: update.copy() for node, update in nodes.items()}
    for update in rounded.values():
        if "size" in update:
            update["size"] = float32(update["size"])
    return rounded, {edge: float32(weight) for edge, weight in edges.items()}


def received(snapshot: Snapshot, payload: bytes) -> Snapshot:
    """The snapshot after a receiver applies the batch in `payload` to it (examples/apply.py)."""
    graph = Graph({node: update.copy() for node, update in snapshot[0].items()})
    for (source, target), weight in snapshot[1].items():
        graph.edges.setdefault(source, {})[target] = weight
    apply(graph, payload)
    edges = {(s, t): w for s, targets in graph.edges.items() for t, w in targets.items()}
    return graph.nodes, edges


def counted(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def main(before_path: Union[str, Path], after_path: Union[str, Path]) -> int:
    before, after = read_snapshot(before_path), read_snapshot(after_path)
    diff = snapshot_difference(before, after)
    payload = diff.to_bytes()
    read = PyGraphDiff.from_bytes(payload)
    batch = read.to_dict()
    upserts, deletions = batch["nodes"], batch["deleted_nodes"]
    edge_upserts, edge_deletions = batch["edges"], batch["deleted_edges"]

    print(f"before: {len(before[0])} nodes, {len(before[1])} edges")
    print(f"after:  {len(after[0])} nodes, {len(after[1])} edges")
    counts = f"num_nodes()={diff.num_nodes()}, num_edges()={diff.num_edges()}"
    print(f"batch:  {len(payload)} bytes, {counts}")
    new = sum(node not in before[0] for node in upserts)
    print(f"  node upserts:   {len(upserts)} ({new} new, {len(upserts) - new} changed)")
    print(f"  node deletions: {len(deletions)}")
    for name, section in (("edge upserts:  ", edge_upserts), ("edge deletions:", edge_deletions)):
        edges, sources = sum(len(targets) for targets in section.values()), len(section)
        print(f"  {name} {counted(edges, 'edge')} from {counted(sources, 'source')}")
    if upserts:
        node = min(upserts)
        print(f"  first upsert:   {uuid.UUID(bytes=node)} {upserts[node]}")
    # The bytes hold the batch exactly: what was read is what was recorded.
    same = batch == diff.to_dict() and len(read.to_bytes()) == len(payload)
    print("reading the bytes back gives the recorded batch:", "yes" if same else "NO")
    matches = same and normalised(received(before, payload)) == normalised(after)
    print("applying the batch to the first snapshot gives the second:", "yes" if matches else "NO")
    return 0 if matches else 1


if __name__ == "__main__":
    paths: list[Union[str, Path]] = [*sys.argv[1:]]
    paths = paths or [DATA / "snapshot_before.txt", DATA / "snapshot_after.txt"]
    if len(paths) != 2:
        sys.exit(__doc__)
    sys.exit(main(*paths))
