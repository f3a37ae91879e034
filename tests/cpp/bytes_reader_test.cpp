// The reader: node update texts in the writer's form, refusals of every other form with their
// exact messages, and random diffs that must come back with the same contents.
#include "bytes_reader.hpp"
#include "bytes.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorel {
namespace {

// A refusal is recorded with ADD_FAILURE, which marks the test as failed but does not stop it. The
// caller goes on with an empty update, so one bad text does not hide the results of the texts
// after it in a loop.
NodeUpdate read_json(std::string_view text) {
    auto result = node_update_from_json(text);
    if (auto* error = std::get_if<DecodeError>(&result)) {
        ADD_FAILURE() << text << ": " << error->message;
        return {};
    }
    // The variant is local to this call, so its update is moved out instead of copied.
    return std::move(std::get<NodeUpdate>(result));
}

// Turns either outcome into a string that can be compared with an expected message. An unwanted
// acceptance gives "accepted", which equals none of the expected messages and so shows up as a
// plain mismatch.
std::string refusal_of_json(std::string_view text) {
    auto result = node_update_from_json(text);
    if (auto* error = std::get_if<DecodeError>(&result)) return error->message;
    return "accepted";
}

TEST(NodeUpdateFromJson, ReadsTheWritersTextsBack) {
    NodeUpdate full;
    // Mixes characters that the writer escapes (quote, newline, tab, 0x01, backslash) with those
    // it copies as they are (slash, é, 0x7f).
    full.set_label("Hub \"A\"\n\t\x01\\/é\x7f");
    full.set_size(2.5f);
    full.set_url(std::string(40, 'u'));
    full.set_red(255);
    // Zero here and false below are set values, not absent ones. A reader or writer that treated
    // them as "not set" would fail the comparison.
    full.set_green(0);
    full.set_blue(9);
    full.set_show_label(false);
    // The empty update covers the text {} with no members. `full` is moved from here and must not
    // be used afterwards.
    const NodeUpdate updates[] = {NodeUpdate{}, std::move(full)};
    for (const auto& update : updates) {
        EXPECT_EQ(read_json(node_update_to_json(update)), update);
    }
}

// Strings are scanned eight bytes at a time: a byte that needs care must be found wherever it
// stands in a word, including right after a run of plain bytes.
TEST(NodeUpdateFromJson, SpecialBytesAtEveryPositionOfAWord) {
    // Takes in both edges of the special ranges: 0x1f is the last control byte and must be
    // escaped, 0x7f is above it and is copied. The last two are sequences of two and four bytes,
    // which can straddle the border between two words.
    const std::string_view specials[] = {"\"", "\\", "\n", "\x1f", "\x7f", "é", "😀"};
    // Twenty positions run through more than two words, so a special byte meets each of the eight
    // places in a word at least twice, wherever the scan's words happen to start. The ten b's
    // after it leave at least one more full word to scan.
    for (std::size_t position = 0; position < 20; ++position) {
        for (const auto special : specials) {
            const std::string label =
                std::string(position, 'a') + std::string(special) + "bbbbbbbbbb";
            NodeUpdate update;
            update.set_label(label);
            EXPECT_EQ(read_json(node_update_to_json(update)).label(), label);
        }
        // The prefix {"label":" takes ten bytes, offsets 0 to 9, so the tab stands at 10 +
        // position: with three a's before it the refusal must name offset 13.
        const std::string raw_tab = R"({"label":")" + std::string(position, 'a') + "\t\"}";
        EXPECT_EQ(refusal_of_json(raw_tab),
                  "node update text: control character in a string at offset " +
                      std::to_string(10 + position));
    }
}

