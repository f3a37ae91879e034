// The JSON text of a node update and the byte form of a whole diff. The byte form is written in
// two passes, measure then write, so that the output is allocated once at its final length and
// the write pass is a straight run of fixed-size stores through a cursor.
#include "bytes.hpp"

#include "bytes_layout.hpp"

#include "bytes_json_number.hpp"
#include "diff_node_table.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorel {

namespace {

// --- JSON text ---

// The character after the backslash for every byte that must be escaped, 'u' for the \u00XX
// form, and 0 for a byte copied as it is (everything from 0x20 up but the quote and backslash,
// UTF-8 sequences included).
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> escapes{};
    for (int byte = 0; byte < 0x20; ++byte) escapes[byte] = 'u';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    escapes['\b'] = 'b';
    escapes['\t'] = 't';
    escapes['\n'] = 'n';
    escapes['\f'] = 'f';
    escapes['\r'] = 'r';
    return escapes;
}();

// How many bytes escaping adds to a byte: one for the two-byte forms, five for \u00XX.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
    std::array<std::uint8_t, 256> extra{};
    for (int byte = 0; byte < 256; ++byte) {
        if (kEscapes[byte] != 0) extra[byte] = kEscapes[byte] == 'u' ? 5 : 1;
    }
    return extra;
}();

