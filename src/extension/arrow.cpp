// Reading an Arrow column into a FlatColumn for the kind of column it stands for: which formats
// each kind takes, and how their items become the FlatColumn's elements. One chunk of a layout
// that the FlatColumn shares is read in place; the rest is gathered.
#include "arrow.hpp"

#include "arrow_import.hpp"
#include "arrow_layout.hpp"

#include "utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel::ext {

namespace {

const char* kind_text(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::kIds:
            return "ids";
        case ColumnKind::kWeights:
            return "weights";
        case ColumnKind::kUpdates:
            return "node updates";
        case ColumnKind::kTexts:
            return "texts";
        case ColumnKind::kSizes:
            return "sizes";
        case ColumnKind::kChannels:
            return "colour channels";
        case ColumnKind::kFlags:
            return "flags";
    }
    return "values";
}

bool kind_takes(ColumnKind kind, ArrowFormat format) {
    switch (kind) {
        case ColumnKind::kIds:
            return format == ArrowFormat::kFixed16 || format == ArrowFormat::kBinary ||
                   format == ArrowFormat::kLargeBinary || format == ArrowFormat::kBinaryView;
        case ColumnKind::kWeights:
        case ColumnKind::kSizes:
            return is_integer(format) || format == ArrowFormat::kFloat16 ||
                   format == ArrowFormat::kFloat32 || format == ArrowFormat::kFloat64;
        case ColumnKind::kChannels:
            return is_integer(format);
        case ColumnKind::kFlags:
            return is_integer(format) || format == ArrowFormat::kBool;
        case ColumnKind::kTexts:
            return format == ArrowFormat::kUtf8 || format == ArrowFormat::kLargeUtf8 ||
                   format == ArrowFormat::kUtf8View;
        case ColumnKind::kUpdates:
            return false;
    }
    return false;
}

// The format that the schema gives the column, when `kind` takes it; empty with TypeError or
// ValueError set otherwise.
std::optional<ArrowFormat> column_format(const ArrowSchema& schema, const char* name,
                                         ColumnKind kind) {
    if (schema.release == nullptr) {
        raise_malformed(name, "the schema was released before it was read");
        return std::nullopt;
    }
    if (schema.format == nullptr) {
        raise_malformed(name, "the schema has no format");
        return std::nullopt;
    }
    // A dictionary column's format is its index type, which alone would read as a number.
    const auto format =
        schema.dictionary == nullptr ? parse_arrow_format(schema.format) : std::nullopt;
    if (!format || !kind_takes(kind, *format)) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': an Arrow column of format '%.100s'%s cannot hold %s", name,
                     schema.format, schema.dictionary != nullptr ? " (dictionary-encoded)" : "",
                     kind_text(kind));
        return std::nullopt;
    }
    if (schema.n_children != 0) {
        raise_malformed(name, "children in the schema of a column without any");
        return std::nullopt;
    }
    return format;
}

template <class From, class To>
void convert_items(const ArrowChunk& chunk, std::byte* to) {
    for (std::size_t i = 0; i < chunk.length; ++i) {
        const To value = static_cast<To>(chunk.load<From>(1, chunk.offset + i));
        std::memcpy(to + i * sizeof value, &value, sizeof value);
    }
}

// Every integer width, widened (or converted) to `To`. Unsigned 64-bit values wrap into int64,
// which leaves them out of the small ranges that channels and flags take.
template <class To>
void convert_integers(ArrowFormat format, const ArrowChunk& chunk, std::byte* to) {
    switch (format) {
        case ArrowFormat::kInt8:
            return convert_items<std::int8_t, To>(chunk, to);
        case ArrowFormat::kUInt8:
            return convert_items<std::uint8_t, To>(chunk, to);
        case ArrowFormat::kInt16:
            return convert_items<std::int16_t, To>(chunk, to);
        case ArrowFormat::kUInt16:
            return convert_items<std::uint16_t, To>(chunk, to);
        case ArrowFormat::kInt32:
            return convert_items<std::int32_t, To>(chunk, to);
        case ArrowFormat::kUInt32:
            return convert_items<std::uint32_t, To>(chunk, to);
        case ArrowFormat::kInt64:
            return convert_items<std::int64_t, To>(chunk, to);
        case ArrowFormat::kUInt64:
            return convert_items<std::uint64_t, To>(chunk, to);
        default:
            return;
    }
}

// Fills a FlatColumn from the checked chunks of one column, in order.
class ColumnReader {
public:
    ColumnReader(const char* name, ColumnKind kind, ArrowFormat format,
                 std::vector<ArrowChunk> chunks, FlatColumn& out)
        : name_(name), kind_(kind), format_(format), chunks_(std::move(chunks)), out_(out) {
        for (const ArrowChunk& chunk : chunks_) total_ += chunk.length;
    }