// Every float32 the writer can produce must read back to the same bits: the shortest digits the
// writer chose round to exactly that value. Walks every exponent and subnormals.
TEST(NodeUpdateFromJson, SizesReadBackBitForBit) {
    std::mt19937 random(7);
    // Bit patterns, not values: both zeros, the smallest subnormals, the largest subnormal
    // 0x7fffff beside the smallest normal 0x800000, and the largest finite value with either sign.
    std::vector<std::uint32_t> patterns = {0,          0x80000000u, 1,          2,
                                           3,          0x7fffff,    0x800000,   0x7f7fffff,
                                           0xff7fffff, 0x3f800000,  0x3eaaaaab, 0x4cbebc20};
    // Stops before exponent 255, which holds the infinities and NaNs: those are written as null
    // and cannot come back with their own bits. The two patterns added are the lowest and highest
    // mantissa of the exponent, so exponent 0 gives zero and the largest subnormal.
    for (std::uint32_t exponent = 0; exponent < 255; ++exponent) {
        patterns.push_back(exponent << 23);
        patterns.push_back(exponent << 23 | 0x7fffff);
    }
    // The remainder keeps the magnitude below 0x7f800000, the pattern of infinity, so the value is
    // finite; the second draw supplies the sign bit. Both % and << bind tighter than |, so no
    // parentheses are needed around them.
    for (int i = 0; i < 20000; ++i)
        patterns.push_back(random() % 0x7f800000u | (random() & 1) << 31);
    for (const std::uint32_t bits : patterns) {
        NodeUpdate update;
        update.set_size(std::bit_cast<float>(bits));
        const auto text = node_update_to_json(update);
        const auto size = read_json(text).size();
        ASSERT_TRUE(size.has_value()) << text;
        // Compared as bits because float equality takes 0.0 and -0.0 for the same value and would
        // miss a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*size), bits) << text;
    }
}

// A random text the writer may be given: valid UTF-8 built from the bytes it escapes, those it
// copies although another writer might escape them, and characters of every UTF-8 length.
std::string random_text(std::mt19937& random) {
    // The NUL piece needs its explicit length: built from a plain literal, the view would end at
    // the NUL and be empty, and the character would not be tested at all.
    static const std::string_view pieces[] = {
        "\"",   "\\",        "/",    "\x7f",   "\b",
        "\t",   "\n",        "\f",   "\r",     std::string_view("\0", 1),
        "\x01", "\x1b",      "\x1f", "a",      "Z",
        "0",    "{",         "}",    ",",      ":",
        " ",    "u",         "é",    "\u2028", "\uffff",
        "😀",    "\U0010ffff"};
    std::string text;
    // A lower bound, not an exact length: the loop adds whole pieces until it is reached, so a
    // text of 9 bytes with a target of 10 can end at 13 when a four-byte character comes last. A
    // target of 0 gives an empty text, which is still a set member.
    const std::size_t length = random() % 8 == 0 ? random() % 200 : random() % 20;
    while (text.size() < length) {
        if (random() % 3 == 0) {
            text += static_cast<char>(0x20 + random() % 0x5f);  // any printable ASCII
        } else {
            // Whole pieces are appended, so a multi-byte character is not split and the text stays
            // valid UTF-8.
            text += pieces[random() % std::size(pieces)];
        }
    }
    return text;
}

// Everything the writer can write reads back as the same update and is written again as the
// same text: random updates of random texts, colours, flags and float32 bit patterns (NaN,
// infinities, subnormals and both zeros among them).
TEST(NodeUpdateFromJson, RandomUpdatesReadBackToTheirOwnText) {
    std::mt19937 random(23);
    // The patterns from 0x7f800000 up to 0xffffffff in the list are the infinities and three NaNs
    // with different bits. They all lose their bits on the way, since the writer has just null for
    // them.
    const std::uint32_t special_sizes[] = {0,           0x80000000u, 1,           0x807fffffu,
                                           0x00800000u, 0x7f7fffffu, 0x7f800000u, 0xff800000u,
                                           0x7fc00000u, 0x7f800001u, 0xffffffffu, 0x3f800000u};
    for (int i = 0; i < 50000; ++i) {
        NodeUpdate update;
        if (random() % 2) update.set_label(random_text(random));
        if (random() % 2) {
            // One size in four comes from the list. Among the raw 32-bit patterns only about one
            // in 256 has the exponent of an infinity or NaN, so without the list the null case
            // would be much rarer.
            update.set_size(std::bit_cast<float>(
                random() % 4 == 0 ? special_sizes[random() % std::size(special_sizes)]
                                  : static_cast<std::uint32_t>(random())));
        }
        if (random() % 2) update.set_url(random_text(random));
        if (random() % 2) update.set_red(static_cast<std::uint8_t>(random()));
        if (random() % 2) update.set_green(static_cast<std::uint8_t>(random()));
        if (random() % 2) update.set_blue(static_cast<std::uint8_t>(random()));
        if (random() % 2) update.set_show_label(random() % 2 == 0);
        const std::string text = node_update_to_json(update);
        const NodeUpdate read = read_json(text);
        // Texts are compared before the updates, as this holds for non-finite sizes too: infinity
        // is written as null, read as NaN and written as null again.
        ASSERT_EQ(node_update_to_json(read), text);
        // A size written null reads back as NaN; every other field comes back as it was.
        if (update.size() && !std::isfinite(*update.size())) {
            ASSERT_TRUE(std::isnan(*read.size())) << text;
            // Gives the original the NaN that was read, so that the comparison below can still
            // check the other fields. It relies on NodeUpdate's equality holding for two equal NaN
            // bit patterns, which a plain float == would not.
            update.set_size(*read.size());
        }
        ASSERT_EQ(read, update) << text;
    }
}

