"""Record a small batch of graph changes and encode it.

Needs: nothing beyond vorel_api
"""
import uuid

from vorel_api import PyGraphDiff

alice, bob, carol = (uuid.uuid4().bytes for _ in range(3))

diff = PyGraphDiff()
diff.add_node(alice, {"label": "Alice", "size": 2.5, "red": 255, "show_label": True})
diff.add_node(bob, {"label": "Bob"})
diff.add_node(bob, {"size": 1.0})          # merged into Bob's pending update
diff.add_edge(alice, bob, 0.75)
diff.add_edge(bob, carol, 1.0)
diff.delete_node(carol)                     # withdraws the edge bob -> carol, records its deletion
diff.add_edge(alice, carol, 2.0)            # ignored: carol is marked for deletion

print("nodes touched:", diff.num_nodes())   # 3: alice, bob, carol
print("edge sources:", diff.num_edges())    # 3: alice and bob upserts, bob's deletion
payload = diff.to_bytes()                   # hand these bytes to whatever applies the changes
print("encoded:", len(payload), "bytes")    # 349

batch = PyGraphDiff.from_bytes(payload).to_dict()  # what the receiver reads back
print("read back:", batch["edges"][alice] == {bob: 0.75}, batch["deleted_nodes"] == [carol])
