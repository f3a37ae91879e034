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
    explicit Text(std::string_view text);
    Text(Text&& other) noexcept;
    Text& operator=(Text&& other) noexcept;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text();

    std::string_view view() const noexcept;

    // Starts loading a heap text's block, for a reader that will need it shortly; a hint only.
    void prefetch() const noexcept {
        if (!on_heap()) return;
        const char* block;
        std::memcpy(&block, bytes_.data(), sizeof block);
        __builtin_prefetch(block);
    }

private:
    static constexpr std::size_t kInlineCapacity = 15;
    static constexpr std::size_t kTag = 15;         // index of the byte that says which form
    static constexpr unsigned char kOnHeap = 0xff;  // tag of a heap text; else the inline length

    bool on_heap() const noexcept { return static_cast<unsigned char>(bytes_[kTag]) == kOnHeap; }
    char* heap_block() const noexcept;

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

    // Starts loading the texts that live on the heap, for a reader that walks many updates.
    void prefetch_texts() const noexcept {
        label_.prefetch();
        url_.prefetch();
    }

    void set_label(std::string_view text);
    void set_size(float size) noexcept;
    void set_url(std::string_view text);
    void set_red(std::uint8_t value) noexcept;
    void set_green(std::uint8_t value) noexcept;
    void set_blue(std::uint8_t value) noexcept;
    void set_show_label(bool value) noexcept;

    // stored += incoming: every field the incoming record sets replaces the stored one, every
    // field it leaves absent keeps the stored value. Texts are moved, so nothing is allocated.
    void add_assign(NodeUpdate incoming) noexcept;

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
    bool has(Field field) const noexcept { return (present_ & field) != 0; }

    Text label_;
    Text url_;
    float size_ = 0.0f;
    std::uint8_t red_ = 0;
    std::uint8_t green_ = 0;
    std::uint8_t blue_ = 0;
    std::uint8_t present_ = 0;  // one bit per Field; the value of show_label rides in bit 7
};

}  // namespace vorel
