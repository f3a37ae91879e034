// The display attributes sent for a node that is added or updated, and the merge that folds a
// later update of the same node into the stored one. Every attribute is optional on its own.
//
// The record is kept small on purpose: a batch can hold millions of pending node upserts, so
// short texts live inside the record and presence is one bit per field instead of seven
// `std::optional`s.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace vorel {

// An owned UTF-8 text in 16 bytes. Up to 15 bytes live inline, which covers most labels and
// saves both a heap block per text and a cache miss per read; longer texts live in one heap block
// that starts with their 64-bit length.
class Text {
public:
    Text() noexcept = default;
    explicit Text(std::string_view text) { assign(text); }
    // Moves, and the destruction of an inline or moved-from text, are inline: a table's growth
    // and every call's update move texts, and a call out of line for each would cost more than
    // the copy of 16 bytes.
    Text(Text&& other) noexcept : bytes_(other.bytes_) { other.bytes_[kTag] = 0; }
    Text& operator=(Text&& other) noexcept {
        if (this != &other) {
            if (on_heap()) free_heap_block();
            bytes_ = other.bytes_;
            other.bytes_[kTag] = 0;
        }
        return *this;
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() {
        if (on_heap()) free_heap_block();
    }

    // Replaces the text; the old one is freed once the new one is in place.
    void assign(std::string_view text) {
        if (text.size() <= kInlineCapacity && !on_heap()) {
            std::memmove(bytes_.data(), text.data(), text.size());
            bytes_[kTag] = static_cast<char>(text.size());
        } else {
            assign_slow(text);
        }
    }

    std::string_view view() const noexcept;

    // Asks for the heap block of a long text without waiting for it.
    void prefetch() const noexcept {
        if (on_heap()) __builtin_prefetch(heap_block());
    }

private:
    static constexpr std::size_t kInlineCapacity = 15;
    static constexpr std::size_t kTag = 15;         // index of the byte that says which form
    static constexpr unsigned char kOnHeap = 0xff;  // tag of a heap text; else the inline length

    bool on_heap() const noexcept { return static_cast<unsigned char>(bytes_[kTag]) == kOnHeap; }
    char* heap_block() const noexcept;
    void free_heap_block() noexcept;
    void assign_slow(std::string_view text);

    // Inline: the bytes, then the length in the tag byte. On the heap: the block's address in
    // the first 8 bytes, owned by this object.
    std::array<char, 16> bytes_{};
};

class NodeUpdate {
public:
    NodeUpdate() noexcept = default;

    std::optional<std::string_view> label() const noexcept;
    std::optional<float> size() const noexcept;
    std::optional<std::string_view> url() const noexcept;
    std::optional<std::uint8_t> red() const noexcept;
    std::optional<std::uint8_t> green() const noexcept;
    std::optional<std::uint8_t> blue() const noexcept;
    std::optional<bool> show_label() const noexcept;

    // Asks for the heap blocks of the texts without waiting for them.
    void prefetch_texts() const noexcept {
        label_.prefetch();
        url_.prefetch();
    }

    // Inline, as every converted field of every call goes through one.
    void set_label(std::string_view text) {
        label_.assign(text);
        present_ |= kLabel;
    }
    void set_size(float size) noexcept {
        size_ = size;
        present_ |= kSize;
    }
    void set_url(std::string_view text) {
        url_.assign(text);
        present_ |= kUrl;
    }
    void set_red(std::uint8_t value) noexcept {
        red_ = value;
        present_ |= kRed;
    }
    void set_green(std::uint8_t value) noexcept {
        green_ = value;
        present_ |= kGreen;
    }
    void set_blue(std::uint8_t value) noexcept {
        blue_ = value;
        present_ |= kBlue;
    }
    void set_show_label(bool value) noexcept {
        present_ = static_cast<std::uint8_t>((present_ & ~kShowLabelValue) | kShowLabel |
                                             (value ? kShowLabelValue : 0));
    }

    // stored += incoming: every field the incoming record sets replaces the stored one, every
    // field it leaves absent keeps the stored value. Texts are moved, so nothing is allocated.
    // Inline: it is the whole of a merge, on the path of every call that updates a node.
    void add_assign(NodeUpdate&& incoming) noexcept {
        if (incoming.has(kLabel)) label_ = std::move(incoming.label_);
        if (incoming.has(kSize)) size_ = incoming.size_;
        if (incoming.has(kUrl)) url_ = std::move(incoming.url_);
        if (incoming.has(kRed)) red_ = incoming.red_;
        if (incoming.has(kGreen)) green_ = incoming.green_;
        if (incoming.has(kBlue)) blue_ = incoming.blue_;
        if (incoming.has(kShowLabel)) {
            present_ = static_cast<std::uint8_t>((present_ & ~kShowLabelValue) |
                                                 (incoming.present_ & kShowLabelValue));
        }
        present_ |= static_cast<std::uint8_t>(incoming.present_ & ~kShowLabelValue);
    }

    friend bool operator==(const NodeUpdate& a, const NodeUpdate& b) noexcept;

private:
    enum Field : std::uint8_t {
        kLabel = 1 << 0,
        kSize = 1 << 1,
        kUrl = 1 << 2,
        kRed = 1 << 3,
        kGreen = 1 << 4,
        kBlue = 1 << 5,
        kShowLabel = 1 << 6,
    };
    static constexpr std::uint8_t kShowLabelValue = 1 << 7;
    bool has(Field field) const noexcept { return (present_ & field) != 0; }

    Text label_;
    Text url_;
    float size_ = 0.0f;
    std::uint8_t red_ = 0;
    std::uint8_t green_ = 0;
    std::uint8_t blue_ = 0;
    std::uint8_t present_ = 0;  // one bit per Field; the value of show_label rides in bit 7
};

// The readers are inline: the encoder calls them for every field of every node, and an optional
// returned from an out-of-line call goes through memory.
inline char* Text::heap_block() const noexcept {
    char* address;
    std::memcpy(&address, bytes_.data(), sizeof address);
    return address;
}

inline std::string_view Text::view() const noexcept {
    if (!on_heap()) return {bytes_.data(), static_cast<unsigned char>(bytes_[kTag])};
    const char* block = heap_block();
    std::uint64_t length;
    std::memcpy(&length, block, sizeof length);
    return {block + sizeof length, static_cast<std::size_t>(length)};
}

inline std::optional<std::string_view> NodeUpdate::label() const noexcept {
    if (!has(kLabel)) return std::nullopt;
    return label_.view();
}
inline std::optional<float> NodeUpdate::size() const noexcept {
    if (!has(kSize)) return std::nullopt;
    return size_;
}
inline std::optional<std::string_view> NodeUpdate::url() const noexcept {
    if (!has(kUrl)) return std::nullopt;
    return url_.view();
}
inline std::optional<std::uint8_t> NodeUpdate::red() const noexcept {
    if (!has(kRed)) return std::nullopt;
    return red_;
}
inline std::optional<std::uint8_t> NodeUpdate::green() const noexcept {
    if (!has(kGreen)) return std::nullopt;
    return green_;
}
inline std::optional<std::uint8_t> NodeUpdate::blue() const noexcept {
    if (!has(kBlue)) return std::nullopt;
    return blue_;
}
inline std::optional<bool> NodeUpdate::show_label() const noexcept {
    if (!has(kShowLabel)) return std::nullopt;
    return (present_ & kShowLabelValue) != 0;
}

}  // namespace vorel
