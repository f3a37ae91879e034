// Format strings, the checks of a chunk's fields, and float16.
#include "arrow_layout.hpp"

namespace vorel::ext {

namespace {

// Validity, offsets and data for a format with offsets; validity and values for the others.
// check_chunk asks only for formats that are not views, and requires exactly this number.
std::int64_t buffer_count(ArrowFormat format) {
    if (has_offsets(format)) return 3;
    return 2;  // views have at least 3; checked on their own
}

}  // namespace

std::optional<ArrowFormat> parse_arrow_format(std::string_view text) {
    if (text == "w:16") return ArrowFormat::kFixed16;
    if (text == "vz") return ArrowFormat::kBinaryView;
    if (text == "vu") return ArrowFormat::kUtf8View;
    // The longer formats are matched above because this refuses everything but a single character.
    // It also stops an empty text before front(), which needs at least one.
    if (text.size() != 1) return std::nullopt;
    switch (text.front()) {
        case 'z':
            return ArrowFormat::kBinary;
        case 'Z':
            return ArrowFormat::kLargeBinary;
        case 'u':
            return ArrowFormat::kUtf8;
        case 'U':
            return ArrowFormat::kLargeUtf8;
        case 'e':
            return ArrowFormat::kFloat16;
        case 'f':
            return ArrowFormat::kFloat32;
        case 'g':
            return ArrowFormat::kFloat64;
        case 'c':
            return ArrowFormat::kInt8;
        case 'C':
            return ArrowFormat::kUInt8;
        case 's':
            return ArrowFormat::kInt16;
        case 'S':
            return ArrowFormat::kUInt16;
        case 'i':
            return ArrowFormat::kInt32;
        case 'I':
            return ArrowFormat::kUInt32;
        case 'l':
            return ArrowFormat::kInt64;
        case 'L':
            return ArrowFormat::kUInt64;
        case 'b':
            return ArrowFormat::kBool;
        default:
            return std::nullopt;
    }
}

// Only sets the exception; the caller still has to return its own failure value.
void raise_malformed(const char* name, const char* what) {
    PyErr_Format(PyExc_ValueError, "argument '%s': malformed Arrow data: %s", name, what);
}

std::optional<ArrowChunk> check_chunk(const ArrowArray& array, ArrowFormat format,
                                      const char* name) {
    if (array.release == nullptr) {
        raise_malformed(name, "the array was released before it was read");
        return std::nullopt;
    }
    // The length is bounded first, so the subtraction can neither overflow nor go negative.
    // Together they keep offset + length within kMaxItems: a length of kMaxItems leaves room for
    // offset 0 only.
    if (array.length < 0 || array.offset < 0 || array.length > kMaxItems ||
        array.offset > kMaxItems - array.length) {
        raise_malformed(name, "a length or offset out of range");
        return std::nullopt;
    }
    // -1 is Arrow's mark for a count not computed. It also passes the bitmap check below, so
    // without a bitmap such a chunk reads as all valid.
    if (array.null_count < -1) {
        raise_malformed(name, "a negative null count");
        return std::nullopt;
    }
    if (array.n_children != 0 || array.dictionary != nullptr) {
        raise_malformed(name, "children or a dictionary in an array without any");
        return std::nullopt;
    }
    // visit_views takes the last buffer as the sizes and n_buffers - 3 as the number of variadic
    // buffers, so 3 means none.
    const bool buffers_fit =
        is_view(format) ? array.n_buffers >= 3 : array.n_buffers == buffer_count(format);
    if (!buffers_fit || array.buffers == nullptr) {
        raise_malformed(name, "a number of buffers that the format does not have");
        return std::nullopt;
    }
    // The chunk keeps a pointer to `array`, which must outlive it and stay in place.
    ArrowChunk chunk{&array, static_cast<std::size_t>(array.offset),
                     static_cast<std::size_t>(array.length),
                     static_cast<const std::uint8_t*>(array.buffers[0])};
    if (chunk.length == 0) return chunk;
    if (chunk.validity == nullptr && array.null_count > 0) {
        raise_malformed(name, "nulls without a validity bitmap");
        return std::nullopt;
    }
    // The values, or the offsets or views; the data of binary and texts may be absent when every
    // item is empty, which the offsets and views show.
    if (array.buffers[1] == nullptr) {
        raise_malformed(name, "a missing buffer");
        return std::nullopt;
    }
    return chunk;
}

std::uint32_t float16_to_float32_bits(std::uint16_t half) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = half >> 10 & 0x1fu;
    std::uint32_t mantissa = half & 0x3ffu;
    // Infinity (mantissa 0) or NaN: 0x7c00 becomes 0x7f800000. Shifting by 13 aligns the 10
    // mantissa bits with the top of float32's 23.
    if (exponent == 0x1f) return sign | 0x7f80'0000u | mantissa << 13;
    // The exponent biases differ by 127 - 15 = 112.
    if (exponent != 0) return sign | (exponent + 112) << 23 | mantissa << 13;
    // Keeps the sign of zero, and the loop below would never end on a zero mantissa.
    if (mantissa == 0) return sign;
    // A subnormal float16 (mantissa * 2^-24) is a normal float32: shift its leading one into the
    // implicit bit, lowering the exponent of 2^-14 (113 biased) by one per step.
    std::uint32_t biased = 113;
    // For 0x0001, ten shifts bring `biased` to 103, which is 2^-24.
    while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --biased;
    }
    // The mask drops the leading one, which would otherwise land on the exponent's lowest bit.
    return sign | biased << 23 | (mantissa & 0x3ffu) << 13;
}

}  // namespace vorel::ext
