// Tables that shrink and grow again between reads: the diff must hold exactly what the same calls
// give when each is applied at once. Every script runs per call through the buffer and as bulk
// calls; at each of its rare reads and at its end both diffs must encode to the bytes (and so
// hold the contents in the table order) of a plain diff that applies one operation at a time,
// which must end with the contents of an independent model.
#include "diff_buffer.hpp"
#include "edge_model.hpp"
#include "regrowth_scripts.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorel {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Counts the operations after which a table was rebuilt at its own bucket count, the event in
// which changes were lost: such a rebuild raises the load limit that erasures had lowered, which
// nothing else does. A row that never makes one cannot catch the fault.
template <class Table>
class InPlaceRebuilds {
public:
    explicit InPlaceRebuilds(const Table& table) : table_(table) { look(); }

    void after_operation() {
        if (table_.bucket_count() == buckets_ && table_.max_load() > limit_) ++count_;
        look();
    }
    std::size_t count() const noexcept { return count_; }

private:
    void look() {
        buckets_ = table_.bucket_count();
        limit_ = table_.max_load();
    }

    const Table& table_;
    std::size_t buckets_ = 0;
    std::size_t limit_ = 0;
    std::size_t count_ = 0;
};

// The diffs under test: one that gets every entry as a call of its own, through the buffer, and
// one that gets each run as one bulk call.
struct Subjects {
    BufferedGraphDiff per_call;
    UuidGraphDiff bulk;
};

// Plays `script` on both subjects and on a plain diff that applies one operation at a time.
// At every read both must encode to the plain diff's bytes, and at the end the plain diff must
// hold the model's contents. Returns how often the plain diff's tables were rebuilt in place.
std::size_t play(const Script& script) {
    UuidGraphDiff reference;
    InPlaceRebuilds upsert_rebuilds(reference.edges().new_or_updated_edges());
    InPlaceRebuilds deletion_rebuilds(reference.edges().deleted_edges());
    Subjects subjects;

    // False when a diff under test differs from the plain one.
    const auto check = [&](std::size_t call) {
        const std::vector<std::byte> expected = encoded(reference);
        bool same = true;
        for (const auto& [name, diff] :
             {std::pair<const char*, const UuidGraphDiff*>{"per call", &subjects.per_call.view()},
              {"bulk", &subjects.bulk}}) {
            if (encoded(*diff) == expected) continue;
            const std::string difference =
                first_difference(edge_contents_of(*diff), edge_contents_of(reference));
            ADD_FAILURE() << name << ", read before call " << call << ": "
                          << (difference.empty() ? "the same contents in another table order"
                                                 : difference);
            same = false;
        }
        return same;
    };
    const auto after_reference = [&] {
        upsert_rebuilds.after_operation();
        deletion_rebuilds.after_operation();
    };
    const Overloaded apply{
        [&](const AddEdges& run) {
            std::size_t refused = 0;
            for (const auto& [from, to, weight] : run.edges) {
                refused += reference.add_edge(from, to, weight) ? 1 : 0;
                after_reference();
                subjects.per_call.add_edge(from, to, weight);
            }
            EXPECT_EQ(subjects.bulk.add_edges(run.edges), refused);
        },
        [&](const DeleteEdges& run) {
            for (const auto& [from, to] : run.edges) {
                reference.delete_edge(from, to);
                after_reference();
                subjects.per_call.delete_edge(from, to);
            }
            subjects.bulk.delete_edges(run.edges);
        },
        [&](const AddNode& call) {
            reference.add_or_update_node(call.id, NodeUpdate{});
            subjects.per_call.add_or_update_node(call.id, NodeUpdate{});
            subjects.bulk.add_or_update_node(call.id, NodeUpdate{});
        },
        [&](const DeleteNode& call) {
            reference.delete_node(call.id);
            after_reference();
            subjects.per_call.delete_node(call.id);
            subjects.bulk.delete_node(call.id);
        },
        [&](Read) {},
    };
    for (std::size_t call = 0; call < script.calls.size(); ++call) {
        if (std::holds_alternative<Read>(script.calls[call]) && !check(call)) return 0;
        std::visit(apply, script.calls[call]);
    }
    if (!check(script.calls.size())) return 0;
    EXPECT_EQ(first_difference(edge_contents_of(reference), script.expected), "")
        << "the plain diff breaks the model's rules";
    return upsert_rebuilds.count() + deletion_rebuilds.count();
}

