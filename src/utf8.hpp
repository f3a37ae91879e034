// UTF-8 validity, one rule for the reader of the byte form and for the texts that the extension
// takes in without a Python str in between (Arrow text columns): no overlong form, no surrogate,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorel {

// The length (2 to 4) of the valid multi-byte sequence that starts at `at`, or 0 when none
// starts there. Reads nothing at or past `end`.
inline std::size_t utf8_sequence_length(const char* at, const char* end) noexcept {
    const auto byte = [&](std::ptrdiff_t i) {
        return at + i < end ? static_cast<unsigned char>(at[i]) : 0u;
    };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // below: overlong
        if (lead == 0xed) high = 0x9f;  // above: a surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // below: overlong
        if (lead == 0xf4) high = 0x8f;  // above: past U+10FFFF
    } else {
        return 0;
    }
    const unsigned second = byte(1);
    if (second < low || second > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(static_cast<std::ptrdiff_t>(i)) & 0xc0) != 0x80) return 0;
    }
    return length;
}

// Whether the whole of `text` is valid UTF-8. ASCII, the common case, is skipped a word at a time.
inline bool is_valid_utf8(std::string_view text) noexcept {
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        if (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            if ((word & 0x8080'8080'8080'8080u) == 0) {
                at += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(*at) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = utf8_sequence_length(at, end);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace vorel
