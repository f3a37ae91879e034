// Scripts of edge calls that make the hash tables of a diff shrink and then grow again.
//
// Erasures leave a Boost flat table's bucket count as it is but can lower the load at which it
// next rebuilds its arrays, so that a later insertion rebuilds them at the same bucket count and
// every entry moves. A pointer kept across such an insertion, checked only against the bucket
// count, then writes to freed memory. Reads apply every pending change, so only scripts with
// few of them leave room for the fault: these read rarely, and have rows of the shapes in which
// changes were lost.
//
// A script is a list of calls, and the contents that they leave by the rules of the model; a run
// of edge upserts or deletions is made either of one call per entry or of one bulk call for the
// whole run.
#pragma once

#include "diff.hpp"
#include "edge_model.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <variant>
#include <vector>

namespace vorel {

struct AddEdges {
    std::vector<EdgeUpsert<NodeId, Weight>> edges;
};
struct DeleteEdges {
    std::vector<EdgeKey<NodeId>> edges;
};
struct AddNode {  // an empty update
    NodeId id;
};
struct DeleteNode {
    NodeId id;
};
struct Read {};
using Call = std::variant<AddEdges, DeleteEdges, AddNode, DeleteNode, Read>;

struct Script {
    std::vector<Call> calls;
    EdgeContents expected;  // at the end
};

// Writes a script and keeps a model of what it has done so far, so that the script can pick
// edges that exist. Consecutive entries of one kind join the same run until `split`.
class ScriptWriter {
public:
    explicit ScriptWriter(std::uint64_t seed) : random_(seed) {}

    std::mt19937_64& random() noexcept { return random_; }
    const EdgeContents& state() const noexcept { return model_.contents(); }

    NodeId fresh_id() {
        const std::uint64_t low = random_();
        return id_from_halves(low, random_());
    }

    // Every upsert gets a weight of its own, so that a lost update shows.
    void add_edge(const NodeId& from, const NodeId& to) {
        const auto weight = static_cast<Weight>(++weights_);
        model_.add_edge(from, to, weight);
        run<AddEdges>().edges.push_back({from, to, weight});
    }
    void delete_edge(const NodeId& from, const NodeId& to) {
        model_.delete_edge(from, to);
        run<DeleteEdges>().edges.push_back({from, to});
    }
    void add_node(const NodeId& id) {
        model_.add_node(id);
        calls_.push_back(AddNode{id});
    }
    void delete_node(const NodeId& id) {
        model_.delete_node(id);
        calls_.push_back(DeleteNode{id});
    }
    void read() { calls_.push_back(Read{}); }
    void split() { split_ = true; }

    Script take() && { return {std::move(calls_), model_.contents()}; }

private:
    template <class Run>
    Run& run() {
        if (split_ || calls_.empty() || !std::holds_alternative<Run>(calls_.back())) {
            calls_.push_back(Run{});
            split_ = false;
        }
        return std::get<Run>(calls_.back());
    }

