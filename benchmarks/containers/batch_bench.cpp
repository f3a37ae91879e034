// Does explicit prefetching speed up the diff's batched operations? Times, on identical data:
//   single    the single operation called per entry, through a function that the compiler may
//             not inline (what a call per entry from Python leaves: nothing overlaps)
//   batch     GraphDiff's batched operation as shipped (one tight loop)
//   prefetch  the same loop, with the group of the outer table that entry i + kAhead will probe
//             prefetched (its control bytes and first slots), the hash computed then
// The prefetching variant needs the table's arrays, which Boost keeps private; it reads them
// through the explicit-instantiation access rule, which is fine for a measurement and not for
// shipped code. Each variant fills a new diff (growth included) and, in a second row, a diff
// that was filled and cleared once (tables already at size, pages touched).
#include "diff.hpp"
#include "node_update.hpp"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using vorel::EdgeKey;
using vorel::EdgeUpsert;
using vorel::NodeGraphDiff;
using vorel::NodeId;
using vorel::NodeUpdate;
using vorel::NodeUpsert;

// ---- Reading Boost's private table arrays (measurement only) -------------------------------

// Each tag declares a plain (non-template) friend per instantiation, defined by the matching
// explicit instantiation of the Steal template below; GCC warns about exactly that pattern.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-template-friend"
template <class Map>
struct TableOf {
    friend auto table_member(TableOf);
};
template <class Map, auto member>
struct StealTable {
    friend auto table_member(TableOf<Map>) { return member; }
};

template <class Table>
struct ArraysOf {
    friend auto arrays_member(ArraysOf);
};
#pragma GCC diagnostic pop
template <class Table, auto member>
struct StealArrays {
    friend auto arrays_member(ArraysOf<Table>) { return member; }
};

using UpsertMap = vorel::EdgeDiff<NodeId, float>::UpsertMap;
using NodeMap = NodeGraphDiff::NodeMap;
using DeletionMap = vorel::EdgeDiff<NodeId, float>::DeletionMap;

template struct StealTable<UpsertMap, &UpsertMap::table_>;
template struct StealTable<NodeMap, &NodeMap::table_>;

template <class Map>
using TableType =
    std::remove_cvref_t<decltype(std::declval<const Map&>().*table_member(TableOf<Map>{}))>;

template struct StealArrays<TableType<UpsertMap>, &TableType<UpsertMap>::arrays>;
template struct StealArrays<TableType<NodeMap>, &TableType<NodeMap>::arrays>;

template <class Map>
inline void prefetch_group(const Map& map, std::size_t hash) {
    const auto& table = map.*table_member(TableOf<Map>{});
    const auto& arrays = table.*arrays_member(ArraysOf<TableType<Map>>{});
    if (arrays.elements == nullptr) return;
    // The hash is avalanching, so the table takes its top bits as the group's position.
    const std::size_t position = hash >> arrays.groups_size_index;
    __builtin_prefetch(arrays.groups + position);
    __builtin_prefetch(arrays.elements + position * 15);
}

constexpr std::size_t kAhead = 16;

std::size_t add_edges_prefetching(NodeGraphDiff& diff,
                                  const std::vector<EdgeUpsert<NodeId, float>>& edges) {
    const vorel::IdHash<NodeId> hash;
    const auto& upserts = diff.edges().new_or_updated_edges();
    std::size_t refused = 0;
    const std::size_t n = edges.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch_group(upserts, hash(edges[i + kAhead].from));
        if (diff.add_edge(edges[i].from, edges[i].to, edges[i].weight)) ++refused;
    }
    return refused;
}

void add_nodes_prefetching(NodeGraphDiff& diff,
                           std::vector<NodeUpsert<NodeId, NodeUpdate>>& nodes) {
    const vorel::IdHash<NodeId> hash;
    const auto& map = diff.new_or_updated_nodes();
    const std::size_t n = nodes.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch_group(map, hash(nodes[i + kAhead].id));
        diff.add_or_update_node(nodes[i].id, std::move(nodes[i].update));
    }
}

void delete_edges_prefetching(NodeGraphDiff& diff, const std::vector<EdgeKey<NodeId>>& edges) {
    const vorel::IdHash<NodeId> hash;
    const auto& upserts = diff.edges().new_or_updated_edges();
    const std::size_t n = edges.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch_group(upserts, hash(edges[i + kAhead].from));
        diff.delete_edge(edges[i].from, edges[i].to);
    }
}

// The per-entry calls of the "single" variant, kept out of line.
[[gnu::noinline]] bool add_edge_once(NodeGraphDiff& diff, const EdgeUpsert<NodeId, float>& e) {
    return diff.add_edge(e.from, e.to, e.weight).has_value();
}
[[gnu::noinline]] void add_node_once(NodeGraphDiff& diff, NodeUpsert<NodeId, NodeUpdate>& node) {
    diff.add_or_update_node(node.id, std::move(node.update));
}
[[gnu::noinline]] void delete_edge_once(NodeGraphDiff& diff, const EdgeKey<NodeId>& e) {
    diff.delete_edge(e.from, e.to);
}

// ---- Data ------------------------------------------------------------------------------------

NodeId random_id(std::mt19937_64& rng) {
    NodeId id;
    const std::uint64_t a = rng();
    const std::uint64_t b = rng();
    std::memcpy(id.bytes.data(), &a, 8);
    std::memcpy(id.bytes.data() + 8, &b, 8);
    return id;
}