// Whether any of the eight bytes of `word` must be escaped: a control byte, a quote or a
// backslash. Each test is exact for "any byte" (the per-byte flags may be wrong only above a byte
// that is flagged rightly).
constexpr bool word_needs_escape(std::uint64_t word) noexcept {
    constexpr std::uint64_t kOnes = 0x0101'0101'0101'0101u;
    constexpr std::uint64_t kHighs = 0x8080'8080'8080'8080u;
    const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// Whether `text` holds any byte that must be escaped, eight bytes at a time: most texts have none
// and are then measured by their size and copied whole. The last word ends where the text ends
// (overlapping the one before it), and a short text is read as two overlapping halves, so that
// no word is ever assembled in memory, which would stall the load that reads it back.
bool needs_escape(std::string_view text) noexcept {
    const char* const data = text.data();
    const std::size_t size = text.size();
    const auto load = [](const char* at, std::size_t bytes) {
        std::uint64_t word = 0;
        if (bytes == 8) {
            std::memcpy(&word, at, 8);
        } else {
            std::uint32_t half;
            std::memcpy(&half, at, 4);
            word = half | 0x4141'4141'0000'0000u;  // padded with bytes that need nothing
        }
        return word;
    };
    if (size >= 8) {
        for (std::size_t at = 0; at + 8 < size; at += 8) {
            if (word_needs_escape(load(data + at, 8))) return true;
        }
        return word_needs_escape(load(data + size - 8, 8));
    }
    if (size >= 4) {
        return word_needs_escape(load(data, 4)) || word_needs_escape(load(data + size - 4, 4));
    }
    for (std::size_t at = 0; at < size; ++at) {
        if (kEscapes[static_cast<unsigned char>(data[at])] != 0) return true;
    }
    return false;
}

// The length of `text` as a quoted JSON string, and in `escapes` whether it holds bytes to
// escape, for write_json_string.
std::size_t json_string_length(std::string_view text, bool& escapes) noexcept {
    std::size_t length = text.size() + 2;
    escapes = needs_escape(text);
    if (!escapes) [[likely]]
        return length;
    for (const char c : text) length += kEscapeExtra[static_cast<unsigned char>(c)];
    return length;
}

char* write_json_string(char* out, std::string_view text, bool escapes) noexcept {
    constexpr char kHex[] = "0123456789abcdef";
    *out++ = '"';
    if (!escapes) [[likely]] {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
        *out++ = '"';
        return out;
    }
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* at = run; at != end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        const char escape = kEscapes[byte];
        if (escape == 0) continue;
        std::memcpy(out, run, static_cast<std::size_t>(at - run));
        out += at - run;
        *out++ = '\\';
        *out++ = escape;
        if (escape == 'u') {
            const char digits[] = {'0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
            std::memcpy(out, digits, sizeof digits);
            out += sizeof digits;
        }
        run = at + 1;
    }
    std::memcpy(out, run, static_cast<std::size_t>(end - run));
    out += end - run;
    *out++ = '"';
    return out;
}

// The decimal text of every byte value, padded to four bytes, and its length in the last byte.
constexpr std::array<std::array<char, 4>, 256> kUint8Texts = [] {
    std::array<std::array<char, 4>, 256> texts{};
    for (int value = 0; value < 256; ++value) {
        auto& text = texts[value];
        int length = 0;
        if (value >= 100) text[length++] = static_cast<char>('0' + value / 100);
        if (value >= 10) text[length++] = static_cast<char>('0' + value / 10 % 10);
        text[length++] = static_cast<char>('0' + value % 10);
        text[3] = static_cast<char>(length);
    }
    return texts;
}();

std::size_t uint8_length(std::uint8_t value) noexcept {
    return static_cast<std::size_t>(kUint8Texts[value][3]);
}

// Stores four bytes, of which the digits are the first one to three; what follows the number
// overwrites the rest, or it lies within kJsonOvershoot past the text.
char* write_uint8(char* out, std::uint8_t value) noexcept {
    std::memcpy(out, kUint8Texts[value].data(), 4);
    return out + uint8_length(value);
}

// Every member is written with a comma before its key; the first member's comma then becomes
// the opening brace, so no member has to know whether one came before it.
template <std::size_t N>
char* write_member_key(char* out, const char (&comma_key_colon)[N]) noexcept {
    std::memcpy(out, comma_key_colon, N - 1);
    return out + (N - 1);
}

template <std::size_t N>
constexpr std::size_t key_length(const char (&)[N]) noexcept {
    return N - 1;
}

constexpr char kLabelKey[] = R"(,"label":)";
constexpr char kSizeKey[] = R"(,"size":)";
constexpr char kUrlKey[] = R"(,"url":)";
constexpr char kRedKey[] = R"(,"red":)";
constexpr char kGreenKey[] = R"(,"green":)";
constexpr char kBlueKey[] = R"(,"blue":)";
constexpr char kShowLabelKey[] = R"(,"showLabel":)";

// What write_node_json may store past the end of its text: numbers are copied whole, as fixed-size
// blocks (a copy of a variable length of a few bytes compiles to a slow string instruction), and
// whatever lands past a number is overwritten by what follows it.
constexpr std::size_t kJsonOvershoot = kFloat32JsonMaxLength - 1;

// The length of "{}", the text of an update without fields.
constexpr std::size_t kEmptyJsonLength = 2;

// The exact length of the JSON text of `update`, without writing it; the size, whose shortest
// digits have no cheaper measure than rendering them, is rendered into `measure` for the writer,
// with what the texts need.
std::size_t node_json_length(const NodeUpdate& update, NodeMeasure& measure) noexcept {
    std::size_t length = 1;  // the closing brace; every member brings its own comma, the first
                             // of which is the opening brace
    if (const auto label = update.label()) {
        length += key_length(kLabelKey) + json_string_length(*label, measure.label_escapes);
    }
    if (const auto size = update.size()) {
        char text[kFloat32JsonCapacity];
        const std::size_t size_length = float32_to_json(*size, text);
        assert(size_length <= measure.size_text.size());
        std::memcpy(measure.size_text.data(), text, measure.size_text.size());
        measure.size_length = static_cast<std::uint8_t>(size_length);
        length += key_length(kSizeKey) + size_length;
    }
    if (const auto url = update.url()) {
        length += key_length(kUrlKey) + json_string_length(*url, measure.url_escapes);
    }
    if (const auto red = update.red()) length += key_length(kRedKey) + uint8_length(*red);
    if (const auto green = update.green()) length += key_length(kGreenKey) + uint8_length(*green);
    if (const auto blue = update.blue()) length += key_length(kBlueKey) + uint8_length(*blue);
    if (const auto show_label = update.show_label()) {
        length += key_length(kShowLabelKey) + (*show_label ? 4 : 5);
    }
    return length == 1 ? kEmptyJsonLength : length;
}

// Writes the JSON text of `update` (node_json_length bytes, with `measure` as that call left it)
// and returns its end. May store up to kJsonOvershoot bytes past the end, which must be writable.
char* write_node_json(char* out, const NodeUpdate& update, const NodeMeasure& measure) noexcept {
    char* const start = out;
    if (const auto label = update.label()) {
        out = write_json_string(write_member_key(out, kLabelKey), *label, measure.label_escapes);
    }
    if (update.size()) {
        out = write_member_key(out, kSizeKey);
        std::memcpy(out, measure.size_text.data(), measure.size_text.size());
        out += measure.size_length;
    }
    if (const auto url = update.url()) {
        out = write_json_string(write_member_key(out, kUrlKey), *url, measure.url_escapes);
    }
    if (const auto red = update.red()) out = write_uint8(write_member_key(out, kRedKey), *red);
    if (const auto green = update.green()) {
        out = write_uint8(write_member_key(out, kGreenKey), *green);
    }
    if (const auto blue = update.blue()) out = write_uint8(write_member_key(out, kBlueKey), *blue);
    if (const auto show_label = update.show_label()) {
        out = write_member_key(out, kShowLabelKey);
        if (*show_label) {
            std::memcpy(out, "true", 4);
            out += 4;
        } else {
            std::memcpy(out, "false", 5);
            out += 5;
        }
    }
    if (out == start) *out++ = '{';
    *start = '{';
    *out++ = '}';
    return out;
}

// --- Byte form ---

// Visits every entry of one of the diff's flat tables, in the table's own order.
template <class Table, class Visit>
void visit_entries(const Table& table, Visit visit) {
    for (const auto& entry : table) visit(entry);
}

// Writes every entry of one of the diff's flat tables, in the table's own order, a group of
// entries at a time: `touch` reads, for every entry of the group, a byte of the memory that the
// write will need beyond the table's own slots (the heap blocks of the entries), and only then
// are the entries written, from the iterators kept of them (walking the table twice costs more).
// The reads of a group are independent, so their cache and TLB misses overlap instead of stalling
// one write each. `write(out, entry)` returns the cursor past what it wrote.
template <class Table, class Touch, class Write>
std::byte* write_touching(std::byte* out, const Table& table, Touch touch, Write write) {
    constexpr std::size_t kGroup = 16;
    std::array<typename Table::const_iterator, kGroup> group;
    std::size_t size = 0;
    unsigned sum = 0;
    const auto write_group = [&] {
        asm volatile("" : : "r"(sum));  // the reads must happen
        for (std::size_t i = 0; i < size; ++i) out = write(out, *group[i]);
        size = 0;
    };
    for (auto at = table.begin(); at != table.end(); ++at) {
        sum += touch(*at);
        group[size++] = at;
        if (size == kGroup) write_group();
    }
    write_group();
    return out;
}

// Reads every target of a short target map, whose entries live in a heap block of their own (see
// write_touching). A long one is skipped: touching it would walk it all, and its own walk reads
// its array in order anyway.
template <class Targets>
unsigned touch_short_targets(const Targets& targets) noexcept {
    constexpr std::size_t kShort = 16;
    unsigned sum = 0;
    if (targets.size() <= kShort) {
        targets.for_each([&sum](const NodeId& to, const auto&) { sum += to.bytes[0]; });
    }
    return sum;
}

// Every multi-byte number of the format is little-endian; a big-endian host swaps at the store,
// which compiles to nothing on the little-endian machines the module is built for.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

using layout::kCountSize;
using layout::kIdSize;
using layout::kSectionCount;
using layout::kTextHeadSize;
using layout::kWeightSize;

// The stores of the byte form, into memory already sized by the measuring pass. Each returns the
// cursor past what it stored. The cursor travels by value, so that it lives in a register: kept
// in an object, it would be stored and reloaded around every store of bytes, which may alias it.
template <class Unsigned>
std::byte* put(std::byte* out, Unsigned value) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof value == 8) value = __builtin_bswap64(value);
        if constexpr (sizeof value == 4) value = __builtin_bswap32(value);
    }
    std::memcpy(out, &value, sizeof value);
    return out + sizeof value;
}

