// The diff container's rules: a table of operation scripts with the contents they must leave,
// and a long random run checked step by step against a deliberately plain reference model.
#include "diff.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vorel {
namespace {

using Key = std::uint8_t;  // tests name nodes by small numbers: id_of(key)

// The observable contents of a diff, in sorted containers so that two diffs compare directly.
struct Contents {
    // A key that maps to nullopt is a node upserted without a label, which is a different state
    // from a key that is absent.
    std::map<Key, std::optional<std::string>> labels = {};  // node upserts (their labels)
    std::set<Key> deleted_nodes = {};
    // Comparing bits keeps equality exact: a NaN equals itself, and 0.0 differs from -0.0. An
    // inner map may be empty, because deleting a target node leaves its source's row behind.
    std::map<Key, std::map<Key, std::uint32_t>> upserted_edges = {};  // weights as bits
    std::map<Key, std::set<Key>> deleted_edges = {};
    std::size_t num_nodes = 0;
    // Counts rows, not edges: a source counts once for its upserts and once more for its
    // deletions, so A with one of each gives 2.
    std::size_t num_edges = 0;
    bool operator==(const Contents&) const = default;
};

// Flattens a diff into sorted, owned values, checking on the way that no table lists anything
// twice. Ids are narrowed to a one-byte Key, so the diff must hold only ids made from keys 0 to
// 255; larger ones would fold together.
Contents contents_of(const UuidGraphDiff& diff) {
    Contents out;
    for (const auto& [node, update] : diff.new_or_updated_nodes()) {
        const auto label = update.label();
        // The label is copied into a string of its own, so a snapshot stays valid for comparison
        // after the diff has changed.
        out.labels[key_of(node)] = label ? std::optional<std::string>(*label) : std::nullopt;
    }
    for (const NodeId& node : diff.deleted_nodes()) out.deleted_nodes.insert(key_of(node));
    for (const auto& [from, targets] : diff.edges().new_or_updated_edges()) {
        // Indexing creates the row even if the source has no targets left, which keeps an emptied
        // source visible in the comparison.
        auto& row = out.upserted_edges[key_of(from)];
        EXPECT_EQ(row.size(), 0u) << "source listed twice";
        std::size_t seen = 0;
        targets.for_each([&](const NodeId& to, float w) {
            row[key_of(to)] = std::bit_cast<std::uint32_t>(w);
            ++seen;
        });
        // Two checks because they fail for different reasons: the visit count exposes a wrong
        // size(), while the row, which folds repeats together, exposes a target visited twice.
        EXPECT_EQ(seen, targets.size());
        EXPECT_EQ(row.size(), targets.size()) << "target listed twice";
    }
    for (const auto& [from, targets] : diff.edges().deleted_edges()) {
        auto& row = out.deleted_edges[key_of(from)];
        targets.for_each([&](const NodeId& to, NoValue) { row.insert(key_of(to)); });
        EXPECT_EQ(row.size(), targets.size());
    }
    // Taken from the diff's own counters rather than worked out from the rows above, so comparing
    // contents also tests the counters.
    out.num_nodes = diff.num_nodes();
    out.num_edges = diff.num_edges();
    return out;
}

// The rules written as plainly as possible: delete_node scans every source.
class ReferenceDiff {
public:
    // An update without a label leaves a stored one alone: "L1", then none, then "L2" reads L1,
    // L1, L2. After a deletion the entry is gone, so the same unlabelled update starts again from
    // nullopt.
    void add_node(Key k, std::optional<std::string> label) {
        auto [it, inserted] = c_.labels.try_emplace(k, label);
        if (!inserted && label) it->second = label;
        // Lifts the refusal of new edges at this node. Edge deletions recorded earlier stay as
        // they are.
        c_.deleted_nodes.erase(k);
    }
    void delete_node(Key k) {
        c_.labels.erase(k);
        // The node's own row has to go before the scan below. Otherwise a self-loop A to A would
        // be found there as an incoming edge and recorded as a deletion.
        c_.upserted_edges.erase(k);
        for (auto& [from, targets] : c_.upserted_edges) {
            // Only sources that held an upsert to this node gain a deletion. The row stays even
            // when this was its last target, so A to B followed by deleting B counts A in both
            // edge tables.
            if (targets.erase(k)) c_.deleted_edges[from].insert(k);
        }
        c_.deleted_nodes.insert(k);
    }
    bool add_edge(Key from, Key to, float w) {
        // Refusal comes before any change, so a refused edge neither cancels a recorded deletion
        // nor creates a row.
        if (c_.deleted_nodes.count(from) || c_.deleted_nodes.count(to)) return false;
        if (auto it = c_.deleted_edges.find(from); it != c_.deleted_edges.end()) {
            it->second.erase(to);
            // An empty row would still be counted by num_edges: deleting A to B and then adding it
            // must give 1, not 2.
            if (it->second.empty()) c_.deleted_edges.erase(it);
        }
        c_.upserted_edges[from][to] = std::bit_cast<std::uint32_t>(w);
        return true;
    }
    void delete_edge(Key from, Key to) {
        // Recorded whether or not the edge was ever upserted, and without looking at
        // deleted_nodes: unlike an upsert, a deletion is never refused.
        c_.deleted_edges[from].insert(to);
        if (auto it = c_.upserted_edges.find(from); it != c_.upserted_edges.end()) {
            it->second.erase(to);
            // Tests the row, not whether `to` was in it, so a row already emptied by a node
            // deletion disappears on the next delete_edge from that source, whatever its target.
            if (it->second.empty()) c_.upserted_edges.erase(it);
        }
    }
    void clear() { c_ = {}; }
    // The two counters inside c_ stay zero while operations run; they are worked out here from the
    // table sizes on a copy.
    Contents contents() const {
        Contents out = c_;
        out.num_nodes = c_.labels.size() + c_.deleted_nodes.size();
        out.num_edges = c_.upserted_edges.size() + c_.deleted_edges.size();
        return out;
    }

private:
    Contents c_;
};

// One step of a script: applied to the real diff and to the reference alike.
struct Op {
    // Node operations read only `a`, edge operations read `a` as source and `b` as target, and
    // kClear reads neither.
    enum Kind { kAddNode, kDeleteNode, kAddEdge, kDeleteEdge, kClear } kind;
    Key a = 0;
    Key b = 0;
    float weight = 0;
    std::optional<std::string> label = std::nullopt;
};

// Returns false only for a refused edge, the same convention as the overload for the reference, so
// callers can compare the two results directly.
bool apply(UuidGraphDiff& diff, const Op& op) {
    switch (op.kind) {
        case Op::kAddNode:
            diff.add_or_update_node(id_of(op.a), make_update({.label = op.label}));
            return true;
        case Op::kDeleteNode:
            diff.delete_node(id_of(op.a));
            return true;
        case Op::kAddEdge: {
            // add_edge yields a value when it refuses and nothing when it succeeds, the reverse of
            // the reference's bool; hence the negation below.
            const auto refused = diff.add_edge(id_of(op.a), id_of(op.b), op.weight);
            if (refused) {
                EXPECT_EQ(refused->message, "Either from or to nodes are marked to be deleted");
            }
            return !refused;
        }
        case Op::kDeleteEdge:
            diff.delete_edge(id_of(op.a), id_of(op.b));
            return true;
        case Op::kClear:
            diff.clear();
            return true;
    }
    return true;
}

bool apply(ReferenceDiff& diff, const Op& op) {
    switch (op.kind) {
        case Op::kAddNode:
            diff.add_node(op.a, op.label);
            return true;
        case Op::kDeleteNode:
            diff.delete_node(op.a);
            return true;
        case Op::kAddEdge:
            return diff.add_edge(op.a, op.b, op.weight);
        case Op::kDeleteEdge:
            diff.delete_edge(op.a, op.b);
            return true;
        case Op::kClear:
            diff.clear();
            return true;
    }
    return true;
}

Op add_node(Key k, std::optional<std::string> label = std::nullopt) {
    return {Op::kAddNode, k, 0, 0, std::move(label)};
}
Op delete_node(Key k) {
    return {Op::kDeleteNode, k};
}
Op add_edge(Key from, Key to, float w = 1.0f) {
    return {Op::kAddEdge, from, to, w};
}
Op delete_edge(Key from, Key to) {
    return {Op::kDeleteEdge, from, to};
}
Op clear() {
    return {Op::kClear};
}

constexpr Key A = 1, B = 2, C = 3, X = 4, Y = 5, Z = 6;

std::uint32_t bits(float w) {
    return std::bit_cast<std::uint32_t>(w);
}

struct Script {
    const char* name;
    std::vector<Op> ops;
    Contents expected;
};

// Fields left out of an expectation must be empty or zero, so each row also states what must not
// be there. Example for num_edges: when X goes after A, B and C pointed at it, three upsert rows
// remain (two of them empty) and three deletion rows appear, giving 6.
const std::vector<Script> kScripts = {
    {"label then partial update merges",
     {add_node(A, "L1"), add_node(A), add_node(A, "L2")},
     {.labels = {{A, "L2"}}, .num_nodes = 1}},
    {"update that sets nothing still counts",
     {add_node(A)},
     {.labels = {{A, std::nullopt}}, .num_nodes = 1}},
    {"delete after add leaves only the deletion",
     {add_node(A, "L1"), delete_node(A)},
     {.deleted_nodes = {A}, .num_nodes = 1}},
    {"re-adding a deleted node starts from the new update alone",
     {add_node(A, "L1"), delete_node(A), add_node(A)},
     {.labels = {{A, std::nullopt}}, .num_nodes = 1}},
    {"deleting twice or an unknown node records one deletion",
     {delete_node(A), delete_node(A), delete_node(B)},
     {.deleted_nodes = {A, B}, .num_nodes = 2}},
    {"last weight wins",
     {add_edge(A, B, 1.0f), add_edge(A, B, 2.0f)},
     {.upserted_edges = {{A, {{B, bits(2.0f)}}}}, .num_edges = 1}},
    {"num_edges counts sources",
     {add_edge(A, B), add_edge(A, C)},
     {.upserted_edges = {{A, {{B, bits(1.0f)}, {C, bits(1.0f)}}}}, .num_edges = 1}},
    {"edges are directed",
     {add_edge(A, B), add_edge(B, A)},
     {.upserted_edges = {{A, {{B, bits(1.0f)}}}, {B, {{A, bits(1.0f)}}}}, .num_edges = 2}},
    {"edges touching a deleted node are refused",
     {delete_node(B), add_edge(A, B), add_edge(B, A)},
     {.deleted_nodes = {B}, .num_nodes = 1}},
    {"re-adding the node lifts the refusal",
     {delete_node(B), add_node(B), add_edge(A, B), add_edge(B, A)},
     {.labels = {{B, std::nullopt}},
      .upserted_edges = {{A, {{B, bits(1.0f)}}}, {B, {{A, bits(1.0f)}}}},
      .num_nodes = 1,
      .num_edges = 2}},
    {"deleting a target turns the upsert into a deletion and leaves an empty map",
     {add_edge(A, B), delete_node(B)},
     {.deleted_nodes = {B},
      .upserted_edges = {{A, {}}},
      .deleted_edges = {{A, {B}}},
      .num_nodes = 1,
      .num_edges = 2}},
    {"deleting a source drops its upserts without recording deletions",
     {add_edge(A, B), delete_node(A)},
     {.deleted_nodes = {A}, .num_nodes = 1}},
    {"a self-loop is dropped with its node",
     {add_edge(A, A), delete_node(A)},
     {.deleted_nodes = {A}, .num_nodes = 1}},
    {"delete_edge withdraws the upsert",
     {add_edge(A, B), delete_edge(A, B)},
     {.deleted_edges = {{A, {B}}}, .num_edges = 1}},
    {"add_edge cancels only its own deletion",
     {delete_edge(A, B), delete_edge(A, C), add_edge(A, B)},
     {.upserted_edges = {{A, {{B, bits(1.0f)}}}}, .deleted_edges = {{A, {C}}}, .num_edges = 2}},
    {"add_edge removes a source whose last deletion it cancels",
     {delete_edge(A, B), add_edge(A, B)},
     {.upserted_edges = {{A, {{B, bits(1.0f)}}}}, .num_edges = 1}},
    {"delete_edge removes a map emptied by a node deletion",
     {add_edge(A, B), delete_node(B), delete_edge(A, C)},
     {.deleted_nodes = {B}, .deleted_edges = {{A, {B, C}}}, .num_nodes = 1, .num_edges = 1}},
    {"add_edge refills a map emptied by a node deletion",
     {add_edge(A, B), delete_node(B), add_edge(A, C)},
     {.deleted_nodes = {B},
      .upserted_edges = {{A, {{C, bits(1.0f)}}}},
      .deleted_edges = {{A, {B}}},
      .num_nodes = 1,
      .num_edges = 2}},
    {"node deletion keeps earlier edge deletions",
     {delete_edge(X, Y), delete_edge(Z, X), delete_node(X)},
     {.deleted_nodes = {X}, .deleted_edges = {{X, {Y}}, {Z, {X}}}, .num_nodes = 1, .num_edges = 2}},
    {"node deletion reaches every incoming source",
     {add_edge(A, X), add_edge(B, X), add_edge(C, X), add_edge(C, Y), delete_node(X)},
     {.deleted_nodes = {X},
      .upserted_edges = {{A, {}}, {B, {}}, {C, {{Y, bits(1.0f)}}}},
      .deleted_edges = {{A, {X}}, {B, {X}}, {C, {X}}},
      .num_nodes = 1,
      .num_edges = 6}},
    {"clear empties everything and the diff works as new",
     {add_node(A, "L"), delete_node(B), add_edge(A, C), delete_edge(C, A), clear(), add_edge(A, B)},
     {.upserted_edges = {{A, {{B, bits(1.0f)}}}}, .num_edges = 1}},
};

// Names the case in failure reports; the default printer would dump the raw bytes.
void PrintTo(const Script& script, std::ostream* out) {
    *out << script.name;
}

class ScriptTest : public testing::TestWithParam<Script> {};

TEST_P(ScriptTest, LeavesExpectedContents) {
    UuidGraphDiff diff;
    ReferenceDiff reference;
    for (const Op& op : GetParam().ops) {
        // Compares acceptance at each step, since the final contents alone would not show which
        // operation was refused.
        EXPECT_EQ(apply(diff, op), apply(reference, op));
    }
    // Both sides are held to the handwritten expectation, so a rule misread in the same way by the
    // diff and the model still fails here.
    EXPECT_EQ(contents_of(diff), GetParam().expected);
    EXPECT_EQ(reference.contents(), GetParam().expected) << "the reference model disagrees";
}

INSTANTIATE_TEST_SUITE_P(Rules, ScriptTest, testing::ValuesIn(kScripts),
                         [](const auto& info) { return row_name(info); });

// Each refused edge would leave a trace if it were applied. C to B would cancel the deletion
// recorded for it, and B to C would create a new upsert row for B. The first is refused for its
// source, the second for its target.
TEST(DiffTest, RefusedEdgeChangesNothing) {
    UuidGraphDiff diff;
    apply(diff, add_edge(A, B));
    apply(diff, delete_edge(C, B));
    apply(diff, delete_node(C));
    const Contents before = contents_of(diff);
    EXPECT_TRUE(diff.add_edge(id_of(C), id_of(B), 3.0f));
    EXPECT_TRUE(diff.add_edge(id_of(B), id_of(C), 3.0f));
    EXPECT_EQ(contents_of(diff), before);
}

// Random operations over a small pool of ids, so that deletes, refusals and cancellations meet
// often, and sources grow past the inline and list stages of their target tables.
std::vector<Op> random_ops(std::uint32_t seed, int count, int pool) {
    // A fixed seed repeats the same script in each run of one build. The distributions may map the
    // draws differently in another standard library, so a failing step number need not carry over.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> node(0, pool - 1);
    // The weights sum to 21.05, so a clear comes about once in 420 steps, some 48 times in 20000:
    // rare enough for tables to grow in between.
    std::discrete_distribution<int> kind({3, 2, 12, 4, 0.05});
    std::vector<Op> ops;
    for (int i = 0; i < count; ++i) {
        // The cast keeps ids distinct only while pool is at most 256.
        const Key a = static_cast<Key>(node(rng));
        const Key b = static_cast<Key>(node(rng));
        switch (kind(rng)) {
            case 0:
                // A label is given every time here, so updates that set nothing are covered by the
                // scripts alone.
                ops.push_back(add_node(a, std::to_string(i % 7)));
                break;
            case 1:
                ops.push_back(delete_node(a));
                break;
            case 2:
                // The step number as weight makes each upsert distinguishable, so a stale weight
                // shows up in the comparison.
                ops.push_back(add_edge(a, b, static_cast<float>(i)));
                break;
            case 3:
                ops.push_back(delete_edge(a, b));
                break;
            default:
                ops.push_back(clear());
        }
    }
    return ops;
}

TEST(DiffTest, MatchesReferenceModelStepByStep) {
    // With 3 ids there are only 9 possible edges, so operations collide constantly; with 60 a
    // source can collect up to 60 targets.
    for (const int pool : {3, 12, 60}) {
        UuidGraphDiff diff;
        ReferenceDiff reference;
        int step = 0;
        for (const Op& op : random_ops(1234 + pool, 20000, pool)) {
            // ASSERT stops at the first divergence, because later steps would only repeat its
            // consequences.
            ASSERT_EQ(apply(diff, op), apply(reference, op)) << "pool " << pool << " step " << step;
            ASSERT_EQ(contents_of(diff), reference.contents())
                << "pool " << pool << " step " << step;
            ++step;
        }
    }
}

// The order of every table depends only on the operations, never on the run or the address.
TEST(DiffTest, SameOperationsGiveSameIterationOrder) {
    // Records keys in the order the tables yield them. contents_of would not do here, since its
    // sorted containers hide the order.
    const auto walk = [](const UuidGraphDiff& diff) {
        std::vector<std::uint8_t> order;
        for (const auto& [node, update] : diff.new_or_updated_nodes())
            order.push_back(key_of(node));
        for (const NodeId& node : diff.deleted_nodes()) order.push_back(key_of(node));
        for (const auto& [from, targets] : diff.edges().new_or_updated_edges()) {
            order.push_back(key_of(from));
            targets.for_each([&](const NodeId& to, float) { order.push_back(key_of(to)); });
        }
        for (const auto& [from, targets] : diff.edges().deleted_edges()) {
            order.push_back(key_of(from));
            targets.for_each([&](const NodeId& to, NoValue) { order.push_back(key_of(to)); });
        }
        return order;
    };
    const std::vector<Op> ops = random_ops(99, 5000, 200);
    UuidGraphDiff first;
    std::vector<UuidGraphDiff> padding(3);  // moves the second diff's tables elsewhere in memory
    UuidGraphDiff second;
    for (const Op& op : ops) {
        apply(first, op);
        apply(second, op);
    }
    EXPECT_EQ(walk(first), walk(second));
}

// A batch object is made for every caller up front; it must cost nothing until it is used, and
// a cleared one must not give back the room it grew to.
TEST(DiffTest, NewDiffAllocatesNothingAndClearKeepsRoom) {
    if (!heap_is_measurable()) GTEST_SKIP() << "malloc is replaced here and keeps no figures";
    const std::size_t before = heap_in_use();
    // The optional holds the diff inside itself, so any rise in heap use would come from the
    // diff's own constructor.
    auto diff = std::make_optional<UuidGraphDiff>();
    EXPECT_EQ(heap_in_use(), before);

    for (const Op& op : random_ops(7, 3000, 250)) apply(*diff, op);
    diff->clear();
    const std::size_t after_clear = heap_in_use();
    // The upserts use keys 0 to 99 and the deletions 100 to 199, so no deletion removes an upsert
    // and both tables must hold 100 entries in the room they kept.
    for (Key k = 0; k < 100; ++k) diff->add_or_update_node(id_of(k), NodeUpdate{});
    for (Key k = 0; k < 100; ++k) diff->delete_node(id_of(static_cast<Key>(k + 100)));
    EXPECT_EQ(heap_in_use(), after_clear) << "the outer tables were shrunk by clear";
}

}  // namespace
}  // namespace vorel