    // False with an exception set when an item is refused.
    bool read() {
        out_.length = total_;
        switch (kind_) {
            case ColumnKind::kIds:
                return read_ids();
            case ColumnKind::kTexts:
                return read_texts();
            default:
                return read_numbers();
        }
    }
    // Whether out points into the imported buffers.
    bool in_place() const noexcept { return in_place_; }

private:
    // ValueError "argument '{name}', item {index}: {what}".
    bool refuse_item(std::size_t index, const char* what) const {
        PyErr_Format(PyExc_ValueError, "argument '%s', item %zu: %s", name_, index, what);
        return false;
    }

    bool refuse_first_null() const {
        std::size_t base = 0;
        for (const ArrowChunk& chunk : chunks_) {
            for (std::size_t i = 0; chunk.validity != nullptr && i < chunk.length; ++i) {
                if (!chunk.valid(i)) {
                    return refuse_item(base + i, kind_ == ColumnKind::kIds
                                                     ? "an id cannot be null"
                                                     : "a weight cannot be null");
                }
            }
            base += chunk.length;
        }
        return true;
    }

    // Marks the absent items, when there are any.
    void read_presence() {
        bool any_bitmap = false;
        for (const ArrowChunk& chunk : chunks_)
            any_bitmap = any_bitmap || chunk.validity != nullptr;
        if (!any_bitmap) return;
        out_.present_storage.assign(total_, 1);
        std::size_t base = 0;
        bool any_absent = false;
        for (const ArrowChunk& chunk : chunks_) {
            for (std::size_t i = 0; chunk.validity != nullptr && i < chunk.length; ++i) {
                const bool valid = chunk.valid(i);
                out_.present_storage[base + i] = valid ? 1 : 0;
                any_absent = any_absent || !valid;
            }
            base += chunk.length;
        }
        if (any_absent) {
            out_.present = out_.present_storage.data();
        } else {
            out_.present_storage = {};
        }
    }

    // Writes each chunk through write(chunk, destination), `width` bytes per item, one after the
    // other into the data storage.
    template <class Write>
    void gather(std::size_t width, Write write) {
        out_.data_storage.resize(total_ * width);
        std::byte* to = out_.data_storage.data();
        for (const ArrowChunk& chunk : chunks_) {
            write(chunk, to);
            to += chunk.length * width;
        }
        out_.data = out_.data_storage.data();
    }

    // Items whose bytes are already the element's: in place when there is one chunk.
    void read_fixed(FlatColumn::Element element, std::size_t width) {
        out_.element = element;
        if (chunks_.size() == 1) {
            out_.data = chunks_[0].buffer(1) + chunks_[0].offset * width;
            in_place_ = true;
            return;
        }
        gather(width, [width](const ArrowChunk& chunk, std::byte* to) {
            std::memcpy(to, chunk.buffer(1) + chunk.offset * width, chunk.length * width);
        });
    }

    bool read_ids() {
        out_.element = FlatColumn::Element::kId;
        if (format_ == ArrowFormat::kFixed16) {
            if (!refuse_first_null()) return false;
            read_fixed(FlatColumn::Element::kId, 16);
            return true;
        }
        // Binary of 16-byte items is 16-byte ids laid end to end: one chunk of it reads in place.
        const bool gathering = chunks_.size() != 1 || is_view(format_);
        if (gathering) out_.data_storage.resize(total_ * 16);
        const std::byte* first = nullptr;
        std::size_t base = 0;
        for (const ArrowChunk& chunk : chunks_) {
            auto visit = [&](std::size_t i, std::string_view bytes, bool valid) {
                if (!valid) return refuse_item(base + i, "an id cannot be null");
                if (bytes.size() != 16) {
                    PyErr_Format(PyExc_ValueError,
                                 "argument '%s', item %zu: an id must be 16 bytes, not %zu", name_,
                                 base + i, bytes.size());
                    return false;
                }
                if (gathering) {
                    std::memcpy(out_.data_storage.data() + (base + i) * 16, bytes.data(), 16);
                } else if (i == 0) {
                    first = reinterpret_cast<const std::byte*>(bytes.data());
                }
                return true;
            };
            if (!visit_binary(chunk, format_, name_, visit)) return false;
            base += chunk.length;
        }
        out_.data = gathering ? out_.data_storage.data() : first;
        in_place_ = !gathering;
        return true;
    }

