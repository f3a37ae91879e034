// One column argument of a bulk method: a whole column of ids, weights, updates or one node
// attribute in one Python object. A column is either flat (a buffer, an Arrow array or stream,
// read without running Python code; see flat_column.hpp) or a list or tuple (or an instance of
// a subclass, read by the items it stores) whose items are converted one by one exactly as the
// single methods convert theirs. Every error about one item names the parameter and the index.
#pragma once

#include "convert.hpp"
#include "fault_injection.hpp"
#include "flat_column.hpp"
#include "held_buffer.hpp"
#include "py_ref.hpp"

#include "diff.hpp"
#include "node_update.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorel::ext {

// The attributes of a node update, each of which add_nodes can take as a column of its own.
enum class NodeAttribute { kLabel, kUrl, kSize, kRed, kGreen, kBlue, kShowLabel };

class Column {
public:
    using Kind = ColumnKind;

    // Checks the form of `value` as parameter `name` of a column of `kind`. Empty with TypeError
    // or ValueError set when the form is refused.
    static std::optional<Column> open(PyObject* value, const char* name, Kind kind);

    std::size_t size() const noexcept { return size_; }
    const char* name() const noexcept { return name_; }

    // Reading a flat column runs no Python code, so its items can be read in chunks once check()
    // has passed; a sequence's items are converted as they are read.
    bool is_flat() const noexcept { return !items_; }
    // Checks every value of a flat column that its form lets through but the attribute refuses
    // (a channel outside 0 to 255, a flag other than 0 or 1); false with the item's error set.
    bool check() const;

    // Each converts the items first to first + chunk.size() - 1, in order, into field(entry) of
    // the entries of `chunk`: `field` is a pointer to a member of Entry, or std::identity where
    // the entry is the value itself. False with the item's error set when one fails.
    template <class Entry, class Field>
    bool read_ids(std::size_t first, std::span<Entry> chunk, Field field) const;
    template <class Entry, class Field>
    bool read_weights(std::size_t first, std::span<Entry> chunk, Field field) const;
    template <class Entry, class Field>
    bool read_updates(std::size_t first, std::span<Entry> chunk, Field field) const;
    // The attribute of a node update column: sets it in field(entry) where the item is present
    // and leaves it unset where the item is absent.
    template <class Entry, class Field>
    bool read_attribute(NodeAttribute attribute, std::size_t first, std::span<Entry> chunk,
                        Field field) const;

private:
    Column(const char* name, Kind kind) noexcept : name_(name), kind_(kind) {}

    bool open_sequence(PyObject* value);
    bool open_buffer(PyObject* value);

    // Borrowed: the items are owned by `items_`, a tuple that nothing else can change.
    PyObject* item(std::size_t index) const noexcept {
        return PyTuple_GET_ITEM(items_.get(), static_cast<Py_ssize_t>(index));
    }
    // The value of a flat channel or flag column at `index`, or an error set and nothing.
    std::optional<std::uint8_t> flat_channel(std::size_t index) const;
    std::optional<bool> flat_flag(std::size_t index) const;
    float flat_number(std::size_t index) const noexcept {
        return flat_.element == FlatColumn::Element::kFloat32 ? flat_.load<float>(index)
               : flat_.element == FlatColumn::Element::kFloat64
                   ? double_to_float32(flat_.load<double>(index))
                   : double_to_float32(static_cast<double>(flat_.load<std::int64_t>(index)));
    }
    // Converts a sequence's items through `convert`; an item that is None counts as absent
    // where `none_is_absent`, leaving field(entry) unset.
    template <auto convert, class Entry, class Set>
    bool read_items(std::size_t first, std::span<Entry> chunk, bool none_is_absent, Set set) const;

    const char* name_;
    Kind kind_;
    std::size_t size_ = 0;
    FlatColumn flat_;
    // What keeps flat_'s memory alive: the buffer export, the parts a packer made, or the
    // imported Arrow structures.
    std::vector<HeldBuffer> buffers_;
    PyRef packed_;
    std::shared_ptr<const void> arrow_owner_;
    PyRef items_;  // a sequence's items, as an exact tuple; empty for a flat column
};

// Raises ValueError naming both parameters and both lengths unless the columns are as long as
// the first one.
bool same_length(const Column& first, const Column& other);

