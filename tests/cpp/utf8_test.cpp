// UTF-8 validity: the boundaries of each sequence length, and faults placed where the word-wide
// ASCII skip hands over to the byte-wise check.
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace vorel {
namespace {

struct Utf8Case {
    std::string_view text;
    bool valid;
};

// Printed by its bytes in hex; gtest's fallback would dump the struct's padding as well.
void PrintTo(const Utf8Case& c, std::ostream* out) {
    *out << (c.valid ? "valid" : "invalid");
    for (const char byte : c.text) {
        *out << ' ' << std::hex << static_cast<int>(static_cast<unsigned char>(byte)) << std::dec;
    }
}

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAloneAndAfterAWordOfAscii) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    // Shifted across the 8-byte skip, both at the end of the text and before more of it.
    for (const std::string prefix : {"a", "abcdefg", "abcdefgh", "abcdefghijklmno"}) {
        EXPECT_EQ(is_valid_utf8(prefix + std::string(c.text)), c.valid) << prefix;
        EXPECT_EQ(is_valid_utf8(prefix + std::string(c.text) + "tail!..."), c.valid) << prefix;
    }
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(Utf8Case{""sv, true}, Utf8Case{"plain ascii\x7f"sv, true},
                      Utf8Case{"\0"sv, true},  // NUL is a valid character
                      Utf8Case{"\xc2\x80"sv, true}, Utf8Case{"\xdf\xbf"sv, true},
                      Utf8Case{"\xe0\xa0\x80"sv, true}, Utf8Case{"\xed\x9f\xbf"sv, true},
                      Utf8Case{"\xee\x80\x80"sv, true}, Utf8Case{"\xf0\x90\x80\x80"sv, true},
                      Utf8Case{"\xf4\x8f\xbf\xbf"sv, true},
                      // a stray continuation byte, lead bytes that are never valid
                      Utf8Case{"\x80"sv, false}, Utf8Case{"\xc0\x80"sv, false},
                      Utf8Case{"\xc1\xbf"sv, false}, Utf8Case{"\xf5\x80\x80\x80"sv, false},
                      Utf8Case{"\xff"sv, false},
                      // overlong, surrogate, past U+10FFFF
                      Utf8Case{"\xe0\x9f\xbf"sv, false}, Utf8Case{"\xed\xa0\x80"sv, false},
                      Utf8Case{"\xf0\x8f\xbf\xbf"sv, false}, Utf8Case{"\xf4\x90\x80\x80"sv, false},
                      // cut short, or a continuation replaced
                      Utf8Case{"\xe2\x82"sv, false}, Utf8Case{"\xf0\x90\x80"sv, false},
                      Utf8Case{"\xe2\x82x"sv, false}, Utf8Case{"\xf0\x90\x80x"sv, false}));

}  // namespace
}  // namespace vorel