// Every spelling of an update but the writer's is refused, at the first byte the writer would
// have written otherwise; a text that is not an update at all keeps the parser's own message,
// even when a spelling fault comes before its fault.
TEST(NodeUpdateFromJson, RefusesEveryOtherSpellingOfAnUpdate) {
    const std::string_view accepted[] = {
        R"({})",
        R"({"size":null})",
        R"({"size":-0.0})",
        R"({"size":1e-45})",
        R"({"size":1e13})",
        R"({"size":0.000001})",
        R"({"label":"\u001b\u0000\b\t\n\f\r\"\\/)"
        "\x7f\xc3\xa9\"}",
        R"({"label":"a","size":1.0,"url":"b","red":0,"green":10,"blue":255,"showLabel":false})",
    };
    for (const auto text : accepted) {
        // Writing the update again ties the table to the writer: if the writer's form changed,
        // this would fail even though the reader still accepted the text.
        EXPECT_EQ(node_update_to_json(read_json(text)), text);
    }
    const struct {
        std::string_view text;
        std::size_t offset;
    } noncanonical[] = {
        {R"({ "label" : "A" })", 1},
        {R"( {})", 0},
        {R"({ })", 1},
        {R"({} )", 2},
        {"{\"red\":1\t}", 8},
        {"\r\n{}", 0},
        {R"({"label":"\u0041"})", 10},
        {R"({"label":"\/"})", 10},
        {R"({"label":"a\u00e9"})", 11},
        {R"({"label":"\ud83d\ude00"})", 10},
        {R"({"label":"\u0022"})", 10},
        {R"({"label":"\u005c"})", 10},
        {R"({"label":"\u000a"})", 10},
        {R"({"label":"\u0008"})", 10},
        {R"({"label":"\u001B"})", 10},
        {R"({"label":"\u007f"})", 10},
        {R"({"l\u0061bel":"A"})", 3},
        {R"({"size":1})", 9},
        {R"({"size":0})", 9},
        {R"({"size":-0})", 10},
        {R"({"size":1.00})", 11},
        {R"({"size":1e0})", 9},
        {R"({"size":1E0})", 9},
        {R"({"size":2.5e+0})", 11},
        {R"({"size":1.4E-45})", 9},
        {R"({"size":10000000000000.0})", 9},
        {R"({"size":1e12})", 9},
        {R"({"size":0.1000000015})", 11},
        {R"({"size":1.0,"label":"A"})", 12},
        {R"({"showLabel":true,"red":1})", 18},
        {R"({"url":"u","label":"l"})", 11},
        {R"({"blue":1,"green":1,"red":1})", 10},
    };
    for (const auto& [text, offset] : noncanonical) {
        EXPECT_EQ(refusal_of_json(text),
                  "node update text: not in canonical form at offset " + std::to_string(offset))
            << text;
    }
    // Most of these hold a spelling fault before the real one. In { "label":"a","colour":1} the
    // space at offset 1 is not the writer's, yet the refusal names the unknown member at 14. The
    // reader may therefore report a spelling fault only when the rest of the text parses as an
    // update.
    const struct {
        std::string_view text;
        std::string_view message;
    } not_updates[] = {
        {R"({"size":+1})",
         "node update text: member \"size\" must be a number or null at offset 8"},
        {R"({"red":1,"red":1})", "node update text: repeated member \"red\" at offset 9"},
        {R"({"size":1.0,"label":"A","size":1.0})",
         "node update text: repeated member \"size\" at offset 24"},
        {R"({ "label":"a","colour":1})",
         "node update text: unknown member \"colour\" at offset 14"},
        {R"({"size":1.00,"red":01})",
         "node update text: member \"red\" must be an integer from 0 to 255 at offset 19"},
        {"{\"label\":\"\\/\",\"url\":\"\x80\"}", "node update text: invalid UTF-8 at offset 21"},
    };
    for (const auto& [text, message] : not_updates) {
        EXPECT_EQ(refusal_of_json(text), message) << text;
    }
}