// The error of item `index` of parameter `name`, whatever its type: a TypeError, ValueError or
// OverflowError gets the prefix "argument '{name}', item {index}: " (with ", key '{key}'" before
// the colon where the item is a dict and `key` is known), keeping its cause; any other exception
// (a UnicodeEncodeError, a caller's own) stays as it is and gets the same words as a note.
void name_item_error(const char* name, std::size_t index, const char* key = nullptr);

template <class Entry, class Field>
bool Column::read_ids(std::size_t first, std::span<Entry> chunk, Field field) const {
    if (items_) {
        return read_items<pybytes_to_uuid>(
            first, chunk, false, [&](Entry& entry, NodeId id) { std::invoke(field, entry) = id; });
    }
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        NodeId id;
        std::memcpy(id.bytes.data(), flat_.item(first + k), id.bytes.size());
        inject_fault(id);
        std::invoke(field, chunk[k]) = id;
    }
    return true;
}

template <class Entry, class Field>
bool Column::read_weights(std::size_t first, std::span<Entry> chunk, Field field) const {
    if (items_) {
        return read_items<pyobject_to_float32>(
            first, chunk, false,
            [&](Entry& entry, float weight) { std::invoke(field, entry) = weight; });
    }
    if (flat_.element == FlatColumn::Element::kFloat32) {
        // Bits kept as they are, a NaN's payload included.
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            std::invoke(field, chunk[k]) = flat_.load<float>(first + k);
        }
        return true;
    }
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        std::invoke(field, chunk[k]) = flat_number(first + k);
    }
    return true;
}

template <class Entry, class Field>
bool Column::read_updates(std::size_t first, std::span<Entry> chunk, Field field) const {
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        const char* key = nullptr;
        auto update = pydict_to_node_update(item(first + k), &key);
        if (!update) {
            name_item_error(name_, first + k, key);
            return false;
        }
        std::invoke(field, chunk[k]) = std::move(*update);
    }
    return true;
}

template <class Entry, class Field>
bool Column::read_attribute(NodeAttribute attribute, std::size_t first, std::span<Entry> chunk,
                            Field field) const {
    auto update = [&](Entry& entry) -> NodeUpdate& { return std::invoke(field, entry); };
    const auto set_text = [&](Entry& entry, std::string_view text) {
        if (attribute == NodeAttribute::kLabel) {
            update(entry).set_label(text);
        } else {
            update(entry).set_url(text);
        }
    };
    const auto set_channel = [&](Entry& entry, std::uint8_t value) {
        if (attribute == NodeAttribute::kRed) {
            update(entry).set_red(value);
        } else if (attribute == NodeAttribute::kGreen) {
            update(entry).set_green(value);
        } else {
            update(entry).set_blue(value);
        }
    };
    if (items_) {
        switch (kind_) {
            case Kind::kTexts:
                return read_items<pystr_to_utf8>(
                    first, chunk, true,
                    [&](Entry& entry, const Utf8Text& text) { set_text(entry, text.text); });
            case Kind::kSizes:
                return read_items<pyobject_to_float32>(
                    first, chunk, true,
                    [&](Entry& entry, float size) { update(entry).set_size(size); });
            case Kind::kChannels:
                return read_items<pyobject_to_u8>(first, chunk, true, set_channel);
            default:
                return read_items<pyobject_to_bool>(
                    first, chunk, true,
                    [&](Entry& entry, bool flag) { update(entry).set_show_label(flag); });
        }
    }
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        const std::size_t index = first + k;
        if (!flat_.is_present(index)) continue;
        switch (kind_) {
            case Kind::kTexts:
                set_text(chunk[k], flat_.text(index));
                break;
            case Kind::kSizes:
                update(chunk[k]).set_size(flat_number(index));
                break;
            case Kind::kChannels: {
                const auto channel = flat_channel(index);
                if (!channel) return false;
                set_channel(chunk[k], *channel);
                break;
            }
            default: {
                const auto flag = flat_flag(index);
                if (!flag) return false;
                update(chunk[k]).set_show_label(*flag);
                break;
            }
        }
    }
    return true;
}

template <auto convert, class Entry, class Set>
bool Column::read_items(std::size_t first, std::span<Entry> chunk, bool none_is_absent,
                        Set set) const {
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        PyObject* value = item(first + k);
        if (none_is_absent && value == Py_None) continue;
        const auto converted = convert(value);
        if (!converted) {
            name_item_error(name_, first + k);
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(converted)>,
                                         std::optional<NodeId>>) {
                add_id_hint(value);
            }
            return false;
        }
        set(chunk[k], *converted);
    }
    return true;
}

}  // namespace vorel::ext