std::byte* put_count(std::byte* out, std::size_t value) noexcept {
    return put(out, static_cast<std::uint64_t>(value));
}

std::byte* put_id(std::byte* out, const NodeId& id) noexcept {
    out = put(out, std::uint64_t{16});
    std::memcpy(out, id.bytes.data(), id.bytes.size());
    return out + id.bytes.size();
}

// Bit for bit: a NaN keeps its payload and a zero its sign.
std::byte* put_weight(std::byte* out, Weight value) noexcept {
    return put(out, std::bit_cast<std::uint32_t>(value));
}

// The length head, then the JSON text written in place; the head is filled in behind it. The
// text may store a few bytes past its end; the node section is always followed by the other
// three sections' counts, which overwrite them.
std::byte* put_node_text(std::byte* out, const NodeUpdate& update,
                         const NodeMeasure& measure) noexcept {
    static_assert(kJsonOvershoot <= (kSectionCount - 1) * kCountSize);
    char* const text = reinterpret_cast<char*>(out + kTextHeadSize);
    char* const text_end = write_node_json(text, update, measure);
    put(out, static_cast<std::uint64_t>(text_end - text));
    return reinterpret_cast<std::byte*>(text_end);
}

}  // namespace

std::string node_update_to_json(const NodeUpdate& update) {
    NodeMeasure measure;
    const std::size_t length = node_json_length(update, measure);
    std::string out(length + kJsonOvershoot, '\0');
    [[maybe_unused]] const char* const end = write_node_json(out.data(), update, measure);
    assert(end == out.data() + length);
    out.resize(length);
    return out;
}