// ---- The shapes in which changes were lost, each over many sets of random ids ----

// A shape loses a change only when an erasure lowered the table's load limit, which one set of
// ids in ten to thirty does in the smallest shapes: each row runs many.
struct Shape {
    const char* name;
    Script (*script)(std::uint64_t seed);
    int seeds;
};

void PrintTo(const Shape& shape, std::ostream* out) {
    *out << shape.name;
}

const Shape kShapes[] = {
    {"NewWeightAfterASourceLeaves", new_weight_after_a_source_leaves, 256},
    {"DeletionAfterADeletionIsCancelled", deletion_after_a_deletion_is_cancelled, 256},
    {"UpsertsAfter40PercentOf100SourcesLeave",
     [](std::uint64_t seed) { return runs_after_many_sources_leave<false>(seed, 100); }, 16},
    {"DeletionsAfter40PercentOf100SourcesLeave",
     [](std::uint64_t seed) { return runs_after_many_sources_leave<true>(seed, 100); }, 16},
    {"UpsertsAfter40PercentOf3000SourcesLeave",
     [](std::uint64_t seed) { return runs_after_many_sources_leave<false>(seed, 3000); }, 2},
    {"DeletionsAfter40PercentOf3000SourcesLeave",
     [](std::uint64_t seed) { return runs_after_many_sources_leave<true>(seed, 3000); }, 2},
    {"NodeDeletedAfterItsEdge", node_deleted_after_its_edge, 256},
};

class LostChangeShapeTest : public testing::TestWithParam<Shape> {};

TEST_P(LostChangeShapeTest, MatchesTheUnbatchedDiff) {
    const Shape& shape = GetParam();
    std::size_t rebuilds = 0;
    for (int seed = 1; seed <= shape.seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rebuilds += play(shape.script(static_cast<std::uint64_t>(seed)));
        if (HasFailure()) return;
    }
    EXPECT_GT(rebuilds, 0u) << "no table was rebuilt at the same size: the row tests nothing";
}

INSTANTIATE_TEST_SUITE_P(Shapes, LostChangeShapeTest, testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Generated runs from tens to a hundred thousand sources ----

// The most sources that a table made ready for `count` holds before it grows: its load limit.
std::size_t load_limit(std::size_t count) {
    EdgeDiff<NodeId>::UpsertMap table;
    table.reserve(count);
    return table.max_load();
}

// Under AddressSanitizer or valgrind the largest row is a table of an eighth of the size.
bool under_memory_checker() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif __has_include(<valgrind/valgrind.h>)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

struct Size {
    const char* name;
    std::size_t sources;
    int rounds;
    std::size_t read_every;  // runs per read, about
};

void PrintTo(const Size& size, std::ostream* out) {
    *out << size.name;
}

const Size kSizes[] = {
    {"Tens", load_limit(30), 200, 10},
    {"Hundreds", load_limit(150), 40, 20},
    {"Thousands", load_limit(3000), 3, 60},
    {"HundredThousand", load_limit(under_memory_checker() ? 12'000 : 100'000), 1, 4000},
};

class ShrinkAndRegrowTest : public testing::TestWithParam<Size> {};

TEST_P(ShrinkAndRegrowTest, MatchesTheUnbatchedDiff) {
    const Size& size = GetParam();
    const std::size_t rebuilds =
        play(shrink_and_regrow(size.sources, size.sources, size.rounds, size.read_every));
    if (HasFailure()) return;
    EXPECT_GT(rebuilds, 0u) << "no table was rebuilt at the same size: the run tests nothing";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShrinkAndRegrowTest, testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorel
