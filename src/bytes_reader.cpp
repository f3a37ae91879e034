// The reader of the byte form and of the node update JSON text inside it.
//
// The JSON text has its own small parser rather than a general JSON library: the standard library
// has none, the schema is one flat object of seven members, and every refusal must name its
// exact byte offset in the whole payload, which general parsers do not report in a stable form.
// Numbers go through std::from_chars, which rounds a decimal straight to the nearest 32-bit float
// (subnormals included), so the shortest digits the writer chose read back to the very same bits.
//
// The parser takes any JSON spelling of an update, so that a malformed text gets a message that
// names its fault; while it reads, it marks the first byte that the writer would have written
// otherwise, and a text that parses is then refused there. That check is made in place rather
// than by writing the update again and comparing: the writer's text costs an allocation and a
// second pass over the strings, where only the number needs the writer's own rendering.
#include "bytes_reader.hpp"

#include "bytes_json_number.hpp"
#include "bytes_layout.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vorel {

namespace {

DecodeError error_at(std::size_t offset, std::string_view what) {
    std::string message(what);
    message += " at offset ";
    message += std::to_string(offset);
    return DecodeError{std::move(message), offset};
}

std::string hex(const NodeId& id) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        text[2 * i] = kHex[id.bytes[i] >> 4];
        text[2 * i + 1] = kHex[id.bytes[i] & 0xf];
    }
    return text;
}

// --- JSON text ---

enum class Member : std::uint8_t { kLabel, kSize, kUrl, kRed, kGreen, kBlue, kShowLabel, kNone };

constexpr std::string_view kMemberNames[] = {"label", "size", "url",      "red",
                                             "green", "blue", "showLabel"};

Member member_of(std::string_view key) noexcept {
    for (std::size_t i = 0; i < std::size(kMemberNames); ++i) {
        if (key == kMemberNames[i]) return static_cast<Member>(i);
    }
    return Member::kNone;
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xc0 | code_point >> 6);
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xe0 | code_point >> 12);
        out += static_cast<char>(0x80 | (code_point >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | code_point >> 18);
        out += static_cast<char>(0x80 | (code_point >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (code_point >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    }
}

std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                    a.begin());
}

// A key as a message shows it: its raw text between quotes, cut at 40 bytes on a character
// boundary so that a huge key does not make a huge message.
std::string quoted_key(std::string_view raw) {
    constexpr std::size_t kShown = 40;
    if (raw.size() <= kShown) return '"' + std::string(raw) + '"';
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xc0) == 0x80) --cut;
    return '"' + std::string(raw.substr(0, cut)) + "\"...";
}

class JsonReader {
public:
    JsonReader(std::string_view text, std::size_t offset) noexcept
        : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()), base_(offset) {}

    std::variant<NodeUpdate, DecodeError> read() {
        NodeUpdate update;
        if (!read_object(update)) return std::move(*error_);
        // Only a text that is a node update is judged by its form, so that every refusal the
        // parser names keeps its message.
        if (noncanonical_ != nullptr) {
            fail(noncanonical_, "not in canonical form");
            return std::move(*error_);
        }
        return update;
    }

