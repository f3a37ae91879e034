"""examples/apply.py, the reference receiver: a graph that applies a batch ends as a graph updated
call by call would, for every sequence of calls where the batch can say the same; the sequences
where it cannot are pinned as docs/format.md describes them."""

import copy
import random
import runpy
from pathlib import Path

import pytest

from vorel_api import PyGraphDiff

_example = runpy.run_path(str(Path(__file__).resolve().parents[2] / "examples" / "apply.py"))
Graph, apply = _example["Graph"], _example["apply"]

IDS = [bytes([n]) * 16 for n in range(8)]
HELD = IDS[:5]  # what the receiver's graph may hold before the batch; the rest are new to it


class Model:
    """A graph updated directly by each call, the rules of a graph and nothing else."""

    def __init__(self, graph):
        self.graph = copy.deepcopy(graph)

    def add_node(self, node, update):
        self.graph.nodes.setdefault(node, {}).update(update)

    def delete_node(self, node):
        self.graph.nodes.pop(node, None)
        self.graph.edges.pop(node, None)
        for source in list(self.graph.edges):
            self.delete_edge(source, node)

    def add_edge(self, source, target, weight):
        self.graph.edges.setdefault(source, {})[target] = weight

    def delete_edge(self, source, target):
        targets = self.graph.edges.get(source, {})
        targets.pop(target, None)
        if not targets:
            self.graph.edges.pop(source, None)


def random_update(rng):
    # Sizes and weights are multiples of 1/4, which a 32-bit float holds exactly.
    pool = {"label": f"n{rng.randrange(9)}", "url": "u", "size": rng.randrange(16) / 4,
            "red": rng.randrange(256), "show_label": rng.random() < 0.5}
    return {key: pool[key] for key in rng.sample(sorted(pool), rng.randrange(len(pool) + 1))}


def random_graph(rng):
    graph = Graph()
    for node in HELD:
        if rng.random() < 0.8:
            graph.nodes[node] = random_update(rng)
    held = list(graph.nodes)
    for _ in range(rng.randrange(12) if held else 0):
        graph.edges.setdefault(rng.choice(held), {})[rng.choice(held)] = rng.randrange(8) / 4
    return graph


def touches(graph, node):
    return node in graph.nodes or node in graph.edges or any(
        node in targets for targets in graph.edges.values()
    )


def agreeing_calls(rng, graph, count):
    """Calls after which the receiver and the model must agree: no edge to or from a node that
    the batch has deleted (the batch refuses it), and no node re-added after its deletion if the
    receiver holds anything of it (its deletion would not travel)."""
    calls, deleted = [], set()
    for _ in range(count):
        kind = rng.choice(["add_node", "delete_node", "add_edge", "add_edge", "delete_edge"])
        node, other = rng.choice(IDS), rng.choice(IDS)
        if kind == "add_node":
            if node in deleted and touches(graph, node):
                continue
            deleted.discard(node)
            calls.append(("add_node", node, random_update(rng)))
        elif kind == "delete_node":
            deleted.add(node)
            calls.append(("delete_node", node))
        elif kind == "add_edge":
            if node not in deleted and other not in deleted:
                calls.append(("add_edge", node, other, rng.randrange(-8, 8) / 4))
        else:
            calls.append(("delete_edge", node, other))
    return calls


def received(graph, calls):
    diff = PyGraphDiff()
    for name, *args in calls:
        getattr(diff, name)(*args)
    receiver = copy.deepcopy(graph)
    apply(receiver, diff.to_bytes())
    return receiver


def updated_directly(graph, calls):
    model = Model(graph)
    for name, *args in calls:
        getattr(model, name)(*args)
    return model.graph


@pytest.mark.parametrize("seed", range(200))
def test_receiver_matches_a_graph_updated_call_by_call(seed):
    rng = random.Random(seed)
    graph = random_graph(rng)
    calls = agreeing_calls(rng, graph, rng.randrange(1, 40))
    assert received(graph, calls) == updated_directly(graph, calls), calls


A, B, C = IDS[:3]
HELD_GRAPH = Graph(nodes={A: {"label": "A", "size": 1.0}, B: {}}, edges={A: {B: 1.0}, B: {A: 2.0}})

# calls, and the receiver's graph after the batch; a graph updated call by call differs.
DIVERGING = [
    pytest.param(
        [("delete_node", A), ("add_node", A, {"label": "new"})],
        Graph(nodes={A: {"label": "new", "size": 1.0}, B: {}}, edges={A: {B: 1.0}, B: {A: 2.0}}),
        id="deleted and re-added: the old attributes and edges stay",
    ),
    pytest.param(
        [("delete_node", C), ("add_edge", A, C, 0.5)],
        HELD_GRAPH,
        id="an edge to a node deleted in the batch is refused",
    ),
]


@pytest.mark.parametrize("calls, receiver", DIVERGING)
def test_where_a_batch_cannot_say_the_same(calls, receiver):
    assert received(HELD_GRAPH, calls) == receiver
    assert updated_directly(HELD_GRAPH, calls) != receiver


def test_an_empty_target_map_changes_nothing():
    # A -> B went with B's deletion, leaving A's upserts empty: A keeps its other edges.
    diff = PyGraphDiff()
    diff.add_edge(A, B, 0.5)
    diff.delete_node(B)
    assert diff.to_dict()["edges"] == {A: {}}
    graph = Graph(edges={A: {C: 3.0}})
    apply(graph, diff.to_bytes())
    assert graph == Graph(edges={A: {C: 3.0}})
