"""Write two snapshots of one graph, before and after a round of changes.

The files feed examples/snapshot_diff.py. Each is plain text, one item a line:

    node <uuid> <size> <#rrggbb> <shown|hidden> <label, may contain spaces>
    <uuid-from> <uuid-to> <weight>

Lines starting with "#" are comments. The graph is a directed, weighted network of
depots and stations grown by preferential attachment, so a few hubs have many edges.
Everything derives from a fixed seed: running this again gives the same bytes, on any
interpreter.

usage: python make_snapshots.py [OUTPUT_DIR]   (default: this script's folder)

Needs: nothing beyond the standard library
"""
from __future__ import annotations

import random
import sys
import uuid
from pathlib import Path

SEED = 20260101
NODES = 750
PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2"]
PLACES = [
    "Aarhus", "Bergen", "Córdoba", "Dijon", "Esbjerg", "Faro", "Göteborg", "Haarlem",
    "Innsbruck", "Jyväskylä", "Kraków", "Lyon", "Malmö", "Nantes", "Odense", "Porto",
    "Québec", "Rijeka", "São Paulo", "Tampere", "Uppsala", "Vigo", "Wrocław", "Zürich",
]
KINDS = ["Depot", "Station", "Hub", "Yard", "Terminal", "Warehouse"]


class Graph:
    def __init__(self) -> None:
        # uuid text -> [size, colour, shown, label]; insertion order is file order
        self.nodes: dict[str, list[str]] = {}
        self.edges: dict[tuple[str, str], str] = {}  # (from, to) -> weight text

    def write(self, path: Path, title: str) -> None:
        with open(path, "w", encoding="utf-8", newline="\n") as out:
            out.write(f"# {title}: {len(self.nodes)} nodes, {len(self.edges)} edges\n")
            for node, (size, colour, shown, label) in self.nodes.items():
                out.write(f"node {node} {size} {colour} {shown} {label}\n")
            for (source, target), weight in self.edges.items():
                out.write(f"{source} {target} {weight}\n")


def main(out_dir: Path) -> None:
    # Only random() and getrandbits() are used: their sequences are fixed across versions.
    rng = random.Random(SEED)

    def pick(items: list[str]) -> str:
        return items[int(rng.random() * len(items))]

    def new_id() -> str:
        return str(uuid.UUID(int=rng.getrandbits(128), version=4))

    def new_attributes(number: int) -> list[str]:
        return [
            f"{0.5 + int(rng.random() * 40) / 10:.1f}",
            pick(PALETTE),
            "hidden" if rng.random() < 0.2 else "shown",
            f"{pick(PLACES)} {pick(KINDS)} {number}",
        ]

    def new_weight() -> str:
        return f"{0.05 + rng.random() * 9.95:.3f}"

    # Each node appears here once, plus once per edge end, so the chance of being picked
    # grows with its degree.
    ends: list[str] = []

    def connect(graph: Graph, node: str, count: int) -> None:
        for _ in range(count):
            other = pick(ends)
            pair = (node, other) if rng.random() < 0.5 else (other, node)
            if other != node and pair not in graph.edges:
                graph.edges[pair] = new_weight()
                ends.extend(pair)

    before = Graph()
    for number in range(1, NODES + 1):
        node = new_id()
        before.nodes[node] = new_attributes(number)
        if ends:
            connect(before, node, 1 + int(rng.random() * 6))
        ends.append(node)

    after = Graph()
    removed = {node for node in before.nodes if rng.random() < 0.04}
    for node, attributes in before.nodes.items():
        if node in removed:
            continue
        attributes = list(attributes)
        if rng.random() < 0.06:
            changed = new_attributes(0)
            slot = int(rng.random() * 3)  # size, colour or shown
            attributes[slot] = changed[slot]
            if rng.random() < 0.3:
                attributes[3] = attributes[3].rsplit(" ", 1)[0] + " (closed)"
        after.nodes[node] = attributes
    for (source, target), weight in before.edges.items():
        if source in removed or target in removed or rng.random() < 0.05:
            continue
        after.edges[(source, target)] = new_weight() if rng.random() < 0.08 else weight

    ends = [node for node in ends if node not in removed]
    for number in range(NODES + 1, NODES + 1 + NODES // 16):
        node = new_id()
        after.nodes[node] = new_attributes(number)
        connect(after, node, 1 + int(rng.random() * 4))
        ends.append(node)
    survivors = list(after.nodes)
    for _ in range(len(after.edges) // 25):
        pair = (pick(survivors), pick(survivors))
        if pair[0] != pair[1] and pair not in after.edges:
            after.edges[pair] = new_weight()

    out_dir.mkdir(parents=True, exist_ok=True)
    before.write(out_dir / "snapshot_before.txt", "snapshot before")
    after.write(out_dir / "snapshot_after.txt", "snapshot after")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent)
