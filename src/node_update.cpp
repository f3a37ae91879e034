// Storage and merge of node updates.
#include "node_update.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <utility>

namespace vorel {

namespace {
constexpr std::uint8_t kShowLabelValue = 1 << 7;
}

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
