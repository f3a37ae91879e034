// The encoder: JSON texts of node updates, the number layout, the exact byte vectors of small
// diffs, and agreement of the measuring and writing passes on random diffs.
#include "bytes.hpp"

#include "bytes_json_number.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vorel {
namespace {

// --- JSON text ---

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(NodeUpdateToJson, Texts) {
    using namespace std::string_view_literals;
    // A field that is set to an empty string, false or 0 still appears in the text; only an unset
    // field is left out. The sizes that are not finite become null, since JSON has no spelling for
    // them. The sv suffix on the row with an inner zero byte keeps the byte and the "b" after it,
    // where a plain literal would end at the zero.
    const struct {
        Fields fields;
        std::string_view json;
    } cases[] = {
        {{}, "{}"},
        {{.label = "A"}, R"({"label":"A"})"},
        {{.label = R"(Hub "A")", .size = 2.5f, .red = 255, .green = 0, .show_label = true},
         R"({"label":"Hub \"A\"","size":2.5,"red":255,"green":0,"showLabel":true})"},
        {{.label = ""}, R"({"label":""})"},
        {{.show_label = false}, R"({"showLabel":false})"},
        {{.red = 0, .green = 9, .blue = 100}, R"({"red":0,"green":9,"blue":100})"},
        {{.size = kNaN}, R"({"size":null})"},
        {{.size = -kNaN}, R"({"size":null})"},
        {{.size = kInf}, R"({"size":null})"},
        {{.size = -kInf}, R"({"size":null})"},
        {{.label = "L",
          .size = 1.0f,
          .url = "U",
          .red = 1,
          .green = 2,
          .blue = 3,
          .show_label = true},
         R"({"label":"L","size":1.0,"url":"U","red":1,"green":2,"blue":3,"showLabel":true})"},
        {{.url = "http://x/y?a=1&b=2"}, R"({"url":"http://x/y?a=1&b=2"})"},
        {{.size = 0.0f, .blue = 7}, R"({"size":0.0,"blue":7})"},
        // Escapes: line feed, tab, 0x01, backslash, and the solidus left alone.
        {{.label = "\n\t\x01\\/"}, R"({"label":"\n\t\u0001\\/"})"},
        {{.label = "\b\f\r\x1b\x1f\x7f"}, "{\"label\":\"\\b\\f\\r\\u001b\\u001f\x7f\"}"},
        {{.label = "a\0b"sv}, R"({"label":"a\u0000b"})"},
        {{.url = "\"\""}, R"({"url":"\"\""})"},
        // Plain runs around escapes are copied whole, UTF-8 bytes unchanged.
        {{.label = "caf\xc3\xa9 \"x\" \xe2\x82\xac\xf0\x9f\x98\x80!"},
         "{\"label\":\"caf\xc3\xa9 \\\"x\\\" \xe2\x82\xac\xf0\x9f\x98\x80!\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(node_update_to_json(make_update(c.fields)), c.json);
    }
}

TEST(NodeUpdateToJson, NonAsciiLabelKeepsItsUtf8Bytes) {
    const std::string json = node_update_to_json(make_update({.label = "\xc3\xa9"}));
    EXPECT_EQ(json, "{\"label\":\"\xc3\xa9\"}");
    EXPECT_EQ(json.size(), 14u);
}

TEST(NodeUpdateToJson, LongLabelGrowsTheBuffer) {
    // The whole text is 1012 bytes, twelve of them around the label.
    const std::string label(1000, 'x');
    EXPECT_EQ(node_update_to_json(make_update({.label = label})), R"({"label":")" + label + "\"}");
}

// What the JSON text of a string must be, one byte at a time.
std::string escaped(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 is negative: compared as a char it would pass
        // for a control byte and index the table below out of range.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Indexed by the byte's value, so the 32 entries must stay in order from 0x00 to 0x1f.
            // Five of them have a two-character form: 0x08, 0x09, 0x0a, 0x0c and 0x0d.
            static constexpr std::string_view kShort[] = {
                "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
                "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",
                "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014",
                "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a", "\\u001b",
                "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
            out += kShort[byte];
        } else {
            // This covers 0x7f and the bytes from 0x80 up, which are copied as they are, without
            // checking that they form valid UTF-8.
            out += c;
        }
    }
    return out + "\"";
}