private:
    bool read_object(NodeUpdate& update) {
        skip_whitespace();
        if (!expect('{', "expected '{'")) return false;
        skip_whitespace();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
        } else {
            std::uint8_t seen = 0;
            while (true) {
                if (!read_member(update, seen)) return false;
                skip_whitespace();
                if (at_ == end_) return fail_at_end();
                if (*at_ == '}') {
                    ++at_;
                    break;
                }
                if (!expect(',', "expected ',' or '}'")) return false;
                skip_whitespace();
            }
        }
        skip_whitespace();
        if (at_ != end_) return fail(at_, "unexpected data after the object");
        return true;
    }

    bool read_member(NodeUpdate& update, std::uint8_t& seen) {
        if (at_ == end_) return fail_at_end();
        if (*at_ != '"') return fail(at_, "expected '\"'");
        const char* key_at = at_;
        Member member = canonical_key();
        if (member == Member::kNone) {
            std::string_view key;
            if (!read_string(key)) return false;
            member = member_of(key);
        }
        const std::string_view raw_key(key_at + 1, static_cast<std::size_t>(at_ - key_at - 2));
        if (member == Member::kNone) {
            return fail(key_at, "unknown member " + quoted_key(raw_key));
        }
        const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(member));
        if (seen & bit) return fail(key_at, "repeated member " + quoted_key(raw_key));
        if (seen > bit) note_noncanonical(key_at);  // a member that comes later was seen
        seen |= bit;
        skip_whitespace();
        if (!expect(':', "expected ':'")) return false;
        skip_whitespace();
        if (at_ == end_) return fail_at_end();
        return read_value(member, update);
    }

    // The writer's own form of a key, its quotes included, taken in one comparison; kNone (with
    // nothing consumed) sends any other form through the general string reader.
    Member canonical_key() noexcept {
        const auto matches = [this](std::string_view quoted) {
            if (static_cast<std::size_t>(end_ - at_) < quoted.size() ||
                std::memcmp(at_, quoted.data(), quoted.size()) != 0) {
                return false;
            }
            at_ += quoted.size();
            return true;
        };
        if (end_ - at_ < 2) return Member::kNone;
        switch (at_[1]) {
            case 'l':
                return matches("\"label\"") ? Member::kLabel : Member::kNone;
            case 's':
                if (matches("\"size\"")) return Member::kSize;
                return matches("\"showLabel\"") ? Member::kShowLabel : Member::kNone;
            case 'u':
                return matches("\"url\"") ? Member::kUrl : Member::kNone;
            case 'r':
                return matches("\"red\"") ? Member::kRed : Member::kNone;
            case 'g':
                return matches("\"green\"") ? Member::kGreen : Member::kNone;
            case 'b':
                return matches("\"blue\"") ? Member::kBlue : Member::kNone;
            default:
                return Member::kNone;
        }
    }

    bool read_value(Member member, NodeUpdate& update) {
        const char* value_at = at_;
        const auto must_be = [&](std::string_view expectation) {
            std::string what = "member \"";
            what += kMemberNames[static_cast<std::size_t>(member)];
            what += "\" must be ";
            what += expectation;
            return fail(value_at, what);
        };
        switch (member) {
            case Member::kLabel:
            case Member::kUrl: {
                if (*at_ != '"') return must_be("a string");
                std::string_view text;
                if (!read_string(text)) return false;
                if (member == Member::kLabel) {
                    update.set_label(text);
                } else {
                    update.set_url(text);
                }
                return true;
            }
            case Member::kSize: {
                if (*at_ == 'n') {
                    if (!literal("null")) return false;
                    update.set_size(std::numeric_limits<float>::quiet_NaN());
                    return true;
                }
                if (*at_ != '-' && !is_digit(*at_)) {
                    return must_be("a number or null");
                }
                const auto size = read_float();
                if (!size) return false;
                update.set_size(*size);
                return true;
            }
            case Member::kRed:
            case Member::kGreen:
            case Member::kBlue: {
                const auto channel = read_channel();
                if (!channel) return must_be("an integer from 0 to 255");
                if (member == Member::kRed) update.set_red(*channel);
                if (member == Member::kGreen) update.set_green(*channel);
                if (member == Member::kBlue) update.set_blue(*channel);
                return true;
            }
            case Member::kShowLabel:
                if (*at_ == 't') {
                    if (!literal("true")) return false;
                    update.set_show_label(true);
                    return true;
                }
                if (*at_ == 'f') {
                    if (!literal("false")) return false;
                    update.set_show_label(false);
                    return true;
                }
                return must_be("true or false");
            case Member::kNone:
                break;
        }
        return fail(value_at, "unknown member");
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word) {
            return fail(at_, "invalid literal");
        }
        at_ += word.size();
        return true;
    }

    // A JSON number (RFC 8259 grammar, checked here: from_chars alone would also take "inf",
    // "nan" and leading zeros), rounded to the nearest 32-bit float.
    std::optional<float> read_float() {
        const char* start = at_;
        const char* cursor = at_;
        if (*cursor == '-') ++cursor;
        if (cursor == end_ || !is_digit(*cursor)) return fail_number(start);
        if (*cursor == '0') {
            ++cursor;
        } else {
            while (cursor != end_ && is_digit(*cursor)) ++cursor;
        }
        if (cursor != end_ && *cursor == '.') {
            ++cursor;
            if (cursor == end_ || !is_digit(*cursor)) return fail_number(start);
            while (cursor != end_ && is_digit(*cursor)) ++cursor;
        }
        if (cursor != end_ && (*cursor == 'e' || *cursor == 'E')) {
            ++cursor;
            if (cursor != end_ && (*cursor == '+' || *cursor == '-')) ++cursor;
            if (cursor == end_ || !is_digit(*cursor)) return fail_number(start);
            while (cursor != end_ && is_digit(*cursor)) ++cursor;
        }
        float value = 0.0f;
        const auto [end, error] = std::from_chars(start, cursor, value, std::chars_format::general);
        if (error == std::errc::result_out_of_range) {
            fail(start, "member \"size\" is out of the 32-bit float range");
            return std::nullopt;
        }
        if (error != std::errc{} || end != cursor) return fail_number(start);
        // The writer's digits for the value read are the canonical spelling; rendering them is
        // the one way to know that these digits are the shortest.
        char canonical[kFloat32JsonCapacity];
        const std::string_view written(canonical, float32_to_json(value, canonical));
        const std::string_view read(start, static_cast<std::size_t>(cursor - start));
        if (read != written) note_noncanonical(start + common_prefix(read, written));
        at_ = cursor;
        return value;
    }

    std::optional<float> fail_number(const char* start) {
        fail(start, "invalid number");
        return std::nullopt;
    }

    // Digits only, no leading zero, at most 255; the caller reports any failure. Whatever else
    // would continue a JSON number (a fraction, an exponent) makes it a failure too.
    std::optional<std::uint8_t> read_channel() noexcept {
        const char* cursor = at_;
        unsigned value = 0;
        while (cursor != end_ && is_digit(*cursor) && cursor - at_ < 4) {
            value = value * 10 + static_cast<unsigned>(*cursor - '0');
            ++cursor;
        }
        const auto length = cursor - at_;
        if (length == 0 || length > 3 || value > 255 || (length > 1 && *at_ == '0')) {
            return std::nullopt;
        }
        if (cursor != end_ && (*cursor == '.' || *cursor == 'e' || *cursor == 'E')) {
            return std::nullopt;
        }
        at_ = cursor;
        return static_cast<std::uint8_t>(value);
    }

    // Reads the string whose opening quote `at_` points at. The view is into the text itself
    // when there is no escape, else into `scratch_`, valid until the next string is read.
    bool read_string(std::string_view& out) {
        const char* const start = ++at_;
        const char* run = start;
        bool escaped = false;
        while (true) {
            skip_plain_ascii();
            if (at_ == end_) return fail_at_end();
            const auto byte = static_cast<unsigned char>(*at_);
            if (byte == '"') break;
            if (byte >= 0x20 && byte < 0x80 && byte != '\\') [[likely]] {
                ++at_;
                continue;
            }
            if (byte < 0x20) return fail(at_, "control character in a string");
            if (byte == '\\') {
                if (!escaped) scratch_.clear();
                escaped = true;
                scratch_.append(run, at_);
                if (!read_escape()) return false;
                run = at_;
                continue;
            }
            if (!skip_utf8_sequence()) return false;
        }
        if (escaped) {
            scratch_.append(run, at_);
            out = scratch_;
        } else {
            out = std::string_view(start, static_cast<std::size_t>(at_ - start));
        }
        ++at_;  // the closing quote
        return true;
    }

    // Skips bytes that a string holds as they are (0x20 to 0x7f but the quote and backslash),
    // eight at a time while a whole word of them is there.
    void skip_plain_ascii() noexcept {
        constexpr std::uint64_t kOnes = 0x0101'0101'0101'0101u;
        constexpr std::uint64_t kHighs = 0x8080'8080'8080'8080u;
        while (end_ - at_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at_, sizeof word);
            const auto zero_byte = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
            // A byte below 0x20 borrows in `word - 0x20...`; one of 0x80 or more sets its high
            // bit; a quote or backslash leaves a zero byte after the XOR.
            const std::uint64_t special = ((word - kOnes * 0x20) & ~word & kHighs) |
                                          (word & kHighs) | zero_byte(word ^ (kOnes * '"')) |
                                          zero_byte(word ^ (kOnes * '\\'));
            if (special != 0) break;
            at_ += 8;
        }
    }

    bool read_escape() {
        const char* backslash = at_++;
        if (at_ == end_) return fail_at_end();
        switch (*at_++) {
            case '"':
                scratch_ += '"';
                return true;
            case '\\':
                scratch_ += '\\';
                return true;
            case '/':
                note_noncanonical(backslash);
                scratch_ += '/';
                return true;
            case 'b':
                scratch_ += '\b';
                return true;
            case 'f':
                scratch_ += '\f';
                return true;
            case 'n':
                scratch_ += '\n';
                return true;
            case 'r':
                scratch_ += '\r';
                return true;
            case 't':
                scratch_ += '\t';
                return true;
            case 'u':
                break;
            default:
                return fail(backslash, "invalid escape");
        }
        const auto first = read_hex4(backslash);
        if (!first) return false;
        std::uint32_t code_point = *first;
        if (code_point >= 0xdc00 && code_point <= 0xdfff) {
            return fail(backslash, "unpaired surrogate in a \\u escape");
        }
        if (code_point >= 0xd800 && code_point <= 0xdbff) {
            const char* second_at = at_;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
                return fail(backslash, "unpaired surrogate in a \\u escape");
            }
            at_ += 2;
            const auto second = read_hex4(second_at);
            if (!second) return false;
            if (*second < 0xdc00 || *second > 0xdfff) {
                return fail(backslash, "unpaired surrogate in a \\u escape");
            }
            code_point = 0x10000 + ((code_point - 0xd800) << 10) + (*second - 0xdc00);
        }
        // The writer's only \u escapes: control characters without a short escape, in lowercase.
        const auto upper = [](char c) { return c >= 'A' && c <= 'F'; };
        if (code_point >= 0x20 || code_point == '\b' || code_point == '\t' || code_point == '\n' ||
            code_point == '\f' || code_point == '\r' || upper(backslash[4]) ||
            upper(backslash[5])) {
            note_noncanonical(backslash);
        }
        append_utf8(scratch_, code_point);
        return true;
    }

    std::optional<std::uint32_t> read_hex4(const char* backslash) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = at_ == end_ ? -1 : hex_value(*at_);
            if (digit < 0) {
                fail(backslash, "invalid \\u escape");
                return std::nullopt;
            }
            value = value << 4 | static_cast<std::uint32_t>(digit);
            ++at_;
        }
        return value;
    }

    // One multi-byte UTF-8 sequence at `at_`.
    bool skip_utf8_sequence() {
        const std::size_t length = utf8_sequence_length(at_, end_);
        if (length == 0) return fail(at_, "invalid UTF-8");
        at_ += length;
        return true;
    }

    void skip_whitespace() noexcept {
        const char* const from = at_;
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
        if (at_ != from) note_noncanonical(from);
    }

    // Marks the first byte that the writer would not have put there; the parse goes on, and the
    // text is refused at that byte once it has proved to be a node update.
    void note_noncanonical(const char* where) noexcept {
        if (noncanonical_ == nullptr) noncanonical_ = where;
    }

    bool expect(char c, std::string_view what) {
        if (at_ == end_) return fail_at_end();
        if (*at_ != c) return fail(at_, what);
        ++at_;
        return true;
    }

    bool fail_at_end() { return fail(end_, "text ends early"); }

    bool fail(const char* where, std::string_view what) {
        std::string message = "node update text: ";
        message += what;
        error_ = error_at(base_ + static_cast<std::size_t>(where - begin_), message);
        return false;
    }

    const char* begin_;
    const char* at_;
    const char* end_;
    std::size_t base_;
    std::string scratch_;
    const char* noncanonical_ = nullptr;
    std::optional<DecodeError> error_;
};

