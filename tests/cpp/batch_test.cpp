// The batched operations of the diff against the single operations applied one by one: random
// runs of batches over a small pool of ids (so that repeats, refusals and cancellations inside a
// batch are common) must leave the same contents in the same table order, which the byte form
// shows, and report the same number of refused edges.
#include "diff.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vorel {
namespace {

// Applies the same random batches to `batched` through the batch operations and to `single`
// one entry at a time, comparing after every batch. Edge sources come from the first
// `source_pool` ids only, so that a small one gives sources with many targets. Without node
// deletions no edge is ever refused, which takes the batch of edge upserts down its own path.
void run(std::uint32_t seed, std::uint32_t pool, int batches, std::uint32_t source_pool = 0,
         bool delete_nodes = true) {
    if (source_pool == 0) source_pool = pool;
    std::mt19937 rng(seed);
    UuidGraphDiff batched;
    UuidGraphDiff single;
    for (int b = 0; b < batches; ++b) {
        const std::size_t size = rng() % 3 == 0 ? rng() % 4 : rng() % 300;
        std::uint32_t kind = rng() % 8;
        if (!delete_nodes && (kind == 2 || kind == 7)) kind = 3;
        switch (kind) {
            case 0:
            case 1: {
                std::vector<NodeUpsert<NodeId, NodeUpdate>> nodes;
                std::vector<NodeUpsert<NodeId, NodeUpdate>> copies;
                for (std::size_t i = 0; i < size; ++i) {
                    const std::uint32_t step = rng();
                    const NodeId id = id_of(rng() % pool);
                    nodes.push_back({id, update_for(step)});
                    copies.push_back({id, update_for(step)});
                }
                batched.add_or_update_nodes(nodes);
                for (auto& node : copies)
                    single.add_or_update_node(node.id, std::move(node.update));
                break;
            }
            case 2: {
                std::vector<NodeId> ids;
                for (std::size_t i = 0; i < size / 16; ++i) ids.push_back(id_of(rng() % pool));
                batched.delete_nodes(ids);
                for (const NodeId& id : ids) single.delete_node(id);
                break;
            }
            case 3:
            case 4:
            case 5: {
                std::vector<EdgeUpsert<NodeId, Weight>> edges;
                for (std::size_t i = 0; i < size; ++i) {
                    edges.push_back({id_of(rng() % source_pool), id_of(rng() % pool),
                                     static_cast<float>(rng() % 1000) / 8.0f});
                }
                std::size_t refused = 0;
                for (const auto& e : edges)
                    refused += single.add_edge(e.from, e.to, e.weight) ? 1 : 0;
                EXPECT_EQ(batched.add_edges(edges), refused);
                break;
            }
            case 6: {
                std::vector<EdgeKey<NodeId>> edges;
                for (std::size_t i = 0; i < size; ++i) {
                    edges.push_back({id_of(rng() % source_pool), id_of(rng() % pool)});
                }
                batched.delete_edges(edges);
                for (const auto& e : edges) single.delete_edge(e.from, e.to);
                break;
            }
            default: {
                // A batch that interleaves everything, as single entries of each kind.
                const NodeId a = id_of(rng() % pool);
                const NodeId b2 = id_of(rng() % pool);
                const std::vector<NodeId> one{a};
                batched.delete_nodes(one);
                single.delete_node(a);
                const std::vector<EdgeUpsert<NodeId, Weight>> edge{{b2, a, 1.5f}, {a, b2, 2.5f}};
                EXPECT_EQ(batched.add_edges(edge), 2u);
                EXPECT_TRUE(single.add_edge(b2, a, 1.5f).has_value());
                break;
            }
        }
        ASSERT_EQ(batched.num_nodes(), single.num_nodes());
        ASSERT_EQ(batched.num_edges(), single.num_edges());
        ASSERT_EQ(encoded(batched), encoded(single)) << "seed " << seed << ", batch " << b;
    }
}

TEST(BatchTest, SmallPoolMatchesSingleOperations) {
    // Few ids: every batch repeats ids, refuses edges and cancels earlier entries.
    for (std::uint32_t seed = 1; seed <= 6; ++seed) run(seed, 12, 150);
}

TEST(BatchTest, LargePoolMatchesSingleOperations) {
    // Enough ids for the tables to grow and rehash inside a batch, and for target lists to
    // turn into tables.
    run(77, 3000, 120);
}

TEST(BatchTest, FewSourcesWithManyTargetsMatchSingleOperations) {
    // Target tables large enough to be hash tables, looked up ahead of the window that
    // changes them, with repeats of the same source inside one window.
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        run(seed, 2000, 120, 6);
        run(seed, 2000, 120, 6, false);
    }
}

TEST(BatchTest, EmptyBatchesChangeNothing) {
    UuidGraphDiff diff;
    diff.add_or_update_nodes({});
    diff.delete_nodes({});
    EXPECT_EQ(diff.add_edges({}), 0u);
    diff.delete_edges({});
    EXPECT_EQ(diff.num_nodes(), 0u);
    EXPECT_EQ(diff.num_edges(), 0u);
    EXPECT_TRUE(diff.new_or_updated_nodes().empty());
}

TEST(BatchTest, RefusalIsCheckedAtEachEntry) {
    // A node deleted earlier refuses the first edge; the upsert within the same node batch
    // cancels the deletion, so the edge after it is accepted.
    UuidGraphDiff diff;
    const NodeId a = id_of(1);
    const NodeId b = id_of(2);
    const std::vector<NodeId> deleted{b};
    diff.delete_nodes(deleted);
    const std::vector<EdgeUpsert<NodeId, Weight>> first{{a, b, 1.0f}, {b, a, 1.0f}, {a, a, 1.0f}};
    EXPECT_EQ(diff.add_edges(first), 2u);
    std::vector<NodeUpsert<NodeId, NodeUpdate>> revive;
    revive.push_back({b, NodeUpdate{}});
    diff.add_or_update_nodes(revive);
    EXPECT_EQ(diff.add_edges(first), 0u);
    EXPECT_EQ(diff.edges().new_or_updated_edges().size(), 2u);
}

}  // namespace
}  // namespace vorel