// What the reader accepts is what the writer writes: texts of random updates, mutated with edits
// that keep many of them JSON (whitespace, other spellings of numbers and characters, members
// moved), are refused or read to an update whose text is the mutated text itself.
TEST(NodeUpdateFromJson, AcceptsNoTextButTheWritersOwn) {
    static const std::string_view insertions[] = {
        " ", "\n", "\t", "\r",  "0",       "00",      ".0",      "e0",      "E0",  "e+0",  "e-1",
        "-", "+",  "1",  "\\/", "\\u0041", "\\u00e9", "\\u001B", "\\u001b", "\\n", "\\\"", "\\\\",
        ",", "\"", "a",  "é",   "}",       "{",       ":",       "null",    "true"};
    std::mt19937 random(29);
    std::size_t accepted = 0, refused_as_noncanonical = 0;
    for (int i = 0; i < 100000; ++i) {
        NodeUpdate update;
        if (random() % 2) update.set_label(random_text(random));
        if (random() % 2) {
            // Finite by construction, from -1000 to 1999, with divisors from 1 to 64. Many
            // quotients need several digits, which gives the edits below digits to change, drop or
            // extend.
            update.set_size(static_cast<float>(random() % 2000) / (1 + random() % 64) -
                            (random() % 3 == 0 ? 1000.0f : 0.0f));
        }
        if (random() % 3 == 0) update.set_url(random_text(random));
        // Small values leave room for an inserted digit: 7 can become 17, still in range, or 07,
        // which is no integer to the parser.
        if (random() % 3 == 0) update.set_red(static_cast<std::uint8_t>(random() % 20));
        if (random() % 3 == 0) update.set_green(static_cast<std::uint8_t>(random()));
        if (random() % 3 == 0) update.set_blue(static_cast<std::uint8_t>(random()));
        if (random() % 3 == 0) update.set_show_label(random() % 2 == 0);
        std::string text;
        if (random() % 8 == 0) {
            // The members of the writer's text, each written alone, joined in a random order.
            std::vector<NodeUpdate> alone;
            // `emplace_back` returns the new element, so the setter fills an update that holds
            // this one member. The lines up to showLabel follow the writer's member order, so
            // before the shuffle the joined text would be the writer's own.
            if (const auto label = update.label()) alone.emplace_back().set_label(*label);
            if (const auto size = update.size()) alone.emplace_back().set_size(*size);
            if (const auto url = update.url()) alone.emplace_back().set_url(*url);
            if (const auto red = update.red()) alone.emplace_back().set_red(*red);
            if (const auto green = update.green()) alone.emplace_back().set_green(*green);
            if (const auto blue = update.blue()) alone.emplace_back().set_blue(*blue);
            if (const auto show = update.show_label()) alone.emplace_back().set_show_label(*show);
            std::vector<std::string> members;
            for (const auto& one : alone) {
                const std::string member = node_update_to_json(one);
                // Strips the braces: {"red":1} has nine characters, and the seven from offset 1
                // are "red":1.
                members.push_back(member.substr(1, member.size() - 2));
            }
            // With fewer than two members, or when the shuffle happens to keep the order, the
            // result is the writer's text and can be accepted. Other orders have no spelling fault
            // besides the order itself.
            std::shuffle(members.begin(), members.end(), random);
            text = "{";
            for (const auto& member : members) text += (text.size() > 1 ? "," : "") + member;
            text += "}";
        } else {
            text = node_update_to_json(update);
            for (int edits = 1 + random() % 2; edits > 0; --edits) {
                // May equal the size. Inserting there appends, and erasing there removes nothing;
                // a count that runs past the end is cut short by `erase`. An earlier edit may have
                // left the text empty, in which case this is 0.
                const std::size_t at = random() % (text.size() + 1);
                switch (random() % 3) {
                    case 0:
                        text.insert(at, insertions[random() % std::size(insertions)]);
                        break;
                    case 1:
                        text.erase(at, 1 + random() % 3);
                        break;
                    default:
                        // Replacement, unlike the other edits, needs an existing byte. The literal
                        // has 25 characters, so the remainder picks one of them and leaves out its
                        // terminating NUL.
                        if (at < text.size())
                            text[at] = "0123456789.eE+-\" ,:{}ab\\/"[random() % 25];
                }
            }
        }
        // Three outcomes are possible: accepted, refused for its spelling, or refused by the
        // parser. The last is not counted, and covers edits that broke the JSON or split a UTF-8
        // sequence.
        auto result = node_update_from_json(text);
        if (const auto* read = std::get_if<NodeUpdate>(&result)) {
            ++accepted;
            // Checked against the mutated text and not against `update`, because an edit inside a
            // label or number may have made a different update that is just as acceptable.
            ASSERT_EQ(node_update_to_json(*read), text);
        } else if (std::get<DecodeError>(result).message.starts_with(
                       "node update text: not in canonical form")) {
            ++refused_as_noncanonical;
        }
    }
    // Without these floors the test could pass emptily, for example if nearly all edits produced
    // broken JSON and the assertion above hardly ran. More than a tenth of the 100000 texts must
    // land in each group.
    EXPECT_GT(accepted, 10000u);
    EXPECT_GT(refused_as_noncanonical, 10000u);
}