// --- Byte form ---

using layout::kCountSize;
using layout::kIdSize;
using layout::kWeightSize;

class ByteReader {
public:
    explicit ByteReader(std::span<const std::byte> data) noexcept
        : begin_(reinterpret_cast<const unsigned char*>(data.data())),
          at_(begin_),
          end_(begin_ + data.size()) {}

    std::variant<UuidGraphDiff, DecodeError> read() {
        UuidGraphDiff diff;
        if (!read_node_upserts(diff) || !read_node_deletions(diff) || !read_edge_upserts(diff) ||
            !read_edge_deletions(diff)) {
            return std::move(*error_);
        }
        if (at_ != end_) return error_at(offset(), std::to_string(left()) + " trailing bytes");
        return diff;
    }

private:
    std::size_t offset() const noexcept { return static_cast<std::size_t>(at_ - begin_); }
    std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - at_); }

    std::uint64_t load64(const unsigned char* from) const noexcept {
        std::uint64_t value;
        std::memcpy(&value, from, sizeof value);
        if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
        return value;
    }

    bool truncated(std::string_view what, std::size_t needed) {
        return fail(offset(), "truncated " + std::string(what) + ": " + std::to_string(needed) +
                                  " bytes needed, " + std::to_string(left()) + " left");
    }

    // A count of entries of at least `entry_size` bytes each, which the bytes left must be able
    // to hold: only then may the caller size anything by it.
    std::optional<std::size_t> count(std::size_t entry_size) {
        if (left() < kCountSize) {
            truncated("count", kCountSize);
            return std::nullopt;
        }
        const std::size_t at = offset();
        const std::uint64_t value = load64(at_);
        at_ += kCountSize;
        if (value > left() / entry_size) {
            fail(at, "count " + std::to_string(value) + " exceeds what the " +
                         std::to_string(left()) + " bytes left can hold");
            return std::nullopt;
        }
        return static_cast<std::size_t>(value);
    }

    // The common case in one check and two loads; anything short or odd goes the slow way, which
    // finds the exact error.
    bool id(NodeId& out) {
        if (left() >= kIdSize && load64(at_) == 16) [[likely]] {
            std::memcpy(out.bytes.data(), at_ + 8, 16);
            at_ += kIdSize;
            return true;
        }
        if (left() < 8) return truncated("id", kIdSize);
        const std::uint64_t length = load64(at_);
        if (length != 16) {
            return fail(offset(), "id length " + std::to_string(length) + ", expected 16");
        }
        return truncated("id", kIdSize);
    }

    bool read_node_upserts(UuidGraphDiff& diff) {
        const auto nodes = count(kIdSize + 8);
        if (!nodes) return false;
        diff.reserve_nodes(*nodes);
        for (std::size_t i = 0; i < *nodes; ++i) {
            const std::size_t at = offset();
            NodeId node;
            if (!id(node)) return false;
            if (left() < 8) return truncated("text length", 8);
            const std::uint64_t length = load64(at_);
            at_ += 8;
            if (length > left()) return truncated("text", static_cast<std::size_t>(length));
            const std::string_view text(reinterpret_cast<const char*>(at_),
                                        static_cast<std::size_t>(length));
            auto update = node_update_from_json(text, offset());
            if (auto* error = std::get_if<DecodeError>(&update)) {
                error_ = std::move(*error);
                return false;
            }
            at_ += length;
            if (!diff.add_decoded_node(node, std::move(std::get<NodeUpdate>(update)))) {
                return fail(at, "node " + hex(node) + " repeated in the node upserts");
            }
        }
        return true;
    }

    bool read_node_deletions(UuidGraphDiff& diff) {
        const auto nodes = count(kIdSize);
        if (!nodes) return false;
        diff.reserve_deleted_nodes(*nodes);
        const auto& upserted = diff.new_or_updated_nodes();
        for (std::size_t i = 0; i < *nodes; ++i) {
            const std::size_t at = offset();
            NodeId node;
            if (!id(node)) return false;
            if (!diff.add_decoded_deleted_node(node)) {
                return fail(at, "node " + hex(node) + " repeated in the node deletions");
            }
            if (!upserted.empty() && upserted.contains(node)) {
                return fail(at, "node " + hex(node) + " both upserted and deleted");
            }
        }
        return true;
    }

    bool read_edge_upserts(UuidGraphDiff& diff) {
        auto& edges = diff.decoded_edges();
        const auto& upserts = edges.new_or_updated_edges();
        const auto& deleted = diff.deleted_nodes();
        const auto sources = count(kIdSize + kCountSize);
        if (!sources) return false;
        edges.reserve_upsert_sources(*sources);
        for (std::size_t i = 0; i < *sources; ++i) {
            const std::size_t at = offset();
            NodeId from;
            if (!id(from)) return false;
            if (upserts.contains(from)) {
                return fail(at, "source " + hex(from) + " repeated in the edge upserts");
            }
            if (!deleted.empty() && deleted.contains(from)) {
                return fail(at, "edge upsert source " + hex(from) + " is a deleted node");
            }
            const auto count_of_targets = count(kIdSize + kWeightSize);
            if (!count_of_targets) return false;
            edges.add_decoded_upsert_source(from, *count_of_targets);
            for (std::size_t j = 0; j < *count_of_targets; ++j) {
                const std::size_t target_at = offset();
                NodeId to;
                if (!id(to)) return false;
                if (left() < kWeightSize) return truncated("weight", kWeightSize);
                std::uint32_t bits;
                std::memcpy(&bits, at_, sizeof bits);
                if constexpr (std::endian::native == std::endian::big) {
                    bits = __builtin_bswap32(bits);
                }
                at_ += kWeightSize;
                if (!edges.add_decoded_upsert(from, to, std::bit_cast<Weight>(bits))) {
                    return fail(target_at, "target " + hex(to) + " repeated under source " +
                                               hex(from) + " in the edge upserts");
                }
                if (!deleted.empty() && deleted.contains(to)) {
                    return fail(target_at, "edge upsert target " + hex(to) + " is a deleted node");
                }
            }
        }
        return true;
    }

    bool read_edge_deletions(UuidGraphDiff& diff) {
        auto& edges = diff.decoded_edges();
        const auto& upserts = edges.new_or_updated_edges();
        const auto sources = count(kIdSize + kCountSize);
        if (!sources) return false;
        edges.reserve_deletion_sources(*sources);
        for (std::size_t i = 0; i < *sources; ++i) {
            const std::size_t at = offset();
            NodeId from;
            if (!id(from)) return false;
            if (edges.deleted_edges().contains(from)) {
                return fail(at, "source " + hex(from) + " repeated in the edge deletions");
            }
            const auto upserted = upserts.find(from);
            const std::size_t count_at = offset();
            const auto count_of_targets = count(kIdSize);
            if (!count_of_targets) return false;
            if (*count_of_targets == 0) {
                return fail(count_at,
                            "source " + hex(from) + " has no targets in the edge deletions");
            }
            edges.add_decoded_deletion_source(from, *count_of_targets);
            for (std::size_t j = 0; j < *count_of_targets; ++j) {
                const std::size_t target_at = offset();
                NodeId to;
                if (!id(to)) return false;
                if (!edges.add_decoded_deletion(from, to)) {
                    return fail(target_at, "target " + hex(to) + " repeated under source " +
                                               hex(from) + " in the edge deletions");
                }
                if (upserted != upserts.end() && upserted->second.contains(to)) {
                    return fail(target_at, "edge " + hex(from) + " -> " + hex(to) +
                                               " both upserted and deleted");
                }
            }
        }
        return true;
    }

    bool fail(std::size_t at, std::string_view what) {
        error_ = error_at(at, what);
        return false;
    }

    const unsigned char* begin_;
    const unsigned char* at_;
    const unsigned char* end_;
    std::optional<DecodeError> error_;
};

}  // namespace

std::variant<NodeUpdate, DecodeError> node_update_from_json(std::string_view text,
                                                            std::size_t offset) {
    return JsonReader(text, offset).read();
}

std::variant<UuidGraphDiff, DecodeError> graph_diff_from_bytes(std::span<const std::byte> data) {
    return ByteReader(data).read();
}

}  // namespace vorel
