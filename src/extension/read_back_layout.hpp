// A diff laid out as flat columns, the one walk behind every read of its contents (to_columns,
// and to_dict on either interpreter): ids and numbers as arrays, whose bytes are the columns'
// (16 bytes per id, numbers in native byte order), texts end to end. Knows nothing of Python.
#pragma once

#include "diff.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorel::ext {

static_assert(sizeof(NodeId) == 16, "an array of ids is 16 bytes per id");

// One text attribute of every node upsert, in node order. Each text is followed by a NUL (an
// absent one is the NUL alone), so that a reader can split them all at once where no text holds
// a NUL of its own.
struct TextColumn {
    std::string bytes;                // UTF-8
    std::vector<std::uint64_t> ends;  // per node: where its text ends in `bytes`, at its NUL
    std::string present;              // per node: 1 where the text is present, 0 where absent
};

// The node upserts in the table's order; an absent number is 0 with 0 in its `has_` column.
struct NodeColumns {
    std::vector<NodeId> ids;
    TextColumn labels;
    TextColumn urls;
    std::vector<float> sizes;
    std::string red, green, blue, show_label;  // one byte per node
    std::string has_size, has_red, has_green, has_blue, has_show_label;

    std::size_t count() const noexcept { return ids.size(); }
};

// Edges grouped by source: the targets of sources[i] are the next counts[i] entries of
// `targets` (and of `weights`, which deletions leave empty).
struct EdgeColumns {
    std::vector<NodeId> sources;
    std::vector<std::uint64_t> counts;
    std::vector<NodeId> targets;
    std::vector<float> weights;
};

// Upserts come in the tables' order, which the reads of one diff share. Deletions come sorted by
// their bytes (sources, then the targets of each), so that two diffs with the same contents read
// the same whatever history ordered their tables.
struct DiffColumns {
    NodeColumns nodes;
    std::vector<NodeId> deleted_nodes;
    EdgeColumns edges;
    EdgeColumns deleted_edges;
};

DiffColumns diff_to_columns(const UuidGraphDiff& diff);

}  // namespace vorel::ext
