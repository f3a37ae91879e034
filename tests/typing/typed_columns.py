"""The column forms of the bulk methods as a type checker sees them: numpy arrays, polars Series
and numpy scalars are accepted on every Python version (numpy declares `__buffer__` only from
3.12 on), and the mistakes are reported. Checked with `mypy --strict`, never run.

As in typed_example.py, each mistake carries a `# type: ignore[code]` that --strict's
--warn-unused-ignores turns into a failure when the stubs let it through.
"""

from __future__ import annotations

from typing import List, Optional

import numpy as np
import polars as pl

from vorel_api import PyGraphDiff


def numpy_columns(diff: PyGraphDiff, ids: np.ndarray[tuple[int, int], np.dtype[np.uint8]]) -> int:
    weights = np.ones(len(ids), np.float32)
    diff.add_nodes(ids, size=weights, red=np.zeros(len(ids), np.uint8))
    diff.add_nodes(ids.T.copy().T, show_label=np.ones(len(ids), bool))
    diff.delete_nodes(ids[::2])
    diff.delete_edges(ids, ids.view("S16").ravel())
    return diff.add_edges(ids, ids, weights.astype(np.float64))


def numpy_scalars(diff: PyGraphDiff, node: bytes) -> None:
    diff.add_node(node, {"size": np.float32(1.5), "red": np.uint8(3), "show_label": np.True_})
    diff.add_edge(node, node, np.float32(0.5))
    diff.add_edges([node], [node], [np.float64(0.5)])
    PyGraphDiff.from_bytes(np.frombuffer(diff.to_bytes(), np.uint8))


def list_columns(diff: PyGraphDiff, ids: List[bytes], labels: List[str]) -> None:
    urls: List[Optional[str]] = [None] * len(ids)
    diff.add_nodes(ids, label=labels, url=urls, size=[1.0] * len(ids))
    diff.add_nodes(tuple(ids), label=tuple(labels), green=[None] * len(ids))
    diff.add_nodes(ids, show_label=[True, None, np.False_][: len(ids)])


def polars_columns(diff: PyGraphDiff, edges: pl.DataFrame, nodes: pl.DataFrame) -> int:
    diff.add_nodes(nodes["id"], label=nodes["label"], size=nodes["size"])
    return diff.add_edges(edges["source"], edges["target"], edges["weight"])


def mistakes(diff: PyGraphDiff, ids: List[bytes], node: bytes) -> None:
    diff.add_nodes(ids, [{}], label=["a"])  # type: ignore[call-overload]
    diff.add_nodes(ids, label="abc")  # type: ignore[call-overload]
    diff.add_nodes(ids, red=[1.5])  # type: ignore[list-item]
    diff.add_node(node, {"show_label": 1})  # type: ignore[typeddict-item]
    diff.add_node(node, {"show_label": np.int64(1)})  # type: ignore[typeddict-item]
    diff.add_node(node, {"red": np.float32(1)})  # type: ignore[typeddict-item]
    diff.add_node(node, {"size": "big"})  # type: ignore[typeddict-item]
    diff.add_edges(ids, ids, ["x"])  # type: ignore[list-item]