// 1M edges over 100k nodes; the source of rank r drawn with weight 1/r, targets uniform.
std::vector<EdgeUpsert<NodeId, float>> power_law_edges(std::mt19937_64& rng) {
    constexpr std::uint32_t kNodes = 100'000;
    std::vector<NodeId> nodes;
    for (std::uint32_t i = 0; i < kNodes; ++i) nodes.push_back(random_id(rng));
    std::vector<double> cumulative(kNodes);
    double total = 0;
    for (std::uint32_t r = 0; r < kNodes; ++r) cumulative[r] = total += 1.0 / (r + 1);
    std::uniform_real_distribution<double> pick(0.0, total);
    std::vector<EdgeUpsert<NodeId, float>> edges;
    for (int i = 0; i < 1'000'000; ++i) {
        const auto from =
            std::lower_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin();
        edges.push_back({nodes[from], nodes[rng() % kNodes], static_cast<float>(i)});
    }
    return edges;
}

double cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// `prepare` (untimed) readies the diff and the input for `run`.
template <class Prepare, class Run>
double median_ns(std::size_t count, bool presized, Prepare prepare, Run run) {
    std::vector<double> times;
    for (int rep = 0; rep < 5; ++rep) {
        NodeGraphDiff diff;
        if (presized) {
            prepare(diff);
            run(diff);
            diff.clear();
        }
        prepare(diff);
        const double start = cpu_ns();
        run(diff);
        times.push_back((cpu_ns() - start) / static_cast<double>(count));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class Prepare, class Single, class Batch, class Prefetch>
void row(const char* name, std::size_t count, Prepare prepare, Single single, Batch batch,
         Prefetch prefetch) {
    for (const bool presized : {false, true}) {
        const double a = median_ns(count, presized, prepare, single);
        const double b = median_ns(count, presized, prepare, batch);
        const double c = median_ns(count, presized, prepare, prefetch);
        std::printf("| %s%s | %.1f | %.1f | %.1f | %.2fx | %.2fx |\n", name,
                    presized ? ", tables at size" : ", new diff", a, b, c, a / b, b / c);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string filter = argc > 1 ? argv[1] : "";
    // Freed memory stays with the process, so repetitions after the first do not fault in pages.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    std::mt19937_64 rng(20240611);
    const auto power_law = power_law_edges(rng);
    std::vector<EdgeUpsert<NodeId, float>> one_each;
    for (int i = 0; i < 1'000'000; ++i) one_each.push_back({random_id(rng), random_id(rng), 1.0f});
    std::vector<NodeId> node_ids;
    for (int i = 0; i < 1'000'000; ++i) node_ids.push_back(random_id(rng));
    const auto make_nodes = [&] {
        std::vector<NodeUpsert<NodeId, NodeUpdate>> nodes(node_ids.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].id = node_ids[i];
            nodes[i].update.set_size(static_cast<float>(i & 1023));
        }
        return nodes;
    };
    // Deleting every edge of a diff of 100k edges over 10k sources, in another order.
    std::vector<NodeId> few;
    for (int i = 0; i < 10'000; ++i) few.push_back(random_id(rng));
    std::vector<EdgeUpsert<NodeId, float>> ten_each;
    for (const NodeId& from : few) {
        for (int k = 0; k < 10; ++k) ten_each.push_back({from, few[rng() % few.size()], 1.0f});
    }
    std::vector<EdgeKey<NodeId>> deletions;
    for (const auto& e : ten_each) deletions.push_back({e.from, e.to});
    std::shuffle(deletions.begin(), deletions.end(), rng);

    std::printf("CPU ns per entry, median of 5; kAhead = %zu\n\n", kAhead);
    std::printf(
        "| workload | single (out of line) | batch | batch + prefetch | single/batch | "
        "batch/prefetch |\n|---|---:|---:|---:|---:|---:|\n");
    const auto edge_rows = [&](const char* name, const auto& edges) {
        if (std::string(name).find(filter) == std::string::npos) return;
        row(
            name, edges.size(), [](NodeGraphDiff&) {},
            [&](NodeGraphDiff& d) {
                for (const auto& e : edges) (void)add_edge_once(d, e);
            },
            [&](NodeGraphDiff& d) { (void)d.add_edges(edges); },
            [&](NodeGraphDiff& d) { (void)add_edges_prefetching(d, edges); });
    };
    edge_rows("add_edges 1M power-law", power_law);
    edge_rows("add_edges 1M sources x 1", one_each);
    if (std::string("add_nodes 1M").find(filter) != std::string::npos) {
        // The updates are moved out, so every run gets its own copy, made before the clock.
        std::vector<NodeUpsert<NodeId, NodeUpdate>> nodes;
        row(
            "add_nodes 1M", node_ids.size(), [&](NodeGraphDiff&) { nodes = make_nodes(); },
            [&](NodeGraphDiff& d) {
                for (auto& n : nodes) add_node_once(d, n);
            },
            [&](NodeGraphDiff& d) { d.add_or_update_nodes(nodes); },
            [&](NodeGraphDiff& d) { add_nodes_prefetching(d, nodes); });
    }
    if (std::string("delete_edges 100k").find(filter) != std::string::npos) {
        row(
            "delete_edges 100k / 10k sources", deletions.size(),
            [&](NodeGraphDiff& d) { (void)d.add_edges(ten_each); },
            [&](NodeGraphDiff& d) {
                for (const auto& e : deletions) delete_edge_once(d, e);
            },
            [&](NodeGraphDiff& d) { d.delete_edges(deletions); },
            [&](NodeGraphDiff& d) { delete_edges_prefetching(d, deletions); });
    }
    return 0;
}
