// The arguments of the bulk methods: a whole column of ids, weights or updates in one Python
// object. A column is either a buffer (read through the buffer protocol, no copy of the Python
// side, held until the call ends) or a list or tuple (or an instance of a subclass, read by the
// items it stores) whose items are converted one by one exactly as the single methods convert
// theirs, with the item's index in the error.
#pragma once

#include "convert.hpp"
#include "fault_injection.hpp"
#include "held_buffer.hpp"
#include "py_ref.hpp"

#include "diff.hpp"
#include "node_update.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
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

    // Each calls store(index, value) for the items first to first + count - 1, in order; false
    // with the item's error set (prefixed with the parameter and the index) when one fails.
    template <class Store>
    bool read_ids(std::size_t first, std::size_t count, Store&& store) const;
    template <class Store>
    bool read_weights(std::size_t first, std::size_t count, Store&& store) const;
    template <class Store>
    bool read_updates(std::size_t first, std::size_t count, Store&& store) const;

private:
    enum class Layout { kSequence, kIdBytes, kFloat32, kFloat64 };

    Column(const char* name, Layout layout, std::size_t size) noexcept
        : name_(name), layout_(layout), size_(size) {}

    const std::byte* data() const noexcept {
        return static_cast<const std::byte*>(buffer_->view().buf);
    }
    // Borrowed: the items are owned by `items_`, a tuple that nothing else can change.
    PyObject* item(std::size_t index) const noexcept {
        return PyTuple_GET_ITEM(items_.get(), static_cast<Py_ssize_t>(index));
    }

    const char* name_;
    Layout layout_;
    std::size_t size_;
    std::optional<HeldBuffer> buffer_;
    PyRef items_;
};

// Converts the `count` entries of a bulk call with convert(first, chunk), which fills `chunk`
// with entries first to first + chunk.size() - 1, and hands them to apply(chunk). When every
// column is a buffer, whose items cannot fail, this goes chunk by chunk through a scratch array
// small enough to stay in cache, so that a batch of millions neither allocates nor first-touches
// pages in proportion; otherwise everything is converted before anything is applied, so that a
// failing item leaves the diff unchanged. False with an exception set when convert fails.
template <class Entry, class Convert, class Apply>
bool convert_and_apply(std::size_t count, bool infallible, Convert&& convert, Apply&& apply) {
    constexpr std::size_t kChunk = 4096;
    std::vector<Entry> scratch(infallible ? std::min(count, kChunk) : count);
    for (std::size_t first = 0; first < count; first += scratch.size()) {
        const std::span<Entry> chunk(scratch.data(), std::min(scratch.size(), count - first));
        if (!convert(first, chunk)) return false;
        apply(chunk);
    }
    return true;
}

// Raises ValueError naming both parameters and both lengths unless the columns are as long as
// the first one.
bool same_length(const Column& first, const Column& other);

template <class Store>
bool Column::read_ids(std::size_t first, std::size_t count, Store&& store) const {
    const std::size_t end = first + count;
    if (layout_ == Layout::kIdBytes) {
        const std::byte* bytes = data();
        for (std::size_t i = first; i < end; ++i) {
            NodeId id;
            std::memcpy(id.bytes.data(), bytes + i * id.bytes.size(), id.bytes.size());
            inject_fault(id);
            store(i, id);
        }
        return true;
    }
    for (std::size_t i = first; i < end; ++i) {
        const auto id = pybytes_to_uuid(item(i));
        if (!id) {
            prefix_item_error(name_, i);
            return false;
        }
        store(i, *id);
    }
    return true;
}

template <class Store>
bool Column::read_weights(std::size_t first, std::size_t count, Store&& store) const {
    const std::size_t end = first + count;
    if (layout_ == Layout::kFloat32) {
        const std::byte* bytes = data();
        for (std::size_t i = first; i < end; ++i) {
            float weight;  // bits kept as they are, a NaN's payload included
            std::memcpy(&weight, bytes + i * sizeof weight, sizeof weight);
            store(i, weight);
        }
        return true;
    }
    if (layout_ == Layout::kFloat64) {
        const std::byte* bytes = data();
        for (std::size_t i = first; i < end; ++i) {
            double weight;
            std::memcpy(&weight, bytes + i * sizeof weight, sizeof weight);
            store(i, double_to_float32(weight));
        }
        return true;
    }
    for (std::size_t i = first; i < end; ++i) {
        const auto weight = pyobject_to_float32(item(i));
        if (!weight) {
            prefix_item_error(name_, i);
            return false;
        }
        store(i, *weight);
    }
    return true;
}

template <class Store>
bool Column::read_updates(std::size_t first, std::size_t count, Store&& store) const {
    const std::size_t end = first + count;
    for (std::size_t i = first; i < end; ++i) {
        auto update = pydict_to_node_update(item(i));
        if (!update) {
            prefix_item_error(name_, i);
            return false;
        }
        store(i, std::move(*update));
    }
    return true;
}

}  // namespace vorel::ext