// Texts are checked for escapes eight bytes at a time, then the tail: one byte that needs an
// escape (and its neighbours in value, which do not) at every position of texts that end inside
// a word, on a word boundary, inline and on the heap.
TEST(NodeUpdateToJson, EscapesAtEveryPosition) {
    // The values sit on both sides of each limit: 0x1f and 0x20 for control bytes, 0x21 and 0x23
    // around the quote, 0x5b and 0x5d around the backslash. 0x80, 0xa2 and 0xdc are a zero byte, a
    // quote and a backslash with the top bit added, which a word-wide check could mistake for
    // them.
    constexpr unsigned char kBytes[] = {0x00, 0x1f, 0x20, 0x21, '"',  0x23, 0x5b,
                                        '\\', 0x5d, 0x7f, 0x80, 0xa2, 0xdc, 0xff};
    // Lengths 8, 16 and 24 end on a word boundary, and 25 leaves a tail of one byte. With 325
    // pairs of length and position and 14 bytes each, the loops make 4550 texts.
    for (std::size_t length = 1; length <= 25; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const unsigned char byte : kBytes) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(byte);
                SCOPED_TRACE(testing::Message()
                             << "length " << length << ", byte " << int(byte) << " at " << at);
                // The same text goes into both string fields, so an error in where the label's
                // escaped text ends also shows in the comma and key that follow it.
                EXPECT_EQ(node_update_to_json(make_update({.label = text, .url = text})),
                          R"({"label":)" + escaped(text) + R"(,"url":)" + escaped(text) + "}");
            }
        }
    }
}

TEST(NodeUpdateToJson, EveryByteValue) {
    // The counter is an int because an eight-bit one would wrap from 255 to 0 and the loop would
    // not end.
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        const std::string digits = std::to_string(value);
        EXPECT_EQ(node_update_to_json(make_update({.red = byte, .green = byte, .blue = byte})),
                  R"({"red":)" + digits + R"(,"green":)" + digits + R"(,"blue":)" + digits + "}");
        // With red and green unset, blue comes first and must have no comma before it.
        EXPECT_EQ(node_update_to_json(make_update({.blue = byte})), R"({"blue":)" + digits + "}");
    }
}

// --- Numbers ---

std::string number_text(float value) {
    // The return value marks where the text ends, so the string is built without looking for a
    // terminating zero.
    char out[kFloat32JsonCapacity];
    return std::string(out, float32_to_json(value, out));
}

