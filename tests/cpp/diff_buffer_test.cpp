// The diff with a buffer of per-call changes must be indistinguishable from the diff that
// applies each change at once: same contents, same counts, same bytes (and so the same table
// order), whatever the positions of the reads that apply the buffer, clears included.
#include "diff_buffer.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace vorel {
namespace {

struct Op {
    enum Kind { kAddNode, kDeleteNode, kAddEdge, kDeleteEdge, kClear, kRead } kind;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    float weight = 0;
};

// Applies `op` to the unbatched diff and to the buffered one. A read applies the buffer and
// compares.
void apply(UuidGraphDiff& direct, BufferedGraphDiff& logged, const Op& op, std::size_t step) {
    switch (op.kind) {
        case Op::kAddNode:
            direct.add_or_update_node(id_of(op.a), update_for(op.a + op.b));
            logged.add_or_update_node(id_of(op.a), update_for(op.a + op.b));
            return;
        case Op::kDeleteNode:
            direct.delete_node(id_of(op.a));
            logged.delete_node(id_of(op.a));
            return;
        case Op::kAddEdge:
            static_cast<void>(direct.add_edge(id_of(op.a), id_of(op.b), op.weight));
            logged.add_edge(id_of(op.a), id_of(op.b), op.weight);
            return;
        case Op::kDeleteEdge:
            direct.delete_edge(id_of(op.a), id_of(op.b));
            logged.delete_edge(id_of(op.a), id_of(op.b));
            return;
        case Op::kClear:
            direct.clear();
            logged.clear();
            return;
        case Op::kRead: {
            const UuidGraphDiff& settled = logged.view();
            ASSERT_EQ(settled.num_nodes(), direct.num_nodes()) << "step " << step;
            ASSERT_EQ(settled.num_edges(), direct.num_edges()) << "step " << step;
            ASSERT_EQ(encoded(settled), encoded(direct)) << "step " << step;
            return;
        }
    }
}

void run(const std::vector<Op>& ops) {
    UuidGraphDiff direct;
    BufferedGraphDiff logged;
    for (std::size_t step = 0; step < ops.size(); ++step) {
        apply(direct, logged, ops[step], step);
        if (testing::Test::HasFatalFailure()) return;
    }
    apply(direct, logged, {Op::kRead}, ops.size());
}

// Runs of one kind of change, of every length around the buffer's capacity, with node deletions,
// clears and reads between them; a small pool of ids, so that refusals, cancellations and
// merges meet often.
std::vector<Op> random_runs(std::uint32_t seed, std::size_t count, std::uint32_t pool) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> node(0, pool - 1);
    std::uniform_int_distribution<std::size_t> length(1, 2 * BufferedGraphDiff::kCapacity + 3);
    std::discrete_distribution<int> kind({4, 1, 6, 3, 0.05, 1});
    std::vector<Op> ops;
    while (ops.size() < count) {
        const auto chosen = static_cast<Op::Kind>(kind(rng));
        const std::size_t repeat =
            chosen == Op::kAddNode || chosen == Op::kAddEdge || chosen == Op::kDeleteEdge
                ? length(rng)
                : 1;
        for (std::size_t i = 0; i < repeat; ++i) {
            ops.push_back({chosen, node(rng), node(rng), static_cast<float>(ops.size())});
        }
    }
    return ops;
}