    bool read_numbers() {
        if (kind_ == ColumnKind::kWeights) {
            if (!refuse_first_null()) return false;
        } else {
            read_presence();
        }
        using Element = FlatColumn::Element;
        const bool to_double = kind_ == ColumnKind::kWeights || kind_ == ColumnKind::kSizes;
        switch (format_) {
            case ArrowFormat::kFloat32:
                read_fixed(Element::kFloat32, 4);
                return true;
            case ArrowFormat::kFloat64:
                read_fixed(Element::kFloat64, 8);
                return true;
            case ArrowFormat::kFloat16:
                out_.element = Element::kFloat32;
                gather(4, [](const ArrowChunk& chunk, std::byte* to) {
                    for (std::size_t i = 0; i < chunk.length; ++i) {
                        const std::uint32_t bits =
                            float16_to_float32_bits(chunk.load<std::uint16_t>(1, chunk.offset + i));
                        std::memcpy(to + i * 4, &bits, 4);
                    }
                });
                return true;
            case ArrowFormat::kBool:
                out_.element = Element::kBool;
                gather(1, [](const ArrowChunk& chunk, std::byte* to) {
                    const auto* bits = reinterpret_cast<const std::uint8_t*>(chunk.buffer(1));
                    for (std::size_t i = 0; i < chunk.length; ++i) {
                        const std::size_t bit = chunk.offset + i;
                        to[i] = static_cast<std::byte>(bits[bit / 8] >> (bit % 8) & 1);
                    }
                });
                return true;
            default:
                break;
        }
        if (format_ == ArrowFormat::kUInt8 && kind_ == ColumnKind::kChannels) {
            read_fixed(Element::kUInt8, 1);
        } else if (to_double) {
            out_.element = Element::kFloat64;
            gather(8, [this](const ArrowChunk& chunk, std::byte* to) {
                convert_integers<double>(format_, chunk, to);
            });
        } else {
            out_.element = Element::kInt64;
            gather(8, [this](const ArrowChunk& chunk, std::byte* to) {
                convert_integers<std::int64_t>(format_, chunk, to);
            });
        }
        return true;
    }

    bool read_texts() {
        out_.element = FlatColumn::Element::kText;
        read_presence();
        if (chunks_.size() == 1 && !is_view(format_)) return read_texts_in_place();
        out_.offsets_storage.reserve(total_ + 1);
        out_.offsets_storage.push_back(0);
        std::size_t base = 0;
        for (const ArrowChunk& chunk : chunks_) {
            auto visit = [&](std::size_t i, std::string_view bytes, bool valid) {
                if (valid && !is_valid_utf8(bytes)) return refuse_item(base + i, "not valid UTF-8");
                const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
                out_.data_storage.insert(out_.data_storage.end(), data, data + bytes.size());
                out_.offsets_storage.push_back(out_.data_storage.size());
                return true;
            };
            if (!visit_binary(chunk, format_, name_, visit)) return false;
            base += chunk.length;
        }
        out_.data = out_.data_storage.data();
        out_.offsets = out_.offsets_storage.data();
        return true;
    }

    // One chunk with offsets: the data stays where it is, the offsets are copied (rebased to the
    // first item) once checked, so that no later read depends on memory the producer still owns.
    bool read_texts_in_place() {
        out_.offsets_storage.reserve(total_ + 1);
        const ArrowChunk& chunk = chunks_[0];
        const char* data = nullptr;
        auto visit = [&](std::size_t i, std::string_view bytes, bool valid) {
            if (valid && !is_valid_utf8(bytes)) return refuse_item(i, "not valid UTF-8");
            return true;
        };
        if (!visit_binary(chunk, format_, name_, visit)) return false;
        const auto offsets = [&](auto unit) {
            using Offset = decltype(unit);
            const Offset start = chunk.load<Offset>(1, chunk.offset);
            for (std::size_t i = 0; i <= chunk.length; ++i) {
                out_.offsets_storage.push_back(
                    static_cast<std::uint64_t>(chunk.load<Offset>(1, chunk.offset + i) - start));
            }
            if (out_.offsets_storage.back() != 0) {  // the data buffer is there (visit_binary)
                data = reinterpret_cast<const char*>(chunk.buffer(2)) + start;
            }
        };
        if (has_large_offsets(format_)) {
            offsets(std::int64_t{});
        } else {
            offsets(std::int32_t{});
        }
        out_.data = reinterpret_cast<const std::byte*>(data);
        out_.offsets = out_.offsets_storage.data();
        in_place_ = data != nullptr;
        return true;
    }

    const char* name_;
    ColumnKind kind_;
    ArrowFormat format_;
    std::vector<ArrowChunk> chunks_;
    FlatColumn& out_;
    std::size_t total_ = 0;
    bool in_place_ = false;
};

}  // namespace

bool exports_arrow(PyObject* value) {
    return has_arrow_array(value) || has_arrow_stream(value);
}

bool arrow_to_flat(PyObject* value, const char* name, ColumnKind kind,
                   std::shared_ptr<const void>& owner, FlatColumn& out) {
    auto imported = std::make_shared<ArrowImport>();
    std::optional<ArrowFormat> format;
    const auto accept = [&](const ArrowSchema& schema) {
        format = column_format(schema, name, kind);
        return format.has_value();
    };
    if (!import_arrow(value, name, accept, *imported)) return false;
    std::vector<ArrowChunk> chunks;
    std::int64_t total = 0;
    for (const ArrowArray& array : imported->chunks) {
        const auto chunk = check_chunk(array, *format, name);
        if (!chunk) return false;
        total += array.length;
        if (total > kMaxItems) {
            raise_malformed(name, "a length or offset out of range");
            return false;
        }
        if (chunk->length != 0) chunks.push_back(*chunk);
    }
    ColumnReader reader(name, kind, *format, std::move(chunks), out);
    if (!reader.read()) return false;
    // Gathered columns need nothing of the producer's: its structures are released right away.
    if (reader.in_place()) owner = std::move(imported);
    return true;
}

}  // namespace vorel::ext
