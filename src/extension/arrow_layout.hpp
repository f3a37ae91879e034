// The layouts of the Arrow formats that this module reads, and the items of a chunk reached
// through its buffers. Everything a chunk says is checked against everything else it says before
// an item is read: the producer can hand over anything. The buffers' sizes are not part of the
// interface, so they are taken from the lengths, offsets and views, which are checked against
// each other, never against memory.
#pragma once

#include "arrow_import.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace vorel::ext {

static_assert(std::endian::native == std::endian::little,
              "Arrow buffers are read in the machine's byte order, assumed little-endian");

enum class ArrowFormat {
    kFixed16,      // w:16
    kBinary,       // z
    kLargeBinary,  // Z
    kBinaryView,   // vz
    kUtf8,         // u
    kLargeUtf8,    // U
    kUtf8View,     // vu
    kFloat16,      // e
    kFloat32,      // f
    kFloat64,      // g
    kInt8,         // c
    kUInt8,        // C
    kInt16,        // s
    kUInt16,       // S
    kInt32,        // i
    kUInt32,       // I
    kInt64,        // l
    kUInt64,       // L
    kBool,         // b
};

// Empty for a format this module does not read.
std::optional<ArrowFormat> parse_arrow_format(std::string_view text);

inline bool is_integer(ArrowFormat format) {
    return format >= ArrowFormat::kInt8 && format <= ArrowFormat::kUInt64;
}
inline bool is_view(ArrowFormat format) {
    return format == ArrowFormat::kBinaryView || format == ArrowFormat::kUtf8View;
}
inline bool has_offsets(ArrowFormat format) {
    return format == ArrowFormat::kBinary || format == ArrowFormat::kLargeBinary ||
           format == ArrowFormat::kUtf8 || format == ArrowFormat::kLargeUtf8;
}
inline bool has_large_offsets(ArrowFormat format) {
    return format == ArrowFormat::kLargeBinary || format == ArrowFormat::kLargeUtf8;
}

// ValueError "argument '{name}': malformed Arrow data: {what}".
void raise_malformed(const char* name, const char* what);

// No count is trusted to be small: every item offset, times the widest item, must stay an offset
// that pointer arithmetic can take.
constexpr std::int64_t kMaxItems = std::numeric_limits<std::ptrdiff_t>::max() / 16;

// One chunk whose fields agree with its format: `length` items from item `offset` of its
// buffers on.
struct ArrowChunk {
    const ArrowArray* array;
    std::size_t offset;
    std::size_t length;
    const std::uint8_t* validity;  // null when every item is valid

    const std::byte* buffer(std::int64_t index) const noexcept {
        return static_cast<const std::byte*>(array->buffers[index]);
    }
    bool valid(std::size_t index) const noexcept {
        if (validity == nullptr) return true;
        const std::size_t bit = offset + index;
        return (validity[bit / 8] >> (bit % 8) & 1) != 0;
    }
    template <class T>
    T load(std::int64_t buffer_index, std::size_t index) const noexcept {
        T value;
        std::memcpy(&value, buffer(buffer_index) + index * sizeof(T), sizeof value);
        return value;
    }
};

// The chunk once its fields agree with the format; empty with ValueError set otherwise. What
// depends on the items (offsets, views) is checked as they are read.
std::optional<ArrowChunk> check_chunk(const ArrowArray& array, ArrowFormat format,
                                      const char* name);

// The float32 bits of a float16, exactly: every float16 is a float32. A NaN keeps its payload.
std::uint32_t float16_to_float32_bits(std::uint16_t half) noexcept;

// Items located by offsets: every offset from the first on, nulls' included, must not fall, and
// none may point into a missing data buffer.
template <class Offset, class Visit>
bool visit_offsets(const ArrowChunk& chunk, const char* name, Visit& visit) {
    const std::byte* data = chunk.buffer(2);
    Offset start = chunk.load<Offset>(1, chunk.offset);
    if (start < 0) {
        raise_malformed(name, "a negative offset");
        return false;
    }
    for (std::size_t i = 0; i < chunk.length; ++i) {
        const Offset end = chunk.load<Offset>(1, chunk.offset + i + 1);
        if (end < start) {
            raise_malformed(name, "offsets that decrease");
            return false;
        }
        if (end > start && data == nullptr) {
            raise_malformed(name, "a missing buffer");
            return false;
        }
        const bool valid = chunk.valid(i);
        std::string_view bytes;
        if (valid && end > start) {
            bytes = {reinterpret_cast<const char*>(data) + start,
                     static_cast<std::size_t>(end - start)};
        }
        if (!visit(i, bytes, valid)) return false;
        start = end;
    }
    return true;
}

// A view: an int32 length, then up to 12 bytes inline, or else 4 prefix bytes, the index of a
// variadic buffer and an offset into it.
template <class Visit>
bool visit_views(const ArrowChunk& chunk, const char* name, Visit& visit) {
    const auto& array = *chunk.array;
    const std::int64_t variadic = array.n_buffers - 3;
    const std::byte* sizes = chunk.buffer(array.n_buffers - 1);
    if (variadic > 0 && sizes == nullptr) {
        raise_malformed(name, "a missing buffer");
        return false;
    }
    for (std::size_t i = 0; i < chunk.length; ++i) {
        const bool valid = chunk.valid(i);
        std::string_view bytes;
        if (valid) {
            const std::byte* view = chunk.buffer(1) + (chunk.offset + i) * 16;
            std::int32_t length;
            std::memcpy(&length, view, sizeof length);
            if (length < 0) {
                raise_malformed(name, "a view of negative length");
                return false;
            }
            if (length <= 12) {
                bytes = {reinterpret_cast<const char*>(view) + 4, static_cast<std::size_t>(length)};
            } else {
                std::int32_t index;
                std::int32_t offset;
                std::memcpy(&index, view + 8, sizeof index);
                std::memcpy(&offset, view + 12, sizeof offset);
                std::int64_t size = 0;
                if (index >= 0 && index < variadic) {
                    std::memcpy(&size, sizes + index * sizeof size, sizeof size);
                }
                const std::byte* data =
                    index >= 0 && index < variadic ? chunk.buffer(2 + index) : nullptr;
                if (data == nullptr || offset < 0 || offset > size - length) {
                    raise_malformed(name, "a view outside its data buffer");
                    return false;
                }
                bytes = {reinterpret_cast<const char*>(data) + offset,
                         static_cast<std::size_t>(length)};
            }
        }
        if (!visit(i, bytes, valid)) return false;
    }
    return true;
}

// Calls visit(index, bytes, valid) for each item of a binary or text chunk in order, until visit
// returns false; the bytes of a null item are empty. The offsets or views are checked on the
// way. False with an exception set when they are malformed or visit fails.
template <class Visit>
bool visit_binary(const ArrowChunk& chunk, ArrowFormat format, const char* name, Visit& visit) {
    if (is_view(format)) return visit_views(chunk, name, visit);
    if (has_large_offsets(format)) return visit_offsets<std::int64_t>(chunk, name, visit);
    return visit_offsets<std::int32_t>(chunk, name, visit);
}

}  // namespace vorel::ext
