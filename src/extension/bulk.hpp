// The arguments of the bulk methods: a whole column of ids, weights or updates in one Python
// object. A column is either a buffer (read through the buffer protocol, no copy of the Python
// side, held until the call ends) or a list or tuple (or an instance of a subclass, read by the
// items it stores) whose items are converted one by one exactly as the single methods convert
// theirs, with the item's index in the error.
#pragma once

#include "arrow.hpp"
#include "convert.hpp"
#include "fault_injection.hpp"
#include "flat_column.hpp"
#include "held_buffer.hpp"
#include "py_ref.hpp"

#include "diff.hpp"
#include "node_update.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorel::ext {

// One column argument of a bulk method, its form checked and its length known.
class Column {
public:
    enum class Kind { kIds, kWeights, kUpdates };

    // Checks the form of `value` as parameter `name`: a buffer of the kind's format, or a list or
    // tuple (updates: only these). Empty with TypeError or ValueError set when it is neither.
    static std::optional<Column> open(PyObject* value, const char* name, Kind kind);

    std::size_t size() const noexcept { return size_; }
    const char* name() const noexcept { return name_; }

    // A buffer's items cannot fail their conversion; a sequence's can.
    bool is_buffer() const noexcept { return layout_ != Layout::kSequence; }

    // Each converts the items first to first + chunk.size() - 1, in order, into field(entry) of
    // the entries of `chunk`: `field` is a pointer to a member of Entry, or std::identity where
    // the entry is the value itself. False with the item's error set (prefixed with the parameter
    // and the index) when one fails.
    template <class Entry, class Field>
    bool read_ids(std::size_t first, std::span<Entry> chunk, Field field) const;
    template <class Entry, class Field>
    bool read_weights(std::size_t first, std::span<Entry> chunk, Field field) const;
    template <class Entry, class Field>
    bool read_updates(std::size_t first, std::span<Entry> chunk, Field field) const {
        return read_items<pydict_to_node_update>(first, chunk, field);
    }

private:
    enum class Layout { kSequence, kIdBytes, kFloat32, kFloat64, kFlat };

    Column(const char* name, Layout layout, std::size_t size) noexcept
        : name_(name), layout_(layout), size_(size) {}

    const std::byte* data() const noexcept {
        return static_cast<const std::byte*>(buffer_->view().buf);
    }
    // Borrowed: the items are owned by `items_`, a tuple that nothing else can change.
    PyObject* item(std::size_t index) const noexcept {
        return PyTuple_GET_ITEM(items_.get(), static_cast<Py_ssize_t>(index));
    }
    // The items of a list or tuple, each through `convert` as the single methods convert theirs.
    template <auto convert, class Entry, class Field>
    bool read_items(std::size_t first, std::span<Entry> chunk, Field field) const;

    const char* name_;
    Layout layout_;
    std::size_t size_;
    std::optional<HeldBuffer> buffer_;
    PyRef items_;
    // An Arrow column, and what keeps the memory it points into alive.
    FlatColumn flat_;
    std::shared_ptr<const void> flat_owner_;
};

// Raises ValueError naming both parameters and both lengths unless the columns are as long as
// the first one.
bool same_length(const Column& first, const Column& other);

// Converts the `count` entries of a bulk call with batch.fill(first, chunk), which fills `chunk`
// with entries first to first + chunk.size() - 1, and hands them to batch.apply(chunk). When
// every column is a buffer, whose items cannot fail, this goes chunk by chunk through a scratch
// array small enough to stay in cache, so that a batch of millions neither allocates nor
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
    bool infallible = columns[0]->is_buffer();
    for (std::size_t i = 1; i < count; ++i) {
        if (!same_length(*columns[0], *columns[i])) return std::nullopt;
        infallible = infallible && columns[i]->is_buffer();
    }
    Batch batch = make_batch<Batch>(diff, columns, std::make_index_sequence<count>());
    if (!convert_and_apply(batch, columns[0]->size(), infallible)) return std::nullopt;
    return batch.result();
}

template <class Entry, class Field>
bool Column::read_ids(std::size_t first, std::span<Entry> chunk, Field field) const {
    if (layout_ == Layout::kSequence) return read_items<pybytes_to_uuid>(first, chunk, field);
    const std::byte* bytes = layout_ == Layout::kFlat ? flat_.data : data();
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        NodeId id;
        std::memcpy(id.bytes.data(), bytes + (first + k) * id.bytes.size(), id.bytes.size());
        inject_fault(id);
        std::invoke(field, chunk[k]) = id;
    }
    return true;
}

template <class Entry, class Field>
bool Column::read_weights(std::size_t first, std::span<Entry> chunk, Field field) const {
    const bool flat32 = layout_ == Layout::kFlat && flat_.element == FlatColumn::Element::kFloat32;
    const bool flat64 = layout_ == Layout::kFlat && flat_.element == FlatColumn::Element::kFloat64;
    if (layout_ == Layout::kFloat32 || flat32) {
        const std::byte* bytes = flat32 ? flat_.data : data();
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            float weight;  // bits kept as they are, a NaN's payload included
            std::memcpy(&weight, bytes + (first + k) * sizeof weight, sizeof weight);
            std::invoke(field, chunk[k]) = weight;
        }
        return true;
    }
    if (layout_ == Layout::kFloat64 || flat64) {
        const std::byte* bytes = flat64 ? flat_.data : data();
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            double weight;
            std::memcpy(&weight, bytes + (first + k) * sizeof weight, sizeof weight);
            std::invoke(field, chunk[k]) = double_to_float32(weight);
        }
        return true;
    }
    return read_items<pyobject_to_float32>(first, chunk, field);
}

template <auto convert, class Entry, class Field>
bool Column::read_items(std::size_t first, std::span<Entry> chunk, Field field) const {
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        auto value = convert(item(first + k));
        if (!value) {
            prefix_item_error(name_, first + k);
            return false;
        }
        std::invoke(field, chunk[k]) = std::move(*value);
    }
    return true;
}

}  // namespace vorel::ext