    std::mt19937_64 random_;
    EdgeModel model_;
    std::vector<Call> calls_;
    std::uint32_t weights_ = 0;
    bool split_ = false;
};

inline std::vector<NodeId> fresh_ids(ScriptWriter& out, std::size_t count) {
    std::vector<NodeId> ids(count);
    for (NodeId& id : ids) id = out.fresh_id();
    return ids;
}

// ---- The shapes in which changes were lost ----

// 51 sources fill the table to its load limit; one leaves; a new one comes in the same batch as
// a new weight for source 4's edge, which was written to the old arrays.
inline Script new_weight_after_a_source_leaves(std::uint64_t seed) {
    ScriptWriter out(seed);
    const NodeId target = out.fresh_id();
    const std::vector<NodeId> sources = fresh_ids(out, 51);
    for (const NodeId& from : sources) out.add_edge(from, target);
    out.delete_edge(sources[0], target);
    out.add_edge(out.fresh_id(), target);
    out.add_edge(sources[4], target);
    return std::move(out).take();
}

// The same with deletions: source 0's only deletion is cancelled, and source 44's second
// deletion comes in the same batch as a new deletion source.
inline Script deletion_after_a_deletion_is_cancelled(std::uint64_t seed) {
    ScriptWriter out(seed);
    const NodeId target = out.fresh_id();
    const NodeId other = out.fresh_id();
    const std::vector<NodeId> sources = fresh_ids(out, 51);
    for (const NodeId& from : sources) out.delete_edge(from, target);
    out.add_edge(sources[0], target);
    out.delete_edge(out.fresh_id(), target);
    out.delete_edge(sources[44], other);
    return std::move(out).take();
}

// One edge (or deletion) from each of `count` sources; 40% of them leave; then `count` runs of
// 16: one entry from a new source, 15 from sources still there.
template <bool kDeletions>
Script runs_after_many_sources_leave(std::uint64_t seed, std::size_t count) {
    ScriptWriter out(seed);
    auto& random = out.random();
    const std::vector<NodeId> targets = fresh_ids(out, 8);
    std::vector<NodeId> sources = fresh_ids(out, count);
    for (const NodeId& from : sources) {
        if constexpr (kDeletions) {
            out.delete_edge(from, targets[0]);
        } else {
            out.add_edge(from, targets[0]);
        }
    }
    out.split();
    std::shuffle(sources.begin(), sources.end(), random);
    const std::size_t leaving = count * 2 / 5;
    for (std::size_t i = 0; i < leaving; ++i) {
        if constexpr (kDeletions) {
            out.add_edge(sources[i], targets[0]);  // cancels the source's only deletion
        } else {
            out.delete_edge(sources[i], targets[0]);
        }
    }
    sources.erase(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(leaving));
    out.split();
    const auto entry = [&](const NodeId& from) {
        const NodeId& to = targets[random() % targets.size()];
        if constexpr (kDeletions) {
            out.delete_edge(from, to);
        } else {
            out.add_edge(from, to);
        }
    };
    for (std::size_t run = 0; run < count; ++run) {
        sources.push_back(out.fresh_id());
        entry(sources.back());
        for (int i = 0; i < 15; ++i) entry(sources[random() % sources.size()]);
        out.split();
    }
    return std::move(out).take();
}

// A node deletion has built the index of incoming edges (and the node is upserted again, so
// that no endpoint is marked for deletion); the edge of source 4 to a new target then comes in
// the batch of the first shape, source 4's other edge goes, and the new target is deleted: the
// index names source 4 for it, which a lost edge left without an entry.
inline Script node_deleted_after_its_edge(std::uint64_t seed) {
    ScriptWriter out(seed);
    const NodeId revived = out.fresh_id();
    out.delete_node(revived);
    out.add_node(revived);
    const NodeId target = out.fresh_id();
    const NodeId late_target = out.fresh_id();
    const std::vector<NodeId> sources = fresh_ids(out, 51);
    for (const NodeId& from : sources) out.add_edge(from, target);
    out.delete_edge(sources[0], target);
    out.add_edge(out.fresh_id(), target);
    out.add_edge(sources[4], late_target);
    out.delete_edge(sources[4], target);
    out.delete_node(late_target);
    return std::move(out).take();
}

// ---- Generated runs ----

// Growth to `sources` sources with upserts, best the load limit of a table, then rounds of an
// erase-heavy phase and regrowth. Erasures can lower the limit of a table filled to it. A table
// rebuilt at n entries is made ready for n + n/61 + 1, so regrowth stops where that still fits
// the full size: the table is rebuilt at its own size whenever the limit has come down that far,
// and never grows. Growth: new sources and new edges of sources seen before. Erase-heavy: every
// target of a third to two thirds of the sources is deleted, so that they leave the upserts and
// join the deletions, and two hubs are deleted, whose incoming edges become deletions. Regrowth, in
// runs of 16 entries of one kind: half of them from new sources, some edges cancelling deletions so
// that sources leave those too. Runs have random lengths, a few of them a whole phase long; a read
// comes before about one run in `read_every`.
inline Script shrink_and_regrow(std::uint64_t seed, std::size_t sources, int rounds,
                                std::size_t read_every) {
    ScriptWriter out(seed);
    auto& random = out.random();
    const auto chance = [&](std::size_t one_in) { return random() % one_in == 0; };
    const auto& upserts = out.state().upserts;
    std::vector<NodeId> known;  // every source so far, some of them gone from the tables
    std::vector<NodeId> hubs = fresh_ids(out, 3);
    const std::vector<NodeId> common = fresh_ids(out, 32);
    std::vector<NodeId> dead;  // deleted hubs: an edge to one is refused

    const auto target = [&]() -> NodeId {
        const auto kind = random() % 8;
        if (kind < 3) return hubs[random() % hubs.size()];
        if (kind < 4) return out.fresh_id();
        return common[random() % common.size()];
    };
    const auto source = [&](bool is_new) -> NodeId {
        if (is_new || known.empty()) known.push_back(out.fresh_id());
        return is_new ? known.back() : known[random() % known.size()];
    };
    const auto end_run = [&] {
        out.split();
        if (chance(read_every)) out.read();
    };
    const auto mean_run = [&] { return chance(6) ? std::size_t{1} << 40 : std::size_t{48}; };

    std::size_t run = mean_run();
    while (upserts.size() < sources) {
        out.add_edge(source(!chance(3)), target());
        if (chance(run)) end_run();
    }
    out.split();

    const std::size_t refill = sources - sources / 61 - 2;
    for (int round = 0; round < rounds; ++round) {
        std::vector<NodeId> leaving;
        for (const auto& [from, targets] : upserts) leaving.push_back(from);
        std::shuffle(leaving.begin(), leaving.end(), random);
        leaving.resize(leaving.size() / 3 + random() % (leaving.size() / 3 + 1));
        run = mean_run();
        for (std::size_t i = 0; i < leaving.size(); ++i) {
            if (i == leaving.size() / 3 || i == 2 * leaving.size() / 3) {
                NodeId& hub = hubs[random() % hubs.size()];
                out.delete_node(hub);
                dead.push_back(std::exchange(hub, out.fresh_id()));
            }
            const auto targets = upserts.find(leaving[i]);
            if (targets == upserts.end()) continue;
            std::vector<NodeId> tos;
            for (const auto& [to, weight] : targets->second) tos.push_back(to);
            for (const NodeId& to : tos) {
                out.delete_edge(leaving[i], to);
                if (chance(run)) end_run();
            }
            if (!dead.empty() && chance(8)) out.add_edge(leaving[i], dead.back());  // refused
        }
        out.split();

        // The deleted hubs come back: with no node marked for deletion, bulk upserts take the
        // path of their own.
        for (const NodeId& hub : dead) out.add_node(hub);
        dead.clear();
        while (upserts.size() < refill) {
            const bool deletions = chance(3);
            for (int i = 0; i < 16; ++i) {
                // Once the table is refilled, the run goes on with sources that it holds, which
                // the entry that rebuilt it may have moved.
                const bool full = upserts.size() >= refill;
                NodeId from = source(!full && chance(2));
                if (full && !upserts.contains(from)) from = upserts.begin()->first;
                const auto deleted = out.state().deletions.find(from);
                if (deletions) {
                    out.delete_edge(from, target());
                } else if (deleted == out.state().deletions.end() || chance(2)) {
                    out.add_edge(from, target());
                } else {  // cancels every deletion of the source, which leaves the deletions
                    const std::vector<NodeId> tos(deleted->second.begin(), deleted->second.end());
                    for (const NodeId& to : tos) out.add_edge(from, to);
                }
            }
            end_run();
        }
    }
    return std::move(out).take();
}

}  // namespace vorel
