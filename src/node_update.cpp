// Storage and merge of node updates.
#include "node_update.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <utility>

namespace vorel {

void Text::assign_slow(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
        // This text is on the heap, and `text` may lie in its block: copied out before the free.
        std::array<char, 16> inline_form{};
        std::memcpy(inline_form.data(), text.data(), text.size());
        inline_form[kTag] = static_cast<char>(text.size());
        if (on_heap()) free_heap_block();
        bytes_ = inline_form;
        return;
    }
    const std::uint64_t length = text.size();
    auto block = std::make_unique_for_overwrite<char[]>(sizeof length + text.size());
    std::memcpy(block.get(), &length, sizeof length);
    std::memcpy(block.get() + sizeof length, text.data(), text.size());
    if (on_heap()) free_heap_block();
    // From here on the block is owned through its address in `bytes_`; ~Text frees it.
    char* const address = block.release();
    std::memcpy(bytes_.data(), &address, sizeof address);
    bytes_[kTag] = static_cast<char>(kOnHeap);
}

void Text::free_heap_block() noexcept {
    const std::unique_ptr<char[]> owned(heap_block());
}

char* Text::heap_block() const noexcept {
    char* address;
    std::memcpy(&address, bytes_.data(), sizeof address);
    return address;
}

std::string_view Text::view() const noexcept {
    if (!on_heap()) return {bytes_.data(), static_cast<unsigned char>(bytes_[kTag])};
    const char* block = heap_block();
    std::uint64_t length;
    std::memcpy(&length, block, sizeof length);
    return {block + sizeof length, static_cast<std::size_t>(length)};
}

std::optional<std::string_view> NodeUpdate::label() const noexcept {
    if (!has(kLabel)) return std::nullopt;
    return label_.view();
}
std::optional<float> NodeUpdate::size() const noexcept {
    if (!has(kSize)) return std::nullopt;
    return size_;
}
std::optional<std::string_view> NodeUpdate::url() const noexcept {
    if (!has(kUrl)) return std::nullopt;
    return url_.view();
}
std::optional<std::uint8_t> NodeUpdate::red() const noexcept {
    if (!has(kRed)) return std::nullopt;
    return red_;
}
std::optional<std::uint8_t> NodeUpdate::green() const noexcept {
    if (!has(kGreen)) return std::nullopt;
    return green_;
}
std::optional<std::uint8_t> NodeUpdate::blue() const noexcept {
    if (!has(kBlue)) return std::nullopt;
    return blue_;
}
std::optional<bool> NodeUpdate::show_label() const noexcept {
    if (!has(kShowLabel)) return std::nullopt;
    return (present_ & kShowLabelValue) != 0;
}

bool operator==(const NodeUpdate& a, const NodeUpdate& b) noexcept {
    // Sizes compare by bits, so that a NaN size equals itself and -0.0 differs from 0.0.
    const auto size_bits = [](const NodeUpdate& u) -> std::optional<std::uint32_t> {
        if (const auto size = u.size()) return std::bit_cast<std::uint32_t>(*size);
        return std::nullopt;
    };
    return a.label() == b.label() && size_bits(a) == size_bits(b) && a.url() == b.url() &&
           a.red() == b.red() && a.green() == b.green() && a.blue() == b.blue() &&
           a.show_label() == b.show_label();
}

}  // namespace vorel