// In the row comments, a value is its shortest digits times ten to the power E, and P is the digit
// count plus E, the place of the decimal point. 1234.5 has digits 12345, E = -1 and P = 4. The
// limits are tested from both sides: 1e12 has P = 13 and is written out, 1e13 has P = 14 and takes
// an exponent; 0.000001 has P = -5, 1e-7 has P = -6. The printed exponent is P - 1.
TEST(Float32ToJson, Layouts) {
    const struct {
        float value;
        std::string_view text;
    } cases[] = {
        // Special values.
        {kNaN, "null"},
        {-kNaN, "null"},
        {kInf, "null"},
        {-kInf, "null"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        // E >= 0 and P <= 13: digits, zeros, ".0".
        {1.0f, "1.0"},
        {42.0f, "42.0"},
        {100.0f, "100.0"},
        {16777216.0f, "16777216.0"},
        {123456789.0f, "123456790.0"},  // stored as 123456792
        {1e12f, "1000000000000.0"},
        // 0 < P <= 13: point inside the digits.
        {2.5f, "2.5"},
        {-2.5f, "-2.5"},
        {1234.5f, "1234.5"},
        {123.456f, "123.456"},
        {3.25f, "3.25"},
        // -5 <= P <= 0: "0." and zeros.
        {0.1f, "0.1"},
        {0.5f, "0.5"},
        {1.0f / 3.0f, "0.33333334"},
        {0.00001234f, "0.00001234"},
        {0.000001f, "0.000001"},
        {0.0000099f, "0.0000099"},
        // Exponent, one digit.
        {1e13f, "1e13"},
        {1e20f, "1e20"},
        {1e-7f, "1e-7"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {-std::numeric_limits<float>::denorm_min(), "-1e-45"},
        // Exponent, several digits.
        {9.9e-7f, "9.9e-7"},
        {1.5e20f, "1.5e20"},
        {1.5e-7f, "1.5e-7"},
        {-1.5e-7f, "-1.5e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {-std::numeric_limits<float>::max(), "-3.4028235e38"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {1.2345e13f, "1.2345e13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(number_text(c.value), c.text);
        // The number must read the same inside a node's text as it does when formatted alone.
        EXPECT_EQ(node_update_to_json(make_update({.size = c.value})),
                  R"({"size":)" + std::string(c.text) + "}");
    }
}

// Every finite text reads back to the same bits, and stays within the longest length. Shortness is
// checked against an independent formatter by the Python oracle test.
TEST(Float32ToJson, RandomBitPatternsRoundTrip) {
    // The fixed seed makes a failing value come back on the next run.
    std::mt19937 random(20240611);
    for (int i = 0; i < 200000; ++i) {
        std::uint32_t bits = random();
        // The mask clears the eight exponent bits and keeps the sign and fraction: 0x3fc00000,
        // which is 1.5, becomes the subnormal 0x00400000. Without it only about one pattern in 256
        // would have a zero exponent.
        if (i % 4 == 0) bits &= 0x807f'ffffu;  // a quarter subnormal (or zero)
        const auto value = std::bit_cast<float>(bits);
        const std::string text = number_text(value);
        ASSERT_LE(text.size(), kFloat32JsonMaxLength);
        // Infinities and NaNs have no number to read back, so their check ends here.
        if (!std::isfinite(value)) {
            ASSERT_EQ(text, "null");
            continue;
        }
        float parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        ASSERT_EQ(error, std::errc{}) << text;
        // Parsing stops at the first character that does not fit, so a stray character after a
        // valid number shows only in the end pointer.
        ASSERT_EQ(end, text.data() + text.size()) << text;
        // Comparing bits tells -0.0 from 0.0, which the == operator treats as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(parsed), bits) << text;
    }
}

// --- Byte form ---

std::vector<std::byte> from_hex(std::string_view hex) {
    std::vector<std::byte> bytes;
    // The text must be made of whole two-digit pairs, with spaces only between pairs. Each pass
    // drops one space or turns one pair into a byte, so "34 12" gives 0x34, 0x12.
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        unsigned value = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        bytes.push_back(static_cast<std::byte>(value));
        i += 2;
    }
    return bytes;
}

// Counts and lengths take eight bytes, least significant first. This one stands for an empty
// collection.
constexpr std::string_view kZero8 = "00 00 00 00 00 00 00 00 ";
constexpr std::string_view kOne8 = "01 00 00 00 00 00 00 00 ";
// An id is written as its length, 0x10 for 16, and then its 16 bytes, 24 in all. These must match
// the ids that the test below gets from counting_id(0x00) and, for the next constant,
// counting_id(0x10).
constexpr std::string_view kIdA =
    "10 00 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ";
constexpr std::string_view kIdB =
    "10 00 00 00 00 00 00 00 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f ";

std::string join(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (auto part : parts) joined += part;
    return joined;
}

// The form has four parts, each opening with a count: updated nodes, deleted nodes, new or updated
// edges by source, and deleted edges by source. An empty diff is therefore four zero counts, 32
// bytes.
TEST(GraphDiffToBytes, ByteVectors) {
    const NodeId a = counting_id(0x00);
    const NodeId b = counting_id(0x10);
    const struct {
        std::string_view name;
        // A plain function pointer accepts only lambdas without captures, which is why the ids
        // come in as parameters.
        void (*fill)(UuidGraphDiff&, const NodeId&, const NodeId&);
        std::string hex;
        // Given apart from the hex text, so that a slip in a hand-written vector is noticed before
        // the encoder is judged by it.
        std::size_t length;
    } cases[] = {
        {"empty", [](UuidGraphDiff&, const NodeId&, const NodeId&) {},
         join({kZero8, kZero8, kZero8, kZero8}), 32},
        {"one node with a label",
         [](UuidGraphDiff& d, const NodeId& a, const NodeId&) {
             // The 77 bytes are the node count (8), the id (24), the text length (8), the 13 bytes
             // of {"label":"A"} and three empty counts (24).
             d.add_or_update_node(a, make_update({.label = "A"}));
         },
         join({kOne8, kIdA, "0d 00 00 00 00 00 00 00 7b 22 6c 61 62 65 6c 22 3a 22 41 22 7d ",
               kZero8, kZero8, kZero8}),
         77},
        {"one node with nothing set",
         [](UuidGraphDiff& d, const NodeId& a, const NodeId&) { d.add_or_update_node(a, {}); },
         join({kOne8, kIdA, "02 00 00 00 00 00 00 00 7b 7d ", kZero8, kZero8, kZero8}), 66},
        {"one edge upsert",
         [](UuidGraphDiff& d, const NodeId& a, const NodeId& b) {
             // The weight follows the target id as four raw bytes, least significant first: 0.5 is
             // 0x3f000000. A failed assertion leaves only this lambda, not the test around it.
             ASSERT_FALSE(d.add_edge(a, b, 0.5f));
         },
         join({kZero8, kZero8, kOne8, kIdA, kOne8, kIdB, "00 00 00 3f ", kZero8}), 92},
        {"negative zero weight",
         [](UuidGraphDiff& d, const NodeId& a, const NodeId& b) {
             ASSERT_FALSE(d.add_edge(a, b, -0.0f));
         },
         join({kZero8, kZero8, kOne8, kIdA, kOne8, kIdB, "00 00 00 80 ", kZero8}), 92},
        {"NaN weight with a payload",
         [](UuidGraphDiff& d, const NodeId& a, const NodeId& b) {
             // The sign and the low bits of the NaN must survive, so a weight is never normalised,
             // unlike a node's size, which turns into null.
             ASSERT_FALSE(d.add_edge(a, b, std::bit_cast<float>(0xffc0'1234u)));
         },
         join({kZero8, kZero8, kOne8, kIdA, kOne8, kIdB, "34 12 c0 ff ", kZero8}), 92},
        {"node and edge deletion",
         [](UuidGraphDiff& d, const NodeId& a, const NodeId& b) {
             d.delete_node(b);
             d.delete_edge(a, b);
         },
         join({kZero8, kOne8, kIdB, kZero8, kOne8, kIdA, kOne8, kIdB}), 112},
        {"target map emptied by a node deletion",
         [](UuidGraphDiff& d, const NodeId& a, const NodeId& b) {
             // Deleting b moves the edge to the deletions but leaves a among the sources of new
             // edges with a target count of zero. That empty entry is still written and takes 32
             // bytes: the id and its count.
             ASSERT_FALSE(d.add_edge(a, b, 1.0f));
             d.delete_node(b);
         },
         join({kZero8, kOne8, kIdB, kOne8, kIdA, kZero8, kOne8, kIdA, kOne8, kIdB}), 144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UuidGraphDiff diff;
        c.fill(diff, a, b);
        const auto expected = from_hex(c.hex);
        // This stops the case when the expected bytes are themselves of the wrong length.
        ASSERT_EQ(expected.size(), c.length);
        EXPECT_EQ(encoded(diff), expected);
        // std::get throws if the result holds another alternative, which fails the test.
        const auto encoder = std::get<DiffBytes>(graph_diff_to_bytes(diff));
        EXPECT_EQ(encoder.size(), c.length);
    }
}

TEST(GraphDiffToBytes, IdBytesAreWrittenVerbatim) {
    UuidGraphDiff diff;
    NodeId zeros{};
    NodeId high;
    high.bytes.fill(0xff);
    diff.delete_node(zeros);
    const auto one = encoded(diff);
    // After the id's length come six zero counts' worth of fill for only two real counts: the
    // first two stand for the 16 zero bytes of the id.
    EXPECT_EQ(one, from_hex(join({kZero8, kOne8, "10 00 00 00 00 00 00 00 ", kZero8, kZero8, kZero8,
                                  kZero8})));
    // The diff is reused, so the all-zero id must be gone for the next one to be the first
    // deletion.
    diff.clear();
    diff.delete_node(high);
    const auto two = encoded(diff);
    // The id's bytes start at 24, after the count of updated nodes, the count of deleted nodes and
    // the id's length, eight bytes each.
    EXPECT_EQ(std::vector<std::byte>(two.begin() + 24, two.begin() + 40),
              std::vector<std::byte>(16, std::byte{0xff}));
}

TEST(GraphDiffToBytes, EncodingLeavesTheDiffUnchanged) {
    UuidGraphDiff diff;
    diff.add_or_update_node(counting_id(1), make_update({.label = "x", .size = 3.0f}));
    ASSERT_FALSE(diff.add_edge(counting_id(1), counting_id(2), 2.0f));
    diff.delete_edge(counting_id(3), counting_id(4));
    const auto first = encoded(diff);
    EXPECT_EQ(encoded(diff), first);
    EXPECT_EQ(diff.num_nodes(), 1u);
    // The count takes in both the added edge and the deleted one.
    EXPECT_EQ(diff.num_edges(), 2u);
}

// --- Measure against write on random diffs ---

// Walks a byte form and returns the number of bytes it spans; checks each id length and that
// the counts agree with the diff's collections.
class FormWalker {
public:
    // The walker gets no length, so the pointer must lead to a complete form; a wrong count inside
    // it would send the reads past the end.
    explicit FormWalker(const std::byte* data) : data_(data) {}

    // Reads the four parts in the order they are written, moving one shared offset forward, so the
    // calls to count() and id() must keep that order. The checks are EXPECT ones because the fatal
    // kind needs a function that returns void.
    std::size_t walk(const UuidGraphDiff& diff) {
        EXPECT_EQ(count(), diff.new_or_updated_nodes().size());
        // The number of passes comes from the diff, not from the count just read.
        for (std::size_t i = diff.new_or_updated_nodes().size(); i > 0; --i) {
            id();
            const auto length = count();
            EXPECT_EQ(static_cast<char>(data_[at_]), '{');
            at_ += length;
            // The offset is already past the text, so this looks at its last byte. With the check
            // above it shows that the length spans one whole object.
            EXPECT_EQ(static_cast<char>(data_[at_ - 1]), '}');
        }
        const auto deleted = count();
        EXPECT_EQ(deleted, diff.deleted_nodes().size());
        for (std::size_t i = 0; i < deleted; ++i) id();
        const auto upsert_sources = count();
        EXPECT_EQ(upsert_sources, diff.edges().new_or_updated_edges().size());
        for (std::size_t i = 0; i < upsert_sources; ++i) {
            id();
            for (std::size_t j = count(); j > 0; --j) {
                id();
                // Skips the weight, whose value is not checked here. Deleted edges carry none, so
                // their loop below reads ids alone.
                at_ += 4;
            }
        }
        const auto deletion_sources = count();
        EXPECT_EQ(deletion_sources, diff.edges().deleted_edges().size());
        for (std::size_t i = 0; i < deletion_sources; ++i) {
            id();
            for (std::size_t j = count(); j > 0; --j) id();
        }
        return at_;
    }

private:
    std::uint64_t count() {
        std::uint64_t value = 0;
        // Starts at the highest byte and shifts, so the result does not depend on the host's byte
        // order: 34 12 followed by six zeros gives 0x1234.
        for (int i = 7; i >= 0; --i)
            value = value << 8 | std::to_integer<std::uint64_t>(data_[at_ + i]);
        at_ += 8;
        return value;
    }
    void id() {
        // Reading the length moves the offset past it; the next step then skips the 16 bytes of
        // the id.
        EXPECT_EQ(count(), 16u);
        at_ += 16;
    }

    const std::byte* data_;
    std::size_t at_ = 0;
};

void fill_randomly(UuidGraphDiff& diff, std::mt19937_64& random, int operations, int id_pool) {
    static constexpr std::string_view kPieces[] = {
        "a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "/", "node", "\xf0\x9f\x98\x80"};
    // The pool must be between 1 and 256: zero has no remainder, and larger numbers would fold
    // onto the same ids in the eight-bit cast.
    const auto pick_id = [&] { return counting_id(static_cast<std::uint8_t>(random() % id_pool)); };
    for (int i = 0; i < operations; ++i) {
        // Node updates and edge additions each take two of the six outcomes, deletions of either
        // kind one. Small pools make these meet on the same ids.
        switch (random() % 6) {
            case 0:
            case 1: {
                Fields fields;
                std::string label;
                // Zero to seven pieces are joined, so a label can also be set but empty.
                for (auto n = random() % 8; n > 0; --n)
                    label += kPieces[random() % std::size(kPieces)];
                if (random() % 2) fields.label = label;
                // The size is made from raw bits, so NaNs, infinities and subnormals can occur as
                // well as ordinary numbers.
                if (random() % 2)
                    fields.size = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
                if (random() % 2) fields.url = "u";
                if (random() % 2) fields.red = static_cast<std::uint8_t>(random());
                if (random() % 2) fields.show_label = random() % 2 == 0;
                diff.add_or_update_node(pick_id(), make_update(fields));
                break;
            }
            case 2:
                diff.delete_node(pick_id());
                break;
            // The result is dropped because a refused edge is an ordinary outcome here. The order
            // in which the arguments draw from the generator is up to the compiler, so the diffs
            // should not be compared with fixed bytes.
            case 3:
            case 4:
                (void)diff.add_edge(pick_id(), pick_id(),
                                    std::bit_cast<float>(static_cast<std::uint32_t>(random())));
                break;
            default:
                diff.delete_edge(pick_id(), pick_id());
        }
    }
}

TEST(GraphDiffToBytes, MeasuredLengthIsWrittenLength) {
    // One generator serves all shapes and rounds, so each round goes on with fresh numbers instead
    // of repeating the last diff.
    std::mt19937_64 random(42);
    const struct {
        int operations;
        int id_pool;
    } shapes[] = {{0, 1}, {1, 2}, {10, 4}, {100, 8}, {1000, 40}, {5000, 200}, {20000, 250}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(testing::Message() << shape.operations << " operations, round " << round);
            UuidGraphDiff diff;
            fill_randomly(diff, random, shape.operations, shape.id_pool);
            const auto encoder = std::get<DiffBytes>(graph_diff_to_bytes(diff));

            // Bytes past the measured length must stay untouched.
            constexpr std::size_t kGuard = 64;
            // The filler is not zero because zero bytes are common in the form, and a stray zero
            // would go unnoticed.
            std::vector<std::byte> buffer(encoder.size() + kGuard, std::byte{0xa5});
            encoder.write_to(buffer.data());
            // Walking the written bytes gives a length that does not rest on the encoder's own
            // measure.
            EXPECT_EQ(FormWalker(buffer.data()).walk(diff), encoder.size());
            for (std::size_t i = encoder.size(); i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], std::byte{0xa5}) << "written past the measure at " << i;
            }
            // The guard is cut off so that the rest can be compared with the bytes from the test
            // helper.
            buffer.resize(encoder.size());
            EXPECT_EQ(encoded(diff), buffer);
        }
    }
}

// The encoder measures node texts by the store's slots, skipping free ones, or by the table's
// entries when most slots are free; every text must still land with its own id.
TEST(GraphDiffToBytes, NodeTextsFollowTheirIdsWhateverTheFreeSlots) {
    static constexpr std::string_view kTexts[] = {"", "short", "needs \"escaping\"\n",
                                                  "a label long enough for the heap", "\x01"};
    // Each figure is the chance that a node is deleted, not an exact share. At 0 no node is
    // deleted; at 95 about 20 of the 400 are left.
    for (const int deleted_percent : {0, 30, 60, 95}) {
        SCOPED_TRACE(testing::Message() << deleted_percent << "% deleted");
        std::mt19937_64 random(static_cast<std::uint64_t>(deleted_percent));
        UuidGraphDiff diff;
        const auto random_update = [&] {
            Fields fields;
            if (random() % 4) fields.label = kTexts[random() % std::size(kTexts)];
            if (random() % 2) fields.url = kTexts[random() % std::size(kTexts)];
            // Eighths are exact in binary, so the sizes run from 0 to 124.875 without rounding.
            if (random() % 2) fields.size = static_cast<float>(random() % 1000) / 8;
            return make_update(fields);
        };
        for (int n = 0; n < 400; ++n) diff.add_or_update_node(id_of(n), random_update());
        // Deletion starts only after all 400 nodes are in, which leaves gaps among stored nodes
        // for the encoder to pass over.
        for (int n = 0; n < 400; ++n) {
            if (static_cast<int>(random() % 100) < deleted_percent) diff.delete_node(id_of(n));
        }
        // New ids take some of the free slots back.
        for (int n = 400; n < 410; ++n) diff.add_or_update_node(id_of(n), random_update());

        const auto bytes = encoded(diff);
        // Checked first, because the loop below relies on the lengths it finds in the bytes.
        ASSERT_EQ(FormWalker(bytes.data()).walk(diff), bytes.size());
        // Starts after the node count. Each node then takes 24 bytes of id, 8 of length and its
        // text.
        std::size_t at = 8;
        // The nodes must be written in the order in which the collection is iterated, since both
        // are followed in step here.
        for (const auto& [id, update] : diff.new_or_updated_nodes()) {
            // The extra 8 passes over the id's length to reach its bytes.
            ASSERT_EQ(std::memcmp(bytes.data() + at + 8, id.bytes.data(), 16), 0);
            at += 24;
            std::uint64_t length = 0;
            // Copies the length in the host's byte order, which agrees with the form on
            // little-endian machines.
            std::memcpy(&length, bytes.data() + at, 8);
            at += 8;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + at), length),
                      node_update_to_json(update));
            at += length;
        }
    }
}

}  // namespace
}  // namespace vorel
