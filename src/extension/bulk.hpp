// How a bulk call goes: its columns opened and checked, its entries converted and applied in
// batched operations equal to the single method applied to each index in order.
#pragma once

#include "column.hpp"
#include "py_ref.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorel::ext {

// Converts the `count` entries of a bulk call with batch.fill(first, chunk), which fills `chunk`
// with entries first to first + chunk.size() - 1, and hands them to batch.apply(chunk). When
// every column is flat and checked, so that no item can fail, this goes chunk by chunk through a
// scratch array small enough to stay in cache, so that a batch of millions neither allocates nor
// first-touches pages in proportion; otherwise everything is converted before anything is
// applied, so that a failing item leaves the diff unchanged. False with an exception set when
// fill fails.
template <class Batch>
bool convert_and_apply(Batch& batch, std::size_t count, bool infallible) {
    using Entry = typename Batch::Entry;
    constexpr std::size_t kChunk = 4096;
    std::vector<Entry> scratch(infallible ? std::min(count, kChunk) : count);
    for (std::size_t first = 0; first < count; first += scratch.size()) {
        const std::span<Entry> chunk(scratch.data(), std::min(scratch.size(), count - first));
        if (!batch.fill(first, chunk)) return false;
        batch.apply(chunk);
    }
    return true;
}

// The batch over `diff` and the opened columns, in parameter order.
template <class Batch, class Diff, std::size_t... index>
Batch make_batch(Diff& diff, const std::array<std::optional<Column>, sizeof...(index)>& columns,
                 std::index_sequence<index...>) {
    return Batch{diff, *columns[index]...};
}

// One bulk call, its arguments `values` matched to `parameters`. `Batch` is an aggregate of the
// diff and one Column per parameter, which names its Entry and the Kind of each column
// (kColumnKinds), converts a chunk of entries (fill), applies it (apply) and makes the method's
// result (result). Checks the form of every column in parameter order, then their lengths, then
// converts and applies; empty with an exception set when any of that fails.
template <class Batch, class Diff, std::size_t count>
auto run_batch(Diff& diff, std::span<InternedStr* const> parameters,
               const std::array<PyObject*, count>& values)
    -> std::optional<decltype(std::declval<const Batch&>().result())> {
    static_assert(count == Batch::kColumnKinds.size());
    std::array<std::optional<Column>, count> columns;
    for (std::size_t i = 0; i < count; ++i) {
        auto column = Column::open(values[i], parameters[i]->text(), Batch::kColumnKinds[i]);
        if (!column) return std::nullopt;
        columns[i].emplace(std::move(*column));
    }
    bool infallible = columns[0]->is_flat();
    for (std::size_t i = 1; i < count; ++i) {
        if (!same_length(*columns[0], *columns[i])) return std::nullopt;
        infallible = infallible && columns[i]->is_flat();
    }
    if (infallible) {
        for (const auto& column : columns) {
            if (!column->check()) return std::nullopt;
        }
    }
    Batch batch = make_batch<Batch>(diff, columns, std::make_index_sequence<count>());
    if (!convert_and_apply(batch, columns[0]->size(), infallible)) return std::nullopt;
    return batch.result();
}

}  // namespace vorel::ext
