// The JSON number text of a node's 32-bit size: a pure function into the caller's buffer, so that
// rendering a node update allocates nothing for its number. The digits are the shortest ones that
// read back to the same 32-bit float (nearest the exact value, ties to even); where the decimal
// point goes is this format's own rule, so readers see "1000000000000.0" and "1e13", never "1e+13".
#pragma once

#include <bit>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace vorel {

// The longest texts are a sign, "0.", five zeros and nine digits (17 bytes), or a sign, 13
// integer digits and ".0" (16 bytes); the buffer needs more room than that while the text is
// made, 32 leaves ample.
inline constexpr std::size_t kFloat32JsonMaxLength = 17;
inline constexpr std::size_t kFloat32JsonCapacity = 32;

// Writes the text of `value` to `out` (room for kFloat32JsonCapacity bytes) and returns its
// length. NaN and infinities have no JSON number, so they are written null, without a sign.
inline std::size_t float32_to_json(float value, char* out) noexcept {
    constexpr std::uint32_t kSignBit = 0x8000'0000u;
    constexpr std::uint32_t kExponentBits = 0x7f80'0000u;
    // Fixed notation is used for magnitudes from 1e-6 up to, not including, 1e13: the decimal
    // point may stand at most 13 digits after the first digit and at most 5 zeros before it.
    constexpr int kMaxPointPosition = 13;
    constexpr int kMinPointPosition = -5;

    const auto bits = std::bit_cast<std::uint32_t>(value);
    if ((bits & kExponentBits) == kExponentBits) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    char* cursor = out;
    if (bits & kSignBit) *cursor++ = '-';
    const auto magnitude_bits = bits & ~kSignBit;
    if (magnitude_bits == 0) {
        std::memcpy(cursor, "0.0", 3);
        return static_cast<std::size_t>(cursor + 3 - out);
    }

    // The standard library's shortest scientific form, d[.ddd]e±XX, supplies the digits; it is
    // only parsed here, so its own exponent style never reaches the output.
    char scientific[kFloat32JsonCapacity];
    const auto magnitude = std::bit_cast<float>(magnitude_bits);
    const auto [scientific_end, error] = std::to_chars(scientific, scientific + sizeof scientific,
                                                       magnitude, std::chars_format::scientific);
    assert(error == std::errc{});
    (void)error;

    // Every copy below has a fixed size, as long as the longest case (a float32 has at most nine
    // significant digits): the compiler turns those into a few moves, where a copy of a variable
    // length of a few bytes becomes a library call. Bytes copied past the digits land inside
    // `out`'s capacity and are overwritten or left past the returned length.
    constexpr std::size_t kMaxDigits = 9;
    const char* e = scientific + 1;
    while (*e != 'e') ++e;  // at most nine digits and a point: a library call costs more
    const int digit_count = e == scientific + 1 ? 1 : static_cast<int>(e - scientific) - 1;
    char digits[2 * kMaxDigits] = {};
    digits[0] = scientific[0];
    std::memcpy(digits + 1, scientific + 2, kMaxDigits - 1);  // within `scientific`'s capacity
    const char* read = e + 1;
    const bool exponent_negative = *read++ == '-';
    int exponent = 0;
    for (; read != scientific_end; ++read) exponent = exponent * 10 + (*read - '0');
    if (exponent_negative) exponent = -exponent;
    assert(digit_count >= 1 && digit_count <= static_cast<int>(kMaxDigits));
    assert(digits[0] != '0' && digits[digit_count - 1] != '0');

    // Position of the decimal point counted from the first digit, and the power of ten of the
    // last digit.
    const int point = exponent + 1;
    const int last_digit_power = point - digit_count;
    static_assert(kFloat32JsonCapacity >= 1 + kMaxPointPosition + 1 + kMaxDigits);

    if (last_digit_power >= 0 && point <= kMaxPointPosition) {
        std::memcpy(cursor, digits, kMaxDigits);
        cursor += digit_count;
        std::memset(cursor, '0', kMaxPointPosition);
        cursor += last_digit_power;
        std::memcpy(cursor, ".0", 2);
        cursor += 2;
    } else if (point > 0 && point <= kMaxPointPosition) {
        std::memcpy(cursor, digits, kMaxDigits);
        cursor += point;
        *cursor++ = '.';
        std::memcpy(cursor, digits + point, kMaxDigits);
        cursor += digit_count - point;
    } else if (point <= 0 && point >= kMinPointPosition) {
        std::memcpy(cursor, "0.00000", 7);
        cursor += 2 - point;
        std::memcpy(cursor, digits, kMaxDigits);
        cursor += digit_count;
    } else {
        *cursor++ = digits[0];
        if (digit_count > 1) {
            *cursor++ = '.';
            std::memcpy(cursor, digits + 1, kMaxDigits - 1);
            cursor += digit_count - 1;
        }
        *cursor++ = 'e';
        cursor = std::to_chars(cursor, out + kFloat32JsonCapacity, point - 1).ptr;
    }
    return static_cast<std::size_t>(cursor - out);
}

}  // namespace vorel
