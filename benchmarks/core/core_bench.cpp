// The diff core on its own, without Python: what one operation costs when it comes one call at a
// time (through a function that the compiler may not inline, as a call per entry from Python
// leaves it: nothing overlaps) against the batched operation (one tight loop, where the processor
// overlaps the table misses of successive entries), on a new diff and on tables already at size.
// Then the operations that have no batched counterpart worth comparing: delete_node on a large
// diff, a full walk of the tables as the encoder does it, and the encoder's two passes over the
// to_bytes batch of the Python benchmarks.
//
//   core_bench [filter]      runs the rows whose name contains `filter`
//
// CPU time of the thread, median of 5 runs, ns per entry.
#include "bytes.hpp"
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
#include <span>
#include <string>
#include <vector>

namespace {

using vorel::EdgeKey;
using vorel::EdgeUpsert;
using vorel::NodeId;
using vorel::NodeUpdate;
using vorel::NodeUpsert;
using vorel::UuidGraphDiff;

constexpr int kRuns = 5;

// ---- Data ------------------------------------------------------------------------------------

NodeId random_id(std::mt19937_64& rng) {
    NodeId id;
    const std::uint64_t a = rng();
    const std::uint64_t b = rng();
    std::memcpy(id.bytes.data(), &a, 8);
    std::memcpy(id.bytes.data() + 8, &b, 8);
    return id;
}

std::vector<NodeId> random_ids(std::mt19937_64& rng, std::size_t count) {
    std::vector<NodeId> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(random_id(rng));
    return ids;
}

// 1M edges over 100k nodes; the source of rank r drawn with weight 1/r, targets uniform.
std::vector<EdgeUpsert<NodeId, float>> power_law_edges(std::mt19937_64& rng) {
    const auto nodes = random_ids(rng, 100'000);
    std::vector<double> cumulative(nodes.size());
    double total = 0;
    for (std::size_t r = 0; r < nodes.size(); ++r) cumulative[r] = total += 1.0 / double(r + 1);
    std::uniform_real_distribution<double> pick(0.0, total);
    std::vector<EdgeUpsert<NodeId, float>> edges;
    for (int i = 0; i < 1'000'000; ++i) {
        const auto from =
            std::lower_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin();
        edges.push_back({nodes[from], nodes[rng() % nodes.size()], static_cast<float>(i)});
    }
    return edges;
}

// ---- Per-call forms, kept out of line ----------------------------------------------------------

[[gnu::noinline]] bool add_edge_once(UuidGraphDiff& diff, const EdgeUpsert<NodeId, float>& e) {
    return diff.add_edge(e.from, e.to, e.weight).has_value();
}
[[gnu::noinline]] void add_node_once(UuidGraphDiff& diff, NodeUpsert<NodeId, NodeUpdate>& node) {
    diff.add_or_update_node(node.id, std::move(node.update));
}
[[gnu::noinline]] void delete_edge_once(UuidGraphDiff& diff, const EdgeKey<NodeId>& e) {
    diff.delete_edge(e.from, e.to);
}
[[gnu::noinline]] void delete_node_once(UuidGraphDiff& diff, const NodeId& id) {
    diff.delete_node(id);
}

// ---- Measuring ---------------------------------------------------------------------------------

double cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// `prepare` (untimed) readies the diff and the input for `run`. With `presized`, the diff is
// filled and cleared once first, so its tables are at size and their pages touched.
template <class Prepare, class Run>
double median_ns(std::size_t count, bool presized, Prepare prepare, Run run) {
    std::vector<double> times;
    for (int rep = 0; rep < kRuns; ++rep) {
        UuidGraphDiff diff;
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
    return median(times);
}

bool wanted(const std::string& filter, const std::string& name) {
    return name.find(filter) != std::string::npos;
}

template <class Prepare, class Single, class Batch>
void batch_row(const std::string& filter, const std::string& name, std::size_t count,
               Prepare prepare, Single single, Batch batch) {
    if (!wanted(filter, name)) return;
    for (const bool presized : {false, true}) {
        const double a = median_ns(count, presized, prepare, single);
        const double b = median_ns(count, presized, prepare, batch);
        std::printf("| %s%s | %.1f | %.1f | %.2fx |\n", name.c_str(),
                    presized ? ", tables at size" : ", new diff", a, b, a / b);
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
    const auto node_ids = random_ids(rng, 1'000'000);
    const auto make_nodes = [&] {
        std::vector<NodeUpsert<NodeId, NodeUpdate>> nodes(node_ids.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].id = node_ids[i];
            nodes[i].update.set_size(static_cast<float>(i & 1023));
        }
        return nodes;
    };
    // Deleting every edge of a diff of 100k edges over 10k sources, in another order.
    const auto few = random_ids(rng, 10'000);
    std::vector<EdgeUpsert<NodeId, float>> ten_each;
    for (const NodeId& from : few) {
        for (int k = 0; k < 10; ++k) ten_each.push_back({from, few[rng() % few.size()], 1.0f});
    }
    std::vector<EdgeKey<NodeId>> deletions;
    for (const auto& e : ten_each) deletions.push_back({e.from, e.to});
    std::shuffle(deletions.begin(), deletions.end(), rng);

    std::printf("CPU ns per entry, median of %d runs\n\n", kRuns);
    std::printf("| workload | per call (out of line) | batched | per call / batched |\n");
    std::printf("|---|---:|---:|---:|\n");
    const auto edge_row = [&](const std::string& name, const auto& edges) {
        batch_row(
            filter, name, edges.size(), [](UuidGraphDiff&) {},
            [&](UuidGraphDiff& d) {
                for (const auto& e : edges) (void)add_edge_once(d, e);
            },
            [&](UuidGraphDiff& d) { (void)d.add_edges(edges); });
    };
    edge_row("add_edge 1M power-law", power_law);
    edge_row("add_edge 1M sources x 1", one_each);
    // The updates are moved out, so every run gets its own copy, made before the clock.
    std::vector<NodeUpsert<NodeId, NodeUpdate>> nodes;
    batch_row(
        filter, "add_node 1M new", node_ids.size(), [&](UuidGraphDiff&) { nodes = make_nodes(); },
        [&](UuidGraphDiff& d) {
            for (auto& n : nodes) add_node_once(d, n);
        },
        [&](UuidGraphDiff& d) { d.add_or_update_nodes(nodes); });
    batch_row(
        filter, "delete_edge 100k / 10k sources", deletions.size(),
        [&](UuidGraphDiff& d) { (void)d.add_edges(ten_each); },
        [&](UuidGraphDiff& d) {
            for (const auto& e : deletions) delete_edge_once(d, e);
        },
        [&](UuidGraphDiff& d) { d.delete_edges(deletions); });

    std::printf("\n| workload | ns per entry |\n|---|---:|\n");
    // What the pending log does under a Python loop: 64 entries applied at a time, and in
    // between the interpreter's own traffic, here a stream of 256 bytes per entry read and
    // written through a buffer eight times the size of the last-level cache. That stream pushes
    // the diff's lines out of the cache, as the interpreter's objects do; each row gives the time
    // with the stream less the stream's time alone.
    std::vector<std::uint64_t> traffic;
    std::size_t cursor = 0;
    const auto stream = [&](std::size_t bytes) {
        for (std::size_t i = 0; i < bytes / 8; ++i) {
            traffic[cursor] += 1;
            cursor = cursor + 1 == traffic.size() ? 0 : cursor + 1;
        }
    };
    const auto logged_row = [&](const std::string& name, const auto& entries, auto prepare,
                                auto apply) {
        if (!wanted(filter, name)) return;
        traffic.resize(256u << 17);
        constexpr std::size_t kLog = 64;
        const auto run = [&](bool with_diff) {
            std::vector<double> times;
            for (int rep = 0; rep < kRuns; ++rep) {
                UuidGraphDiff diff;
                prepare(diff);
                const double start = cpu_ns();
                for (std::size_t at = 0; at < entries.size(); at += kLog) {
                    const auto chunk =
                        std::span(entries).subspan(at, std::min(kLog, entries.size() - at));
                    if (with_diff) apply(diff, chunk);
                    stream(chunk.size() * 256);
                }
                times.push_back((cpu_ns() - start) / static_cast<double>(entries.size()));
            }
            return median(times);
        };
        const double alone = run(false);
        std::printf("| %s | %.1f |\n", name.c_str(), run(true) - alone);
        std::fflush(stdout);
    };
    logged_row(
        "add_edge 1M power-law, logged 64 at a time between other traffic", power_law,
        [](UuidGraphDiff&) {},
        [](UuidGraphDiff& d, std::span<const EdgeUpsert<NodeId, float>> chunk) {
            (void)d.add_edges(chunk);
        });
    logged_row(
        "delete_edge 100k / 10k sources, logged 64 at a time between other traffic", deletions,
        [&](UuidGraphDiff& d) { (void)d.add_edges(ten_each); },
        [](UuidGraphDiff& d, std::span<const EdgeKey<NodeId>> chunk) { d.delete_edges(chunk); });
    if (wanted(filter, "delete_node")) {
        // 10k deletions from a diff of 1M sources with one edge each; the reverse index of edge
        // targets, which the first deletion builds, is built before the clock.
        std::vector<double> times;
        for (int rep = 0; rep < kRuns; ++rep) {
            UuidGraphDiff diff;
            (void)diff.add_edges(one_each);
            diff.delete_node(NodeId{});
            const double start = cpu_ns();
            for (std::size_t i = 0; i < 10'000; ++i) {
                const auto& edge = one_each[(i * 7919 + std::size_t(rep)) % one_each.size()];
                delete_node_once(diff, i % 2 ? edge.from : edge.to);
            }
            times.push_back((cpu_ns() - start) / 10'000);
        }
        std::printf("| delete_node, 10k of a diff of 1M sources x 1 | %.1f |\n", median(times));
    }
    if (wanted(filter, "walk")) {
        // Every entry of the power-law diff, as the encoder reads them.
        UuidGraphDiff diff;
        (void)diff.add_edges(power_law);
        std::vector<double> times;
        std::uint64_t sum = 0;
        std::size_t entries = 0;
        for (int rep = 0; rep < kRuns; ++rep) {
            entries = 0;
            const double start = cpu_ns();
            for (const auto& [from, targets] : diff.edges().new_or_updated_edges()) {
                sum += from.bytes[0];
                targets.for_each([&](const NodeId& to, const float& weight) {
                    sum += to.bytes[0] + static_cast<std::uint64_t>(weight);
                    ++entries;
                });
            }
            times.push_back((cpu_ns() - start) / static_cast<double>(entries));
        }
        std::printf("| full walk of the 1M power-law edges | %.2f |\n", median(times));
        if (sum == 1) std::printf("\n");  // keeps the walk from being optimized away
    }
    if (wanted(filter, "encode")) {
        // 100k nodes with every attribute (a short label, a long url, as the Python benchmark's
        // batch) and the power-law edges, apart and together; the output's pages are touched
        // before the clock, so these are the encoder's own costs without the page faults of a new
        // buffer.
        UuidGraphDiff nodes;
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<float> size(0.5f, 40.0f);
        for (int i = 0; i < 100'000; ++i) {
            NodeUpdate update;
            update.set_label("Node " + std::to_string(i));
            update.set_size(size(rng));
            update.set_url("https://graph.example/nodes/" + std::to_string(i));
            update.set_red(static_cast<std::uint8_t>(rng()));
            update.set_green(static_cast<std::uint8_t>(rng()));
            update.set_blue(static_cast<std::uint8_t>(rng()));
            update.set_show_label(i % 3 != 0);
            nodes.add_or_update_node(random_id(rng), std::move(update));
        }
        UuidGraphDiff edges;
        (void)edges.add_edges(power_law);
        std::printf("\n| encode | MB | measure, ms | write, ms |\n|---|---:|---:|---:|\n");
        const auto encode_row = [](const char* name, const UuidGraphDiff& diff) {
            std::vector<double> measure_times;
            std::vector<double> write_times;
            std::vector<std::byte> out;
            for (int rep = 0; rep < kRuns; ++rep) {
                double start = cpu_ns();
                const auto encoded = std::get<vorel::DiffBytes>(vorel::graph_diff_to_bytes(diff));
                measure_times.push_back((cpu_ns() - start) / 1e6);
                out.resize(encoded.size(), std::byte{1});
                start = cpu_ns();
                encoded.write_to(out.data());
                write_times.push_back((cpu_ns() - start) / 1e6);
            }
            std::printf("| %s | %.1f | %.2f | %.2f |\n", name,
                        static_cast<double>(out.size()) / 1e6, median(measure_times),
                        median(write_times));
        };
        encode_row("100k full node updates", nodes);
        encode_row("1M power-law edges", edges);
        (void)nodes.add_edges(power_law);
        encode_row("both", nodes);
    }
    return 0;
}
