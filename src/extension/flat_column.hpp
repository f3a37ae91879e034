// A column of a bulk call laid out flat in memory, whatever form the caller handed it in: a
// buffer (read in place when it is contiguous, gathered when it is strided), an Arrow array or
// stream (read in place where its layout allows, gathered otherwise), or a list that a packer
// turned into a few flat arrays. Reading one never runs Python code, so a bulk call over flat
// columns can go chunk by chunk; the owners of the memory live beside it, in the Column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace vorel::ext {

// What a column of a bulk method stands for, which decides the forms and values it may take.
enum class ColumnKind {
    kIds,       // node ids, 16 bytes each; never absent
    kWeights,   // edge weights; never absent
    kUpdates,   // node update dicts (lists and tuples only)
    kTexts,     // label, url: UTF-8 texts, or absent
    kSizes,     // size: numbers, or absent
    kChannels,  // red, green, blue: integers 0 to 255, or absent
    kFlags,     // show_label: booleans (0 or 1), or absent
};

struct FlatColumn {
    enum class Element : std::uint8_t {
        kId,       // 16 bytes
        kFloat32,  // read bit for bit
        kFloat64,  // rounded to float32 as a Python float is
        kInt64,    // integers of any width, widened; a channel or flag checks its range on read
        kUInt8,    // one byte, unsigned
        kBool,     // one byte, 0 or 1
        kText,     // UTF-8, item i from offsets[i] to offsets[i + 1] in data
    };

    Element element = Element::kId;
    std::size_t length = 0;
    // Fixed-width elements: item i at data + i * item_size(). Texts: the bytes of every item.
    const std::byte* data = nullptr;
    // Texts only: length + 1 offsets into data.
    const std::uint64_t* offsets = nullptr;
    // One byte per item, 0 where the item is absent (an Arrow null, a None); null when every item
    // is present.
    const std::uint8_t* present = nullptr;

    // Storage for what had to be gathered or converted. A vector's move keeps its elements where
    // they are, so the pointers above stay valid when the column moves.
    std::vector<std::byte> data_storage;
    std::vector<std::uint64_t> offsets_storage;
    std::vector<std::uint8_t> present_storage;

    std::size_t item_size() const noexcept {
        switch (element) {
            case Element::kId:
                return 16;
            case Element::kFloat64:
            case Element::kInt64:
                return 8;
            case Element::kFloat32:
                return 4;
            default:
                return 1;
        }
    }
    bool is_present(std::size_t index) const noexcept {
        return present == nullptr || present[index] != 0;
    }
    const std::byte* item(std::size_t index) const noexcept { return data + index * item_size(); }
    std::string_view text(std::size_t index) const noexcept {
        return {reinterpret_cast<const char*>(data) + offsets[index],
                static_cast<std::size_t>(offsets[index + 1] - offsets[index])};
    }
    template <class T>
    T load(std::size_t index) const noexcept {
        T value;
        std::memcpy(&value, item(index), sizeof value);
        return value;
    }
};

}  // namespace vorel::ext