// A broken number is reported at its start, so 1. gives 8, but in 01 the 0 is a whole number and
// the 1 at offset 9 is what stands in the way. A repeated name is recognised after its escapes are
// decoded, while the message quotes it as spelled. A size that would overflow or vanish to zero is
// refused, not rounded to infinity or 0.
TEST(NodeUpdateFromJson, RefusesWithExactMessages) {
    // Invalid UTF-8 is reported at the lead byte of the sequence. In \xe2\x82 followed by a quote,
    // the third byte is no continuation byte, so the offset is 10 and not 12. The same sequence
    // cut off by the end of the text gives the same message, not "text ends early".
    const struct {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"", "node update text: text ends early at offset 0"},
        {"[]", "node update text: expected '{' at offset 0"},
        {"{} {}", "node update text: unexpected data after the object at offset 3"},
        {R"({"label":"a",})", "node update text: expected '\"' at offset 13"},
        {R"({"label" "a"})", "node update text: expected ':' at offset 9"},
        {R"({"label":"a" "url":"b"})", "node update text: expected ',' or '}' at offset 13"},
        {R"({"label":"a")", "node update text: text ends early at offset 12"},
        {R"({"colour":1})", "node update text: unknown member \"colour\" at offset 1"},
        {R"({"show_label":true})", "node update text: unknown member \"show_label\" at offset 1"},
        {R"({"red":1,"r\u0065d":2})",
         "node update text: repeated member \"r\\u0065d\" at offset 9"},
        {R"({"label":null})", "node update text: member \"label\" must be a string at offset 9"},
        {R"({"url":1})", "node update text: member \"url\" must be a string at offset 7"},
        {R"({"size":"1"})",
         "node update text: member \"size\" must be a number or null at offset 8"},
        {R"({"size":nul})", "node update text: invalid literal at offset 8"},
        {R"({"size":01})", "node update text: expected ',' or '}' at offset 9"},
        {R"({"size":1.})", "node update text: invalid number at offset 8"},
        {R"({"size":-})", "node update text: invalid number at offset 8"},
        {R"({"size":1e})", "node update text: invalid number at offset 8"},
        {R"({"size":3.4028236e38})",
         "node update text: member \"size\" is out of the 32-bit float range at offset 8"},
        {R"({"size":1e-50})",
         "node update text: member \"size\" is out of the 32-bit float range at offset 8"},
        {R"({"red":256})",
         "node update text: member \"red\" must be an integer from 0 to 255 at offset 7"},
        {R"({"green":-1})",
         "node update text: member \"green\" must be an integer from 0 to 255 at offset 9"},
        {R"({"blue":1.0})",
         "node update text: member \"blue\" must be an integer from 0 to 255 at offset 8"},
        {R"({"blue":07})",
         "node update text: member \"blue\" must be an integer from 0 to 255 at offset 8"},
        {R"({"red":1e2})",
         "node update text: member \"red\" must be an integer from 0 to 255 at offset 7"},
        {R"({"showLabel":1})",
         "node update text: member \"showLabel\" must be true or false at offset 13"},
        {R"({"showLabel":tru})", "node update text: invalid literal at offset 13"},
        {"{\"label\":\"a\tb\"}", "node update text: control character in a string at offset 11"},
        {R"({"label":"\x"})", "node update text: invalid escape at offset 10"},
        {R"({"label":"\u12G4"})", "node update text: invalid \\u escape at offset 10"},
        {R"({"label":"\ud800"})",
         "node update text: unpaired surrogate in a \\u escape at offset 10"},
        {R"({"label":"\udc00\ud800"})",
         "node update text: unpaired surrogate in a \\u escape at offset 10"},
        {R"({"label":"\ud800\u0041"})",
         "node update text: unpaired surrogate in a \\u escape at offset 10"},
        {"{\"label\":\"a\xff\"}", "node update text: invalid UTF-8 at offset 11"},
        {"{\"label\":\"\xc0\x80\"}", "node update text: invalid UTF-8 at offset 10"},
        {"{\"label\":\"\xed\xa0\x80\"}", "node update text: invalid UTF-8 at offset 10"},
        {"{\"label\":\"\xf4\x90\x80\x80\"}", "node update text: invalid UTF-8 at offset 10"},
        {"{\"label\":\"\xe2\x82\"}", "node update text: invalid UTF-8 at offset 10"},
        {"{\"label\":\"\xe2\x82", "node update text: invalid UTF-8 at offset 10"},
        {"{\"\xff\":1}", "node update text: invalid UTF-8 at offset 2"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(refusal_of_json(text), message) << text;
    }
}

