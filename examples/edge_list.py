"""Load an edge list from numpy arrays in one call per column, then encode it.

Each id column is a (n, 16) uint8 array (one bytes object of 16 * n bytes works as well);
weights are a float32 or float64 array. One call carries the whole batch, which is what makes
the module fast on PyPy: a list of bytes would cross the interpreter's C-API emulation once per
item.

Needs: numpy
"""
import uuid

import numpy as np

from vorel_api import PyGraphDiff

nodes = np.frombuffer(b"".join(uuid.uuid4().bytes for _ in range(1000)), np.uint8).reshape(-1, 16)
rng = np.random.default_rng(7)
first, second = rng.integers(0, 1000, 5000), rng.integers(0, 1000, 5000)
sources, targets = nodes[first], nodes[second]              # (5000, 16) uint8, C-contiguous
weights = rng.random(5000, dtype=np.float32)

diff = PyGraphDiff()
diff.add_nodes(nodes[:10], [{"label": f"hub {i}", "size": 4.0} for i in range(10)])
diff.delete_nodes(nodes[990:])                              # the last ten nodes are going away
refused = diff.add_edges(sources, targets, weights)         # edges that touch them are refused
print("refused edges:", refused, "of", len(weights))
print("touching a deleted node:", int(((first >= 990) | (second >= 990)).sum()))
print("nodes touched:", diff.num_nodes())                   # 10 upserts + 10 deletions
print("encoded bytes:", len(diff.to_bytes()) > 0)