std::variant<DiffBytes, EncodeError> graph_diff_to_bytes(const UuidGraphDiff& diff) {
    const auto& nodes = diff.new_or_updated_nodes();
    const auto& upserts = diff.edges().new_or_updated_edges();
    const auto& deletions = diff.edges().deleted_edges();

    // Nothing is written here: the node texts are measured (only their sizes are rendered, into
    // `measures`), and the second pass writes them straight into the output. Measuring cannot
    // fail, so there is no EncodeError to return.
    auto measures = std::make_unique_for_overwrite<NodeMeasure[]>(nodes.size());
    std::size_t size = kSectionCount * kCountSize;
    size += nodes.size() * (kIdSize + kTextHeadSize);
    NodeMeasure* const by_position = measures.get();
    visit_nodes(
        nodes, [&size, by_position](std::size_t position, const NodeId&, const NodeUpdate& update) {
            size += node_json_length(update, by_position[position]);
        });
    size += diff.deleted_nodes().size() * kIdSize;
    size += upserts.size() * (kIdSize + kCountSize);
    visit_entries(upserts, [&size](const auto& entry) {
        size += entry.second.size() * (kIdSize + kWeightSize);
    });
    size += deletions.size() * (kIdSize + kCountSize);
    visit_entries(deletions, [&size](const auto& entry) { size += entry.second.size() * kIdSize; });
    return DiffBytes(diff, std::move(measures), size);
}

void DiffBytes::write_to(std::byte* out) const noexcept {
    const auto& nodes = diff_->new_or_updated_nodes();
    const auto& upserts = diff_->edges().new_or_updated_edges();
    const auto& deletions = diff_->edges().deleted_edges();
    [[maybe_unused]] const std::byte* const end = out + size_;

    out = put_count(out, nodes.size());
    const NodeMeasure* const measures = measures_.get();
    visit_nodes(nodes,
                [&out, measures](std::size_t position, const NodeId& id, const NodeUpdate& update) {
                    out = put_id(out, id);
                    out = put_node_text(out, update, measures[position]);
                });

    out = put_count(out, diff_->deleted_nodes().size());
    visit_entries(diff_->deleted_nodes(), [&out](const NodeId& id) { out = put_id(out, id); });

    out = put_count(out, upserts.size());
    out = write_touching(
        out, upserts, [](const auto& entry) { return touch_short_targets(entry.second); },
        [](std::byte* at, const auto& entry) {
            const auto& [from, targets] = entry;
            at = put_id(at, from);
            at = put_count(at, targets.size());
            targets.for_each([&at](const NodeId& to, Weight weight) {
                at = put_id(at, to);
                at = put_weight(at, weight);
            });
            return at;
        });

    out = put_count(out, deletions.size());
    visit_entries(deletions, [&out](const auto& entry) {
        const auto& [from, targets] = entry;
        out = put_id(out, from);
        out = put_count(out, targets.size());
        targets.for_each([&out](const NodeId& to, NoValue) { out = put_id(out, to); });
    });
    assert(out == end);
}

std::vector<std::byte> DiffBytes::to_vector() const {
    std::vector<std::byte> out(size_);
    write_to(out.data());
    return out;
}

}  // namespace vorel
