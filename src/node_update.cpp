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
