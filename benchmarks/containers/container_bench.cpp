// Measures three layouts of the pending-change diff on identical operation sequences:
//   std   nested std::unordered_map / std::unordered_set; deleting a node scans every source;
//   flat  the same nesting with Boost's open-addressing tables;
//   ours  vorel::GraphDiff (first target inline, short arrays, reverse index of incoming edges).
// All three hash ids with the same fold, so the differences come from layout and algorithms.
//
// Every (workload, design) cell runs in a forked child: heap and RSS figures then start from the
// same state, and a cell that crashes is reported as such instead of ending the run. Inside a
// child the process is reused across repetitions (warm).
#include "diff.hpp"
#include "node_update.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using vorel::NodeId;
using vorel::NodeUpdate;
using Hash = vorel::IdHash<NodeId>;

constexpr int kReps = 5;

// ---------------------------------------------------------------------------------------------
// Ids

NodeId random_id(std::mt19937_64& rng) {
    NodeId id;
    const std::uint64_t a = rng();
    const std::uint64_t b = rng();
    std::memcpy(id.bytes.data(), &a, 8);
    std::memcpy(id.bytes.data() + 8, &b, 8);
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // variant
    return id;
}

// First 8 bytes zero, last 8 a little-endian counter.
NodeId sequential_id(std::uint64_t n) {
    NodeId id;
    std::memcpy(id.bytes.data() + 8, &n, 8);
    return id;
}

// A 48-bit big-endian millisecond stamp that advances every 1000 ids, then random bits.
NodeId time_ordered_id(std::uint64_t n, std::mt19937_64& rng) {
    NodeId id = random_id(rng);
    const std::uint64_t stamp = 0x018f'0000'0000u + n / 1000;
    for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(stamp >> (40 - 8 * i));
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x70);  // version 7
    return id;
}

std::uint64_t low_half(const NodeId& id) {
    std::uint64_t v;
    std::memcpy(&v, id.bytes.data(), 8);
    return v;
}
std::uint64_t high_half(const NodeId& id) {
    std::uint64_t v;
    std::memcpy(&v, id.bytes.data() + 8, 8);
    return v;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 29;
    x *= 0x94d049bb133111ebu;
    return x ^ (x >> 32);
}