// --- Byte form ---

struct Bytes {
    // Bytes written so far. The methods append to or shorten this buffer and return the object, so
    // a whole byte form can be spelled as one chain; the test tables copy the result before the
    // temporary ends.
    std::vector<std::byte> data;
    // Eight bytes, lowest first, whatever the byte order of the machine: count(1) appends 01 and
    // then seven zero bytes. Serves for lengths as well as counts.
    Bytes& count(std::uint64_t n) {
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::byte>(n >> (8 * i)));
        return *this;
    }
    // The length, then the first `length` bytes of counting_id(first) (all of them at most).
    Bytes& id(std::uint8_t first, std::uint64_t length = 16) {
        count(length);
        const NodeId counted = counting_id(first);
        for (std::uint8_t i = 0; i < length && i < 16; ++i) {
            data.push_back(static_cast<std::byte>(counted.bytes[i]));
        }
        return *this;
    }
    // The length counts bytes, not characters. The content is not checked, so a case can carry
    // broken JSON or invalid UTF-8.
    Bytes& text(std::string_view text) {
        count(text.size());
        for (char c : text) data.push_back(static_cast<std::byte>(c));
        return *this;
    }
    // Writes the float's bit pattern, lowest byte first: 1.0 is 0x3f800000 and becomes 00 00 80
    // 3f. Going through the bits keeps the sign of zero and the payload of a NaN.
    Bytes& weight(float value) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::byte>(bits >> (8 * i)));
        return *this;
    }
    // Drops the last n bytes to imitate truncated input. n must not exceed the current size, since
    // the unsigned subtraction would wrap round.
    Bytes& cut(std::size_t n) {
        data.resize(data.size() - n);
        return *this;
    }
};

std::string refusal_of(const Bytes& bytes) {
    auto result = graph_diff_from_bytes(bytes.data);
    if (auto* error = std::get_if<DecodeError>(&result)) {
        // The error carries its offset twice, as a number and in the message, and the two must
        // agree. For a fault inside a node's text it counts from the start of the whole byte form:
        // in the "{}x" case the text begins at 40 and the x is at 42.
        EXPECT_TRUE(error->message.ends_with(" at offset " + std::to_string(error->offset)));
        return error->message;
    }
    return "accepted";
}

