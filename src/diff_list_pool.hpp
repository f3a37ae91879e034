// The memory of the short lists of one edge diff: the target lists of its sources and the source
// lists of its reverse index (see diff_small_table.hpp). A diff of a million edges holds hundreds
// of thousands of such lists, each of a few dozen to a few hundred bytes, and grows or shrinks one
// of them on most calls. The standard library's unsynchronized pool resource serves them: blocks
// of each size are cut from chunks that belong to the diff, a freed block is reused for the next
// block of its size, and the whole lot goes back at once when the diff is cleared or destroyed.
//
// The tables do not free their lists one by one when the diff goes: `reset` (and the pool's end)
// releases every block at once, which is both faster and the one way that cannot miss a list.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>

namespace vorel {

class ListPool {
public:
    // Every list's entries are at most this aligned, and its array at most this large.
    static constexpr std::size_t kAlignment = 8;
    static constexpr std::size_t kMaxBlock = 512;

    ListPool() noexcept = default;  // allocates nothing until the first block

    // A block of `bytes` bytes (1 to kMaxBlock), aligned to kAlignment.
    void* allocate(std::size_t bytes) { return pool().allocate(bytes, kAlignment); }

    // Gives back a block of this pool; `bytes` is the size it was allocated with.
    void deallocate(void* block, std::size_t bytes) noexcept {
        pool_->deallocate(block, bytes, kAlignment);
    }

    // Frees every block at once.
    void reset() noexcept {
        if (pool_) pool_->release();
    }

private:
    // Made on the first list, so that a diff of single edges (or none) pays nothing for it.
    std::pmr::unsynchronized_pool_resource& pool() {
        if (!pool_) {
            pool_ = std::make_unique<std::pmr::unsynchronized_pool_resource>(
                std::pmr::pool_options{0, kMaxBlock});
        }
        return *pool_;
    }

    std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool_;
};

}  // namespace vorel