TEST(DiffBufferTest, MatchesTheUnbatchedDiffWithReadsAnywhere) {
    for (const std::uint32_t pool : {4u, 30u, 300u}) {
        SCOPED_TRACE(pool);
        run(random_runs(pool, 20'000, pool));
    }
}

// One read placed at every position of a sequence that spans three buffers' worth of each kind.
TEST(DiffBufferTest, BatchBoundaryAtEveryPosition) {
    constexpr std::uint32_t kLength = 3 * BufferedGraphDiff::kCapacity + 1;
    std::vector<Op> base;
    // Every edge of this run is new, and the last one touches the node deleted after it.
    for (std::uint32_t i = 0; i < kLength; ++i) {
        base.push_back({Op::kAddEdge, i % 5, i % 53, static_cast<float>(i)});
    }
    base.push_back({Op::kDeleteNode, (kLength - 1) % 53});
    for (std::uint32_t i = 0; i < kLength; ++i) {
        base.push_back({Op::kAddEdge, i % 11, i % 4, static_cast<float>(i)});  // some refused
    }
    for (std::uint32_t i = 0; i < kLength; ++i) base.push_back({Op::kDeleteEdge, i % 6, i % 9});
    for (std::uint32_t i = 0; i < kLength; ++i) base.push_back({Op::kAddNode, i % 13, i});
    for (std::size_t position = 0; position <= base.size(); ++position) {
        SCOPED_TRACE(position);
        std::vector<Op> ops = base;
        ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(position), Op{Op::kRead});
        run(ops);
        if (HasFatalFailure()) return;
    }
}

// The refusal of an edge is decided when the buffered edge is applied: it sees every node deletion
// made before the call and none made after it, as a direct call would.
TEST(DiffBufferTest, RefusalsFollowTheDeletionsBeforeTheCall) {
    // clang-format off
    const std::vector<Op> ops = {
        {Op::kDeleteNode, 2},
        {Op::kAddEdge, 1, 2, 1.0f},  // refused: 2 is marked
        {Op::kAddEdge, 2, 1, 1.0f},  // refused
        {Op::kAddNode, 2},           // unmarks 2
        {Op::kAddEdge, 1, 2, 2.0f},  // accepted now
        {Op::kAddEdge, 1, 3, 1.0f},
        {Op::kDeleteNode, 3},        // the pending edge (1, 3) becomes a deletion
        {Op::kAddEdge, 1, 3, 3.0f},  // refused
    };
    // clang-format on
    UuidGraphDiff direct;
    BufferedGraphDiff logged;
    for (std::size_t step = 0; step < ops.size(); ++step) apply(direct, logged, ops[step], step);
    const UuidGraphDiff& settled = logged.view();
    const auto& upserts = settled.edges().new_or_updated_edges();
    ASSERT_EQ(upserts.size(), 1u);
    EXPECT_EQ(upserts.begin()->second.size(), 1u);  // only (1, 2)
    EXPECT_EQ(settled.edges().deleted_edges().size(), 1u);
    EXPECT_EQ(encoded(settled), encoded(direct));
}

TEST(DiffBufferTest, NewDiffAllocatesNothingAndTheBufferStaysBounded) {
    const std::size_t before = heap_in_use();
    auto logged = std::make_optional<BufferedGraphDiff>();
    EXPECT_EQ(heap_in_use(), before);

    // Once each kind has been buffered, further changes of a settled size add only table room.
    for (std::uint32_t n = 0; n < 100; ++n) {
        logged->add_or_update_node(id_of(n), NodeUpdate{});
        logged->add_edge(id_of(n), id_of(n), 1.0f);
        logged->delete_edge(id_of(n), id_of(n + 1));
    }
    logged->clear();
    const std::size_t warm = heap_in_use();
    for (std::uint32_t n = 0; n < 1000; ++n) {
        logged->add_edge(id_of(n % 5), id_of(n % 5), 1.0f);  // one edge over and over
        logged->add_or_update_node(id_of(n % 5), NodeUpdate{});
        EXPECT_LE(logged->buffered(), BufferedGraphDiff::kCapacity);
    }
    static_cast<void>(logged->view());
    EXPECT_EQ(heap_in_use(), warm);
}

// A diff read between calls and a twin that is never read end with the same bytes, across
// clears too: reading applies the buffer, and clearing applies it as well.
TEST(DiffBufferTest, ReadsNeverChangeLaterBytes) {
    for (const std::uint32_t pool : {8u, 200u, 5000u}) {
        SCOPED_TRACE(pool);
        std::vector<Op> ops = random_runs(pool + 7, 30'000, pool);
        BufferedGraphDiff read;
        BufferedGraphDiff unread;
        for (const Op& op : ops) {
            for (BufferedGraphDiff* diff : {&read, &unread}) {
                switch (op.kind) {
                    case Op::kAddNode:
                        diff->add_or_update_node(id_of(op.a), update_for(op.a + op.b));
                        break;
                    case Op::kDeleteNode:
                        diff->delete_node(id_of(op.a));
                        break;
                    case Op::kAddEdge:
                        diff->add_edge(id_of(op.a), id_of(op.b), op.weight);
                        break;
                    case Op::kDeleteEdge:
                        diff->delete_edge(id_of(op.a), id_of(op.b));
                        break;
                    case Op::kClear:
                        diff->clear();
                        break;
                    case Op::kRead:
                        if (diff == &read) static_cast<void>(read.view().num_nodes());
                        break;
                }
            }
        }
        EXPECT_EQ(encoded(read.view()), encoded(unread.view()));
    }
}

}  // namespace
}  // namespace vorel