// The form has four sections, each led by a count: node upserts (id, text), node deletions (id),
// edge upserts (source, target count, then targets with weights) and edge deletions (the same
// without weights). An id takes 24 bytes with its length, so an empty diff is 32 bytes and a
// target with its weight 28, which is why 26 bytes left cannot hold one.
TEST(GraphDiffFromBytes, RefusesWithExactMessages) {
    const std::string a = hex(counting_id(0)), b = hex(counting_id(16));
    // Repeats and conflicts are reported at the id that completes them: with two upserts of one
    // node, the second id starts at 8 + 24 + 8 + 2 = 42. A count that is too large is reported at
    // the count itself. A source without targets is refused among the edge deletions, though an
    // edge upsert source may have none.
    const struct {
        Bytes bytes;
        std::string message;
    } cases[] = {
        {Bytes{}, "truncated count: 8 bytes needed, 0 left at offset 0"},
        {Bytes{}.count(0).count(0).count(0).count(0).count(0), "8 trailing bytes at offset 32"},
        {Bytes{}.count(1).count(0).count(0).count(0),
         "count 1 exceeds what the 24 bytes left can hold at offset 0"},
        {Bytes{}.count(~0ull),
         "count 18446744073709551615 exceeds what the 0 bytes left can hold at offset 0"},
        {Bytes{}.count(1).id(0, 15).text("{}").count(0).count(0).count(0),
         "id length 15, expected 16 at offset 8"},
        {Bytes{}.count(1).id(0).count(100).count(0).count(0).count(0),
         "truncated text: 100 bytes needed, 24 left at offset 40"},
        {Bytes{}.count(0).count(1).id(0).count(0).count(0).cut(1),
         "truncated count: 8 bytes needed, 7 left at offset 48"},
        {Bytes{}.count(0).count(1).id(0).cut(1),
         "count 1 exceeds what the 23 bytes left can hold at offset 8"},
        {Bytes{}.count(0).count(0).count(1).id(0).count(1).id(16).weight(1).count(0).cut(10),
         "count 1 exceeds what the 26 bytes left can hold at offset 48"},
        {Bytes{}.count(1).id(0).text("{}x").count(0).count(0).count(0),
         "node update text: unexpected data after the object at offset 42"},
        {Bytes{}.count(1).id(0).text("{\"label\":\"\xff\"}").count(0).count(0).count(0),
         "node update text: invalid UTF-8 at offset 50"},
        {Bytes{}.count(2).id(0).text("{}").id(0).text("{}").count(0).count(0).count(0),
         "node " + a + " repeated in the node upserts at offset 42"},
        {Bytes{}.count(0).count(2).id(0).id(0).count(0).count(0),
         "node " + a + " repeated in the node deletions at offset 40"},
        {Bytes{}.count(1).id(0).text("{}").count(1).id(0).count(0).count(0),
         "node " + a + " both upserted and deleted at offset 50"},
        {Bytes{}.count(0).count(0).count(2).id(0).count(0).id(0).count(0).count(0),
         "source " + a + " repeated in the edge upserts at offset 56"},
        {Bytes{}.count(0).count(0).count(1).id(0).count(2).id(16).weight(1).id(16).weight(2).count(
             0),
         "target " + b + " repeated under source " + a + " in the edge upserts at offset 84"},
        {Bytes{}.count(0).count(1).id(0).count(1).id(0).count(0).count(0),
         "edge upsert source " + a + " is a deleted node at offset 48"},
        {Bytes{}.count(0).count(1).id(16).count(1).id(0).count(1).id(16).weight(1).count(0),
         "edge upsert target " + b + " is a deleted node at offset 80"},
        {Bytes{}.count(0).count(0).count(0).count(1).id(0).count(0),
         "source " + a + " has no targets in the edge deletions at offset 56"},
        {Bytes{}.count(0).count(0).count(0).count(2).id(0).count(1).id(16).id(0).count(1).id(16),
         "source " + a + " repeated in the edge deletions at offset 88"},
        {Bytes{}.count(0).count(0).count(0).count(1).id(0).count(2).id(16).id(16),
         "target " + b + " repeated under source " + a + " in the edge deletions at offset 88"},
        {Bytes{}
             .count(0)
             .count(0)
             .count(1)
             .id(0)
             .count(1)
             .id(16)
             .weight(1)
             .count(1)
             .id(0)
             .count(1)
             .id(16),
         "edge " + a + " -> " + b + " both upserted and deleted at offset 124"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(refusal_of(bytes), message);
    }
}

TEST(GraphDiffFromBytes, KeepsEmptyTargetMapsAndWeightBits) {
    UuidGraphDiff diff;
    NodeId a, b;
    b.bytes[0] = 1;
    // `add_edge` returns an empty optional when the edge is accepted, so false means success here.
    ASSERT_FALSE(diff.add_edge(a, b, -0.0f));
    ASSERT_FALSE(diff.add_edge(b, a, std::bit_cast<float>(0x7fc00123u)));
    diff.delete_node(a);  // b -> {} stays, with the deletion b -> a
    const auto bytes = encoded(diff);
    auto read = graph_diff_from_bytes(bytes);
    // Must stop the test on a refusal, because the `std::get` below would throw. The one inside
    // the failure message is evaluated only when the assertion fails.
    ASSERT_TRUE(std::holds_alternative<UuidGraphDiff>(read)) << std::get<DecodeError>(read).message;
    const auto& copy = std::get<UuidGraphDiff>(read);
    // Writing or reading could easily drop a source with no targets, so its presence is checked
    // before `at(b)` looks it up.
    ASSERT_EQ(copy.edges().new_or_updated_edges().size(), 1u);
    EXPECT_TRUE(copy.edges().new_or_updated_edges().at(b).empty());
    // Equal bytes also cover what is not looked at above: the deleted node and the deleted edge b
    // -> a.
    EXPECT_EQ(encoded(copy), bytes);
}

// Random diffs over a small pool of ids, built through the diff's own operations: the copy that
// the reader makes holds the same contents (compared entry by entry, weights by their bits).
TEST(GraphDiffFromBytes, RandomDiffsComeBackWithTheSameContents) {
    using Contents = std::tuple<std::map<std::string, std::string>, std::set<std::string>,
                                std::map<std::string, std::map<std::string, std::uint32_t>>,
                                std::map<std::string, std::set<std::string>>>;
    // Copies a diff into ordered containers keyed by hex ids, so the table order of either diff
    // plays no part. Updates are compared as text, where non-finite sizes are all null, and
    // weights as bits, so that a NaN equals itself and -0.0 differs from 0.0.
    const auto contents = [](const UuidGraphDiff& diff) {
        Contents out;
        for (const auto& [id, update] : diff.new_or_updated_nodes()) {
            std::get<0>(out)[hex(id)] = node_update_to_json(update);
        }
        for (const auto& id : diff.deleted_nodes()) std::get<1>(out).insert(hex(id));
        for (const auto& [from, targets] : diff.edges().new_or_updated_edges()) {
            // Indexing creates the entry even if the loop below adds nothing, so a source with an
            // empty target map takes part in the comparison.
            auto& inner = std::get<2>(out)[hex(from)];
            targets.for_each([&](const NodeId& to, float w) {
                inner[hex(to)] = std::bit_cast<std::uint32_t>(w);
            });
        }
        for (const auto& [from, targets] : diff.edges().deleted_edges()) {
            auto& inner = std::get<3>(out)[hex(from)];
            targets.for_each([&](const NodeId& to, NoValue) { inner.insert(hex(to)); });
        }
        return out;
    };
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        UuidGraphDiff diff;
        // Runs from 2 to 41 ids and starts again every 40 rounds. With 200 steps on so few ids,
        // repeats, cancellations and refused edges are frequent.
        const int pool = 2 + round % 40;
        const auto some_id = [&] { return id_of(random() % pool); };
        for (int step = 0; step < 200; ++step) {
            switch (random() % 5) {
                case 0: {
                    NodeUpdate update;
                    // Quotes alone, up to 29 of them, each written as two bytes, so the text is
                    // much longer than the label it stands for.
                    if (random() % 2) update.set_label(std::string(random() % 30, '"'));
                    if (random() % 2)
                        update.set_size(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
                    if (random() % 2) update.set_red(static_cast<std::uint8_t>(random()));
                    if (random() % 2) update.set_show_label(random() % 2);
                    diff.add_or_update_node(some_id(), std::move(update));
                    break;
                }
                case 1:
                    // Reached in about one step in twenty. A deleted node refuses edges until an
                    // upsert brings it back, so frequent deletions would leave few edges to
                    // compare.
                    if (random() % 4 == 0) diff.delete_node(some_id());
                    break;
                // Two of the five kinds add edges, with weights of any bit pattern, NaN included.
                // The result is discarded because a refusal at a deleted node is a normal outcome
                // here.
                case 2:
                case 3:
                    (void)diff.add_edge(some_id(), some_id(),
                                        std::bit_cast<float>(static_cast<std::uint32_t>(random())));
                    break;
                default:
                    diff.delete_edge(some_id(), some_id());
            }
        }
        const auto bytes = encoded(diff);
        auto read = graph_diff_from_bytes(bytes);
        // Whatever sequence of operations built the diff, its byte form must be accepted: none of
        // the repeats or conflicts that the reader refuses may arise from the diff's own
        // operations.
        ASSERT_TRUE(std::holds_alternative<UuidGraphDiff>(read))
            << std::get<DecodeError>(read).message;
        EXPECT_EQ(contents(std::get<UuidGraphDiff>(read)), contents(diff));
    }
}

}  // namespace
}  // namespace vorel