std::uint32_t float_bits(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// ---------------------------------------------------------------------------------------------
// An order-independent fingerprint of a diff's contents, filled by each design's walk. Equal
// fingerprints on the same operations mean the designs hold the same contents.

struct Digest {
    std::uint64_t sum = 0;
    std::uint64_t entries = 0;  // node entries plus edge pairs

    void source(std::uint64_t tag, const NodeId& from) {
        sum += mix(tag ^ low_half(from) * 0x9e3779b97f4a7c15u ^ high_half(from));
    }
    void pair(std::uint64_t tag, const NodeId& from, const NodeId& to, std::uint32_t weight) {
        sum += mix(tag + low_half(from) * 0x9e3779b97f4a7c15u +
                   high_half(from) * 0xc2b2ae3d27d4eb4fu + low_half(to) * 0x165667b19e3779f9u +
                   high_half(to) * 0xd6e8feb86659fd93u + (std::uint64_t{weight} << 17));
        ++entries;
    }
    void node(const NodeId& id, const NodeUpdate* update) {
        std::uint64_t h = update ? 1 : 2;
        if (update) {
            const auto text = [&](std::optional<std::string_view> t) {
                if (!t) return h = mix(h + 3);
                for (char c : *t) h = h * 131 + static_cast<unsigned char>(c);
                return h = mix(h + t->size());
            };
            text(update->label());
            text(update->url());
            h = mix(h + (update->size() ? float_bits(*update->size()) + 7u : 0u));
            h = mix(h + (update->red() ? *update->red() + 1u : 0u) * 1 +
                    (update->green() ? *update->green() + 1u : 0u) * 512 +
                    (update->blue() ? *update->blue() + 1u : 0u) * 262144 +
                    (update->show_label() ? (*update->show_label() ? 2u : 1u) : 0u) * 134217728);
        }
        sum += mix(h ^ low_half(id) * 0x9e3779b97f4a7c15u ^ high_half(id));
        ++entries;
    }
};

// ---------------------------------------------------------------------------------------------
// Designs (a) and (b): one inner table per source, the straightforward algorithms.

template <template <class...> class Map, template <class...> class Set>
class NestedDiff {
public:
    void add_or_update_node(const NodeId& id, NodeUpdate update) {
        const auto [entry, inserted] = nodes_.try_emplace(id, std::move(update));
        if (!inserted) entry->second.add_assign(std::move(update));
        deleted_nodes_.erase(id);
    }

    void delete_node(const NodeId& id) {
        nodes_.erase(id);
        upserts_.erase(id);
        for (auto& [from, targets] : upserts_) {
            if (targets.erase(id) != 0) deletions_[from].insert(id);
        }
        deleted_nodes_.insert(id);
    }

    bool add_edge(const NodeId& from, const NodeId& to, float weight) {
        if (deleted_nodes_.contains(from) || deleted_nodes_.contains(to)) return false;
        if (const auto source = deletions_.find(from); source != deletions_.end()) {
            source->second.erase(to);
            if (source->second.empty()) deletions_.erase(source);
        }
        upserts_[from].insert_or_assign(to, weight);
        return true;
    }

    void delete_edge(const NodeId& from, const NodeId& to) {
        deletions_[from].insert(to);
        if (const auto source = upserts_.find(from); source != upserts_.end()) {
            source->second.erase(to);
            if (source->second.empty()) upserts_.erase(source);
        }
    }

    std::size_t num_nodes() const { return nodes_.size() + deleted_nodes_.size(); }
    std::size_t num_edges() const { return upserts_.size() + deletions_.size(); }

    void walk(Digest& d) const {
        for (const auto& [id, update] : nodes_) d.node(id, &update);
        for (const auto& id : deleted_nodes_) d.node(id, nullptr);
        for (const auto& [from, targets] : upserts_) {
            d.source(1, from);
            for (const auto& [to, weight] : targets) d.pair(3, from, to, float_bits(weight));
        }
        for (const auto& [from, targets] : deletions_) {
            d.source(2, from);
            for (const auto& to : targets) d.pair(4, from, to, 0);
        }
    }

private:
    Map<NodeId, NodeUpdate, Hash> nodes_;
    Set<NodeId, Hash> deleted_nodes_;
    Map<NodeId, Map<NodeId, float, Hash>, Hash> upserts_;
    Map<NodeId, Set<NodeId, Hash>, Hash> deletions_;
};

using StdDiff = NestedDiff<std::unordered_map, std::unordered_set>;
using FlatDiff = NestedDiff<boost::unordered_flat_map, boost::unordered_flat_set>;

// Design (c): the module's container, seen through the same interface.
class OurDiff {
public:
    void add_or_update_node(const NodeId& id, NodeUpdate update) {
        diff_.add_or_update_node(id, std::move(update));
    }
    void delete_node(const NodeId& id) { diff_.delete_node(id); }
    bool add_edge(const NodeId& from, const NodeId& to, float weight) {
        return !diff_.add_edge(from, to, weight).has_value();
    }
    void delete_edge(const NodeId& from, const NodeId& to) { diff_.delete_edge(from, to); }
    std::size_t num_nodes() const { return diff_.num_nodes(); }
    std::size_t num_edges() const { return diff_.num_edges(); }

    void walk(Digest& d) const {
        for (const auto& [id, update] : diff_.new_or_updated_nodes()) d.node(id, &update);
        for (const auto& id : diff_.deleted_nodes()) d.node(id, nullptr);
        for (const auto& [from, targets] : diff_.edges().new_or_updated_edges()) {
            d.source(1, from);
            targets.for_each([&](const NodeId& to, const float& weight) {
                d.pair(3, from, to, float_bits(weight));
            });
        }
        for (const auto& [from, targets] : diff_.edges().deleted_edges()) {
            d.source(2, from);
            targets.for_each([&](const NodeId& to, const auto&) { d.pair(4, from, to, 0); });
        }
    }

private:
    vorel::NodeGraphDiff diff_;
};

// ---------------------------------------------------------------------------------------------
// Operation sequences, all made before anything is timed.

struct Edge {
    std::uint32_t from;
    std::uint32_t to;
};

struct MergeOp {
    std::uint32_t node;
    std::uint8_t fields;  // bit 0 label, 1 size, 2 url, 3 colour, 4 show_label
    std::uint8_t shade;
    float size;
    std::uint32_t text;  // index into the label and url pools
};

struct DeleteGraph {
    std::vector<NodeId> ids;
    std::vector<Edge> edges;
    std::vector<std::uint32_t> victims;  // nodes with 1-3 incoming and 1-3 outgoing edges
};

constexpr std::size_t kLabelLength = 8;

struct Data {
    std::vector<NodeId> pl_nodes;  // power-law graph: 100k nodes, 1M distinct edges
    std::vector<Edge> pl_edges;
    std::size_t pl_sources = 0;
    std::size_t pl_max_degree = 0;
    std::vector<NodeId> one_from;  // 1M sources, one random target each
    std::vector<NodeId> one_to;
    std::vector<NodeId> new_ids;  // 1M random ids for node upserts
    std::string labels;           // kLabelLength chars per entry
    std::vector<std::string> urls;
    std::vector<NodeId> merge_ids;  // 20k ids, 200k partial updates
    std::vector<MergeOp> merge_ops;
    std::vector<NodeId> de_ids;  // 10k sources, 100k edges among them
    std::vector<Edge> de_edges;
    std::vector<std::uint32_t> de_order;  // the order in which the edges are deleted
    std::array<DeleteGraph, 3> dn;        // 10k, 100k, 1M sources
    std::vector<NodeId> seq_ids;
    std::vector<NodeId> time_ids;

    std::string_view label(std::size_t i) const {
        return std::string_view(labels).substr((i % (labels.size() / kLabelLength)) * kLabelLength,
                                               kLabelLength);
    }
};

constexpr std::array<std::size_t, 3> kDeleteGraphSizes{10'000, 100'000, 1'000'000};

void make_power_law(Data& d, std::mt19937_64& rng) {
    constexpr std::uint32_t kNodes = 100'000;
    constexpr std::size_t kEdges = 1'000'000;
    for (std::uint32_t i = 0; i < kNodes; ++i) d.pl_nodes.push_back(random_id(rng));
    // Source rank r is drawn with weight 1/r: a few nodes have tens of thousands of targets,
    // most have a handful or none. Targets are uniform; repeated pairs are drawn again.
    std::vector<double> cumulative(kNodes);
    double total = 0;
    for (std::uint32_t r = 0; r < kNodes; ++r) cumulative[r] = total += 1.0 / (r + 1);
    std::uniform_real_distribution<double> pick(0.0, total);
    std::uniform_int_distribution<std::uint32_t> target(0, kNodes - 1);
    boost::unordered_flat_set<std::uint64_t> seen;
    seen.reserve(kEdges);
    std::vector<std::uint32_t> degree(kNodes);
    while (d.pl_edges.size() < kEdges) {
        const auto from = static_cast<std::uint32_t>(
            std::lower_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin());
        const std::uint32_t to = target(rng);
        if (!seen.insert(std::uint64_t{from} << 32 | to).second) continue;
        d.pl_edges.push_back({from, to});
        ++degree[from];
    }
    std::shuffle(d.pl_edges.begin(), d.pl_edges.end(), rng);
    d.pl_sources = static_cast<std::size_t>(
        std::count_if(degree.begin(), degree.end(), [](auto n) { return n > 0; }));
    d.pl_max_degree = *std::max_element(degree.begin(), degree.end());
}

// `nodes` sources, each with 1-3 distinct targets drawn uniformly among the same nodes.
DeleteGraph make_delete_graph(std::size_t nodes, std::mt19937_64& rng) {
    DeleteGraph g;
    for (std::size_t i = 0; i < nodes; ++i) g.ids.push_back(random_id(rng));
    std::uniform_int_distribution<std::uint32_t> target(0, static_cast<std::uint32_t>(nodes - 1));
    std::uniform_int_distribution<int> out_degree(1, 3);
    std::vector<std::uint8_t> in_degree(nodes);
    for (std::uint32_t from = 0; from < nodes; ++from) {
        std::array<std::uint32_t, 3> chosen{};
        const int n = out_degree(rng);
        for (int k = 0; k < n; ++k) {
            std::uint32_t to;
            do to = target(rng);
            while (to == from ||
                   std::find(chosen.begin(), chosen.begin() + k, to) != chosen.begin() + k);
            chosen[k] = to;
            g.edges.push_back({from, to});
            if (in_degree[to] < 255) ++in_degree[to];
        }
    }
    std::shuffle(g.edges.begin(), g.edges.end(), rng);
    for (std::uint32_t i = 0; i < nodes; ++i) {
        if (in_degree[i] >= 1 && in_degree[i] <= 3) g.victims.push_back(i);
    }
    std::shuffle(g.victims.begin(), g.victims.end(), rng);
    g.victims.resize(std::min<std::size_t>(g.victims.size(), kReps * 1000));
    return g;
}

Data make_data() {
    Data d;
    std::mt19937_64 rng(20240611);
    make_power_law(d, rng);

    for (int i = 0; i < 1'000'000; ++i) {
        d.one_from.push_back(random_id(rng));
        d.one_to.push_back(random_id(rng));
    }

    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    for (int i = 0; i < 1'000'000; ++i) {
        d.new_ids.push_back(random_id(rng));
        for (std::size_t k = 0; k < kLabelLength; ++k) d.labels.push_back(alphabet[letter(rng)]);
    }
    for (int i = 0; i < 1000; ++i)
        d.urls.push_back("https://example.org/n/" + std::to_string(i * 7919));

    for (int i = 0; i < 20'000; ++i) d.merge_ids.push_back(random_id(rng));
    std::uniform_int_distribution<std::uint32_t> merge_node(0, 19'999);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < 200'000; ++i) {
        MergeOp op{merge_node(rng), 0, static_cast<std::uint8_t>(rng()), static_cast<float>(i % 97),
                   static_cast<std::uint32_t>(rng() % 1'000'000)};
        if (percent(rng) < 30) op.fields |= 1;
        if (percent(rng) < 50) op.fields |= 2;
        if (percent(rng) < 10) op.fields |= 4;
        if (percent(rng) < 30) op.fields |= 8;
        if (percent(rng) < 20) op.fields |= 16;
        d.merge_ops.push_back(op);
    }

    for (int i = 0; i < 10'000; ++i) d.de_ids.push_back(random_id(rng));
    boost::unordered_flat_set<std::uint64_t> seen;
    std::uniform_int_distribution<std::uint32_t> de_node(0, 9'999);
    for (std::uint32_t from = 0; from < 10'000; ++from) {
        for (int k = 0; k < 10;) {
            const std::uint32_t to = de_node(rng);
            if (!seen.insert(std::uint64_t{from} << 32 | to).second) continue;
            d.de_edges.push_back({from, to});
            ++k;
        }
    }
    std::shuffle(d.de_edges.begin(), d.de_edges.end(), rng);
    for (std::uint32_t i = 0; i < d.de_edges.size(); ++i) d.de_order.push_back(i);
    std::shuffle(d.de_order.begin(), d.de_order.end(), rng);

    for (std::size_t i = 0; i < kDeleteGraphSizes.size(); ++i) {
        d.dn[i] = make_delete_graph(kDeleteGraphSizes[i], rng);
    }

    for (std::uint64_t i = 0; i < 1'000'000; ++i) {
        d.seq_ids.push_back(sequential_id(i));
        d.time_ids.push_back(time_ordered_id(i, rng));
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// Measuring

// CPU time of the calling thread: on a shared machine, time spent waiting for a core is not the
// container's. Cache and memory-bus contention from other processes still shows.
struct Clock {
    using time_point = std::uint64_t;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
               static_cast<std::uint64_t>(ts.tv_nsec);
    }
};
using WallClock = std::chrono::steady_clock;

double elapsed_ns(Clock::time_point start, Clock::time_point end) {
    return static_cast<double>(end - start);
}
double elapsed_s(WallClock::time_point start) {
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

// Bytes that malloc has handed out (in-use chunks, headers included), mapped blocks included.
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What a child sends back through its pipe; plain data only.
struct Result {
    double ns = NAN;  // median over repetitions, per operation
    double ns_min = NAN;
    double ns_max = NAN;
    double walk_ns = NAN;  // median, per entry walked
    double heap_per_entry = NAN;
    double rss_per_entry = NAN;
    std::uint64_t digest = 0;
    std::uint64_t entries = 0;
    std::uint64_t num_nodes = 0;
    std::uint64_t num_edges = 0;
    int signal = 0;  // set by the parent when the child died
    bool ok = false;
    bool skipped = false;  // left out by the design filter
};

struct Timings {
    std::vector<double> ns;
    std::vector<double> walk_ns;
    void finish(Result& r) const {
        r.ns = median(ns);
        r.ns_min = *std::min_element(ns.begin(), ns.end());
        r.ns_max = *std::max_element(ns.begin(), ns.end());
        r.walk_ns = median(walk_ns);
    }
};

template <class D>
void fingerprint(const D& diff, Result& r) {
    Digest d;
    diff.walk(d);
    r.digest = d.sum;
    r.entries = d.entries;
    r.num_nodes = diff.num_nodes();
    r.num_edges = diff.num_edges();
}

// From here on the heap keeps every block and never gives memory back, so that repetitions run
// on pages the process already has (warm) instead of faulting in fresh mappings each time.
void keep_heap_warm() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

// Memory is measured on a first fill in the fresh child with the allocator as any process has it
// (large tables in their own mappings, returned on free), as growth from the empty container to
// the filled one, per entry. Then `kReps` warm fills are timed, and, if asked, a full walk of each.
template <class D, class Fill>
Result fill_workload(std::size_t ops, std::size_t entries, bool time_walk, Fill fill) {
    Result r;
    {
        auto diff = std::make_unique<D>();
        const std::size_t heap_before = heap_in_use();
        const std::size_t rss_before = resident_bytes();
        fill(*diff);
        r.heap_per_entry =
            static_cast<double>(heap_in_use() - heap_before) / static_cast<double>(entries);
        r.rss_per_entry =
            static_cast<double>(resident_bytes() - rss_before) / static_cast<double>(entries);
    }
    keep_heap_warm();
    Timings t;
    for (int rep = 0; rep < kReps; ++rep) {
        auto diff = std::make_unique<D>();
        const auto start = Clock::now();
        fill(*diff);
        const auto end = Clock::now();
        t.ns.push_back(elapsed_ns(start, end) / static_cast<double>(ops));
        const auto walk_start = Clock::now();
        fingerprint(*diff, r);
        const auto walk_end = Clock::now();
        if (time_walk) {
            t.walk_ns.push_back(elapsed_ns(walk_start, walk_end) / static_cast<double>(r.entries));
        }
    }
    t.finish(r);
    r.ok = true;
    return r;
}

template <class D>
Result run_add_edge_power_law(const Data& d) {
    return fill_workload<D>(d.pl_edges.size(), d.pl_edges.size(), true, [&](D& diff) {
        for (const Edge& e : d.pl_edges) {
            (void)diff.add_edge(d.pl_nodes[e.from], d.pl_nodes[e.to], static_cast<float>(e.to));
        }
    });
}

template <class D>
Result run_add_edge_one_target(const Data& d) {
    return fill_workload<D>(d.one_from.size(), d.one_from.size(), true, [&](D& diff) {
        for (std::size_t i = 0; i < d.one_from.size(); ++i) {
            (void)diff.add_edge(d.one_from[i], d.one_to[i], static_cast<float>(i));
        }
    });
}

template <class D>
Result run_add_node_labelled(const Data& d) {
    return fill_workload<D>(d.new_ids.size(), d.new_ids.size(), false, [&](D& diff) {
        for (std::size_t i = 0; i < d.new_ids.size(); ++i) {
            NodeUpdate update;
            update.set_label(d.label(i));
            update.set_size(static_cast<float>(i & 1023));
            diff.add_or_update_node(d.new_ids[i], std::move(update));
        }
    });
}

template <class D>
Result run_merge_nodes(const Data& d) {
    return fill_workload<D>(d.merge_ops.size(), d.merge_ids.size(), false, [&](D& diff) {
        for (const MergeOp& op : d.merge_ops) {
            NodeUpdate update;
            if (op.fields & 1) update.set_label(d.label(op.text));
            if (op.fields & 2) update.set_size(op.size);
            if (op.fields & 4) update.set_url(d.urls[op.text % d.urls.size()]);
            if (op.fields & 8) {
                update.set_red(op.shade);
                update.set_green(static_cast<std::uint8_t>(op.shade + 85));
                update.set_blue(static_cast<std::uint8_t>(op.shade + 170));
            }
            if (op.fields & 16) update.set_show_label((op.shade & 1) != 0);
            diff.add_or_update_node(d.merge_ids[op.node], std::move(update));
        }
    });
}

// Sizes only, so that the table itself dominates: the id kinds should not matter.
template <class D>
Result run_add_node_ids(const std::vector<NodeId>& ids) {
    return fill_workload<D>(ids.size(), ids.size(), false, [&](D& diff) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            NodeUpdate update;
            update.set_size(static_cast<float>(i & 1023));
            diff.add_or_update_node(ids[i], std::move(update));
        }
    });
}

// 100k edges over 10k sources, then every edge deleted in another random order.
template <class D>
Result run_delete_edge(const Data& d) {
    keep_heap_warm();
    Result r;
    Timings t;
    for (int rep = 0; rep < kReps; ++rep) {
        auto diff = std::make_unique<D>();
        for (const Edge& e : d.de_edges)
            (void)diff->add_edge(d.de_ids[e.from], d.de_ids[e.to], 1.5f);
        const auto start = Clock::now();
        for (const std::uint32_t i : d.de_order) {
            diff->delete_edge(d.de_ids[d.de_edges[i].from], d.de_ids[d.de_edges[i].to]);
        }
        const auto end = Clock::now();
        t.ns.push_back(elapsed_ns(start, end) / static_cast<double>(d.de_order.size()));
        fingerprint(*diff, r);
    }
    t.finish(r);
    r.ok = true;
    return r;
}

// Deletes `per_rep` nodes that have a few incoming and outgoing upserts, per repetition. Small
// diffs are rebuilt for each repetition, which deletes the same nodes again; the largest is built
// once (building it takes seconds in the slowest design) and each repetition deletes other nodes.
template <class D>
Result run_delete_node(const DeleteGraph& g, std::size_t per_rep, bool rebuild) {
    keep_heap_warm();
    Result r;
    Timings t;
    const auto build = [&] {
        auto diff = std::make_unique<D>();
        for (const Edge& e : g.edges) {
            (void)diff->add_edge(g.ids[e.from], g.ids[e.to], static_cast<float>(e.from % 7));
        }
        return diff;
    };
    per_rep = std::min(per_rep, rebuild ? g.victims.size() : g.victims.size() / kReps);
    auto diff = build();
    for (int rep = 0; rep < kReps; ++rep) {
        if (rebuild && rep > 0) {
            diff.reset();
            diff = build();
        }
        const std::size_t first = rebuild ? 0 : rep * per_rep;
        const auto start = Clock::now();
        for (std::size_t k = first; k < first + per_rep; ++k)
            diff->delete_node(g.ids[g.victims[k]]);
        const auto end = Clock::now();
        t.ns.push_back(elapsed_ns(start, end) / static_cast<double>(per_rep));
    }
    fingerprint(*diff, r);
    t.finish(r);
    r.ok = true;
    return r;
}

// Runs `work` in a child process and returns what it reports, or the signal that ended it.
Result isolated(const std::function<Result()>& work) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        close(fds[0]);
        const Result r = work();
        const char* p = reinterpret_cast<const char*>(&r);
        std::size_t left = sizeof r;
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) _exit(2);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    Result r;
    char* p = reinterpret_cast<char*>(&r);
    std::size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = read(fds[0], p + got, sizeof r - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r = Result{};
        r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// The table

enum Design { kStd, kFlat, kOurs, kDesigns };
constexpr std::array<const char*, kDesigns> kDesignNames{"std nested", "flat nested", "GraphDiff"};

struct Row {
    std::string name;
    std::array<Result, kDesigns> results;
    bool time_is_walk = false;  // the row reports the walk measured with another row's fill
    bool show_memory = true;
    bool comparable = true;  // same operations in every design, so fingerprints must agree
};

std::string cell(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Compares every design's fingerprint with that of the first design that ran (std, when it ran:
// its algorithms are the plainest).
std::string check(const Row& row) {
    std::string out;
    const Result* reference = nullptr;
    int compared = 0;
    for (int i = 0; i < kDesigns; ++i) {
        const Result& r = row.results[i];
        if (r.skipped) continue;
        if (!r.ok) {
            out += std::string(out.empty() ? "" : "; ") + kDesignNames[i] + " died (signal " +
                   std::to_string(r.signal) + ")";
            continue;
        }
        if (!reference) {
            reference = &r;
            continue;
        }
        ++compared;
        if (row.comparable &&
            (r.digest != reference->digest || r.entries != reference->entries ||
             r.num_nodes != reference->num_nodes || r.num_edges != reference->num_edges)) {
            out += std::string(out.empty() ? "" : "; ") + kDesignNames[i] + " WRONG contents";
        }
    }
    if (!out.empty()) return out;
    return row.comparable && compared > 0 ? "same contents" : "-";
}

void print_table(const std::vector<Row>& rows) {
    std::printf(
        "\n| workload | ns/op std | ns/op flat | ns/op ours | B/entry std | B/entry flat | "
        "B/entry ours | RSS B/entry std | RSS flat | RSS ours | check |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s |", row.name.c_str());
        for (const Result& r : row.results) {
            if (row.time_is_walk || std::isnan(r.ns)) {
                std::printf(" %s |", cell(r.walk_ns, 1).c_str());
            } else {
                // The median, then the spread of the repetitions.
                std::printf(" %s (%s-%s) |", cell(r.ns, 0).c_str(), cell(r.ns_min, 0).c_str(),
                            cell(r.ns_max, 0).c_str());
            }
        }
        for (const Result& r : row.results) {
            std::printf(" %s |", row.show_memory ? cell(r.heap_per_entry, 1).c_str() : "-");
        }
        for (const Result& r : row.results) {
            std::printf(" %s |", row.show_memory ? cell(r.rss_per_entry, 1).c_str() : "-");
        }
        std::printf(" %s |\n", row.time_is_walk ? "" : check(row).c_str());
    }
}

// Rows, and designs, whose name contains these texts run; empty runs all.
std::string_view g_filter;
std::string_view g_design_filter;

template <class F>
void run_row(std::vector<Row>& rows, std::string name, F&& per_design, bool with_std = true) {
    if (name.find(g_filter) == std::string::npos) return;
    Row row{std::move(name), {}};
    for (int i = 0; i < kDesigns; ++i) {
        if ((i == kStd && !with_std) ||
            std::string_view(kDesignNames[i]).find(g_design_filter) == std::string_view::npos) {
            row.results[i].skipped = true;
            continue;
        }
        std::fprintf(stderr, "  %-44s %-12s", row.name.c_str(), kDesignNames[i]);
        const auto start = WallClock::now();
        row.results[i] = isolated([&] { return per_design(static_cast<Design>(i)); });
        std::fprintf(stderr, " %6.1f s\n", elapsed_s(start));
    }
    rows.push_back(std::move(row));
}

// Calls `f.template operator()<D>()` with the design's type.
template <class F>
Result dispatch(Design design, F&& f) {
    switch (design) {
        case kStd:
            return f.template operator()<StdDiff>();
        case kFlat:
            return f.template operator()<FlatDiff>();
        default:
            return f.template operator()<OurDiff>();
    }
}

const Row* find_row(const std::vector<Row>& rows, std::string_view name) {
    for (const Row& row : rows) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

std::string delete_node_row(std::size_t sources) {
    return "delete_node, " + std::to_string(sources / 1000) + "k sources x 1-3 (ns/call)";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_filter = argv[1];
    if (argc > 2) g_design_filter = argv[2];
    const auto start = WallClock::now();
    std::fprintf(stderr, "making operation sequences...\n");
    const Data d = make_data();
    malloc_trim(0);  // so that children fault in fresh pages and RSS growth is visible
    std::fprintf(stderr, "ready after %.1f s\n", elapsed_s(start));

    std::vector<Row> rows;
    const std::string power_law = "add_edge power-law, 1M edges / 100k nodes";
    const std::string one_target = "add_edge 1M sources x 1 target";
    run_row(rows, power_law, [&](Design ds) {
        return dispatch(ds, [&]<class D>() { return run_add_edge_power_law<D>(d); });
    });
    run_row(rows, one_target, [&](Design ds) {
        return dispatch(ds, [&]<class D>() { return run_add_edge_one_target<D>(d); });
    });
    // The walks are timed inside the two fills above.
    for (const auto& [fill, walk] : {std::pair{power_law, "walk power-law (ns/entry)"},
                                     std::pair{one_target, "walk 1M x 1 (ns/entry)"}}) {
        if (const Row* row = find_row(rows, fill))
            rows.push_back({walk, row->results, true, false, false});
    }
    run_row(rows, "add_or_update_node 1M new, label(8)+size", [&](Design ds) {
        return dispatch(ds, [&]<class D>() { return run_add_node_labelled<D>(d); });
    });
    run_row(rows, "add_or_update_node 200k merges / 20k ids", [&](Design ds) {
        return dispatch(ds, [&]<class D>() { return run_merge_nodes<D>(d); });
    });
    run_row(rows, "delete_edge 100k of 100k / 10k sources", [&](Design ds) {
        return dispatch(ds, [&]<class D>() { return run_delete_edge<D>(d); });
    });
    for (std::size_t i = 0; i < kDeleteGraphSizes.size(); ++i) {
        const std::size_t n = kDeleteGraphSizes[i];
        // The scanning designs need milliseconds per call on large diffs, so they delete fewer
        // nodes there; with differing sequences the fingerprints cannot be compared.
        const bool rebuild = n <= 100'000;
        const std::size_t scan_per_rep = n <= 10'000 ? 500 : n <= 100'000 ? 20 : 5;
        const std::size_t ours_per_rep = n <= 10'000 ? 500 : 1000;
        const std::size_t before = rows.size();
        run_row(rows, delete_node_row(n), [&](Design ds) {
            return dispatch(ds, [&]<class D>() {
                return run_delete_node<D>(d.dn[i], ds == kOurs ? ours_per_rep : scan_per_rep,
                                          rebuild);
            });
        });
        if (rows.size() > before) {
            rows.back().show_memory = false;
            rows.back().comparable = scan_per_rep == ours_per_rep;
        }
    }
    const std::array<std::pair<const char*, const std::vector<NodeId>*>, 3> id_kinds{
        {{"add_node size only, random ids", &d.new_ids},
         {"add_node size only, sequential ids", &d.seq_ids},
         {"add_node size only, time-ordered ids", &d.time_ids}}};
    for (const auto& [name, ids] : id_kinds) {
        // A question for the open-addressing tables, which place entries by the hash's own bits;
        // the std table reduces it modulo a prime.
        run_row(
            rows, name,
            [&, ids = ids](Design ds) {
                return dispatch(ds, [&]<class D>() { return run_add_node_ids<D>(*ids); });
            },
            false);
    }

    std::printf(
        "CPU ns per operation: median (min-max) of %d warm repetitions in one process per cell.\n"
        "B/entry = growth of the bytes malloc hands out (uordblks + hblkhd), per edge or node; "
        "RSS = growth of resident memory per entry. Both from a first fill in a fresh process.\n",
        kReps);
    std::printf("Power-law graph: %zu sources with edges, largest out-degree %zu.\n", d.pl_sources,
                d.pl_max_degree);
    print_table(rows);

    const Row* small = find_row(rows, delete_node_row(kDeleteGraphSizes[0]));
    for (const std::size_t n : {kDeleteGraphSizes[1], kDeleteGraphSizes[2]}) {
        const Row* big = find_row(rows, delete_node_row(n));
        if (!small || !big) continue;
        std::printf("\ndelete_node per call, %zuk vs 10k sources:", n / 1000);
        for (int i = 0; i < kDesigns; ++i) {
            std::printf(" %s %.1fx;", kDesignNames[i], big->results[i].ns / small->results[i].ns);
        }
    }
    std::printf("\ntotal %.0f s wall\n", elapsed_s(start));
    return 0;
}
