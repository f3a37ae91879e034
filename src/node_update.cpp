// Storage and merge of node updates.
#include "node_update.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <utility>

namespace vorel {

Text::Text(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
        std::memcpy(bytes_.data(), text.data(), text.size());
        bytes_[kTag] = static_cast<char>(text.size());
        return;
    }
    const std::uint64_t length = text.size();
    auto block = std::make_unique_for_overwrite<char[]>(sizeof length + text.size());
    std::memcpy(block.get(), &length, sizeof length);
    std::memcpy(block.get() + sizeof length, text.data(), text.size());
    // From here on the block is owned through its address in `bytes_`; ~Text frees it.
    char* const address = block.release();
    std::memcpy(bytes_.data(), &address, sizeof address);
    bytes_[kTag] = static_cast<char>(kOnHeap);
}

Text::Text(Text&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}

Text& Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        Text discarded(std::move(*this));
        bytes_ = std::exchange(other.bytes_, {});
    }
    return *this;
}

Text::~Text() {
    if (on_heap()) {
        const std::unique_ptr<char[]> owned(heap_block());
    }
}

void NodeUpdate::set_label(std::string_view text) {
    label_ = Text(text);
    present_ |= kLabel;
}
void NodeUpdate::set_size(float size) noexcept {
    size_ = size;
    present_ |= kSize;
}
void NodeUpdate::set_url(std::string_view text) {
    url_ = Text(text);
    present_ |= kUrl;
}
void NodeUpdate::set_red(std::uint8_t value) noexcept {
    red_ = value;
    present_ |= kRed;
}
void NodeUpdate::set_green(std::uint8_t value) noexcept {
    green_ = value;
    present_ |= kGreen;
}
void NodeUpdate::set_blue(std::uint8_t value) noexcept {
    blue_ = value;
    present_ |= kBlue;
}
void NodeUpdate::set_show_label(bool value) noexcept {
    present_ = static_cast<std::uint8_t>((present_ & ~kShowLabelValue) | kShowLabel |
                                         (value ? kShowLabelValue : 0));
}

void NodeUpdate::add_assign(NodeUpdate incoming) noexcept {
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
