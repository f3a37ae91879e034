// The JSON text of a node update and the byte form of a whole diff. The byte form is written in
// two passes, measure then write, so that the output is allocated once at its final length and
// the write pass is a straight run of fixed-size stores through a cursor.
#include "bytes.hpp"

#include "json_number.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>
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

void append_json_string(std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* at = run; at != end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        const char escape = kEscapes[byte];
        if (escape == 0) [[likely]]
            continue;
        out.append(run, static_cast<std::size_t>(at - run));
        if (escape == 'u') {
            const char sequence[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
            out.append(sequence, sizeof sequence);
        } else {
            const char sequence[] = {'\\', escape};
            out.append(sequence, sizeof sequence);
        }
        run = at + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out += '"';
}

void append_uint8(std::string& out, std::uint8_t value) {
    char digits[3];
    char* start = digits + sizeof digits;
    do {
        *--start = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(start, static_cast<std::size_t>(digits + sizeof digits - start));
}

// Writes the separator and the quoted key with its colon; `out` holds at least the brace.
void append_key(std::string& out, std::string_view quoted_key_and_colon) {
    if (out.size() > 1) out += ',';
    out += quoted_key_and_colon;
}

// --- Byte form ---

// Visits every entry of one of the diff's flat tables, in the table's own order. (Boost 1.81's
// iterators cost half as much again as its group-by-group erase_if over a large table; from 1.85
// on the difference is about a tenth, too little to justify walking with a mutating call.)
template <class Table, class Visit>
void visit_entries(const Table& table, Visit visit) {
    for (const auto& entry : table) visit(entry);
}

// Every multi-byte number of the format is little-endian; a big-endian host swaps at the store,
// which compiles to nothing on the little-endian machines the module is built for.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

constexpr std::size_t kCountSize = 8;
constexpr std::size_t kIdSize = 8 + 16;  // the length 16, then the id's bytes
constexpr std::size_t kTextHeadSize = 8;
constexpr std::size_t kWeightSize = 4;
constexpr std::size_t kSectionCount = 4;

// A cursor over memory already sized by the measuring pass: only debug builds check bounds.
class ByteWriter {
public:
    ByteWriter(std::byte* out, std::size_t size) noexcept : cursor_(out), end_(out + size) {}

    bool at_end() const noexcept { return cursor_ == end_; }

    void count(std::size_t value) noexcept { store(static_cast<std::uint64_t>(value)); }

    void id(const NodeId& id) noexcept {
        store(std::uint64_t{16});
        assert(id.bytes.size() <= static_cast<std::size_t>(end_ - cursor_));
        std::memcpy(cursor_, id.bytes.data(), id.bytes.size());
        cursor_ += id.bytes.size();
    }

    void text(const std::string& text) noexcept {
        store(static_cast<std::uint64_t>(text.size()));
        assert(text.size() <= static_cast<std::size_t>(end_ - cursor_));
        std::memcpy(cursor_, text.data(), text.size());
        cursor_ += text.size();
    }

    // Bit for bit: a NaN keeps its payload and a zero its sign.
    void weight(Weight value) noexcept { store(std::bit_cast<std::uint32_t>(value)); }

private:
    template <class Unsigned>
    void store(Unsigned value) noexcept {
        if constexpr (std::endian::native == std::endian::big) {
            if constexpr (sizeof value == 8) value = __builtin_bswap64(value);
            if constexpr (sizeof value == 4) value = __builtin_bswap32(value);
        }
        assert(sizeof value <= static_cast<std::size_t>(end_ - cursor_));
        std::memcpy(cursor_, &value, sizeof value);
        cursor_ += sizeof value;
    }

    std::byte* cursor_;
    std::byte* end_;
};

}  // namespace

std::string node_update_to_json(const NodeUpdate& update) {
    std::string out;
    out.reserve(128);
    out += '{';
    if (const auto label = update.label()) {
        append_key(out, R"("label":)");
        append_json_string(out, *label);
    }
    if (const auto size = update.size()) {
        append_key(out, R"("size":)");
        char number[kFloat32JsonCapacity];
        out.append(number, float32_to_json(*size, number));
    }
    if (const auto url = update.url()) {
        append_key(out, R"("url":)");
        append_json_string(out, *url);
    }
    if (const auto red = update.red()) {
        append_key(out, R"("red":)");
        append_uint8(out, *red);
    }
    if (const auto green = update.green()) {
        append_key(out, R"("green":)");
        append_uint8(out, *green);
    }
    if (const auto blue = update.blue()) {
        append_key(out, R"("blue":)");
        append_uint8(out, *blue);
    }
    if (const auto show_label = update.show_label()) {
        append_key(out, R"("showLabel":)");
        out += *show_label ? "true" : "false";
    }
    out += '}';
    return out;
}

std::variant<DiffBytes, EncodeError> graph_diff_to_bytes(const UuidGraphDiff& diff) {
    const auto& nodes = diff.new_or_updated_nodes();
    const auto& upserts = diff.edges().new_or_updated_edges();
    const auto& deletions = diff.edges().deleted_edges();

    // Rendering cannot fail, so there is no EncodeError to return here; the texts are rendered
    // first because their lengths are part of the measure.
    std::vector<DiffBytes::NodeText> node_texts;
    node_texts.reserve(nodes.size());
    std::size_t size = kSectionCount * kCountSize;
    visit_entries(nodes, [&](const auto& entry) {
        const auto& node = node_texts.emplace_back(entry.first, node_update_to_json(entry.second));
        size += kIdSize + kTextHeadSize + node.text.size();
    });
    size += diff.deleted_nodes().size() * kIdSize;
    size += upserts.size() * (kIdSize + kCountSize);
    visit_entries(upserts, [&size](const auto& entry) {
        size += entry.second.size() * (kIdSize + kWeightSize);
    });
    size += deletions.size() * (kIdSize + kCountSize);
    visit_entries(deletions, [&size](const auto& entry) { size += entry.second.size() * kIdSize; });
    return DiffBytes(diff, std::move(node_texts), size);
}

void DiffBytes::write_to(std::byte* out) const noexcept {
    const auto& upserts = diff_->edges().new_or_updated_edges();
    const auto& deletions = diff_->edges().deleted_edges();
    assert(diff_->new_or_updated_nodes().size() == node_texts_.size());

    ByteWriter writer(out, size_);
    writer.count(node_texts_.size());
    for (const auto& [id, text] : node_texts_) {
        writer.id(id);
        writer.text(text);
    }

    writer.count(diff_->deleted_nodes().size());
    visit_entries(diff_->deleted_nodes(), [&writer](const NodeId& id) { writer.id(id); });

    writer.count(upserts.size());
    visit_entries(upserts, [&writer](const auto& entry) {
        const auto& [from, targets] = entry;
        writer.id(from);
        writer.count(targets.size());
        targets.for_each([&writer](const NodeId& to, Weight weight) {
            writer.id(to);
            writer.weight(weight);
        });
    });

    writer.count(deletions.size());
    visit_entries(deletions, [&writer](const auto& entry) {
        const auto& [from, targets] = entry;
        writer.id(from);
        writer.count(targets.size());
        targets.for_each([&writer](const NodeId& to, NoValue) { writer.id(to); });
    });
    assert(writer.at_end());
}

std::vector<std::byte> DiffBytes::to_vector() const {
    std::vector<std::byte> out(size_);
    write_to(out.data());
    return out;
}

}  // namespace vorel
