// The memory of the short lists of one edge diff: the target lists of its sources and the source
// lists of its reverse index (see small_table.hpp). A diff of a million edges holds hundreds of
// thousands of such lists, each of a few dozen to a few hundred bytes, and grows or shrinks one of
// them on most calls. Through the general allocator every growth is a malloc, a copy and a free,
// and the blocks end up scattered among whatever else the process allocates (under PyPy, among
// the interpreter's own C-level objects, whose frees make glibc consolidate and unlink chunks on
// the diff's calls). Here blocks are cut from large chunks that belong to the diff, and a freed
// block goes on a free list of its size, from which the next block of that size is taken: a
// growth costs two pointer moves and the copy, and lists sit together in memory.
//
// Sizes are rounded up to 8 bytes; one free list per rounded size up to `kMaxBlock`. A freed
// block is only ever reused at its own size, which suits lists that grow through a fixed series
// of capacities. The pool does not know the blocks it handed out: whoever holds one gives it back
// with its size, or leaves it to `reset` or to the pool's end, which free every block at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Freed and not yet cut memory is marked unusable for AddressSanitizer and valgrind's memcheck,
// so that a use of a list after its block went back to the pool is reported as it would be for a
// block of the general allocator.
#if defined(__SANITIZE_ADDRESS__)
#define VOREL_LIST_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOREL_LIST_POOL_ASAN 1
#endif
#endif
#ifdef VOREL_LIST_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define VOREL_LIST_POOL_VALGRIND 1
#endif

namespace vorel {

class ListPool {
public:
    static constexpr std::size_t kGranule = 8;
    static constexpr std::size_t kMaxBlock = 512;
    // Chunks double from the first size to the last, so a small diff takes a few kilobytes. They
    // stay below a huge page: the lists are a small part of a diff (5 MB of a power-law batch of
    // 1M edges), and a huge page would make the unused tail of the last chunk resident at once,
    // up to 2 MB more per diff, where ordinary pages are only taken as the tail is cut.
    static constexpr std::size_t kFirstChunk = std::size_t{4} << 10;
    static constexpr std::size_t kLastChunk = std::size_t{1} << 20;

    ListPool() noexcept = default;
    ListPool(const ListPool&) = delete;
    ListPool& operator=(const ListPool&) = delete;
    ListPool(ListPool&& other) noexcept { take(other); }
    ListPool& operator=(ListPool&& other) noexcept {
        if (this != &other) {
            release_chunks();
            take(other);
        }
        return *this;
    }
    ~ListPool() { release_chunks(); }

    // A block of at least `bytes` bytes (1 to kMaxBlock), aligned to 8.
    void* allocate(std::size_t bytes) {
        const std::size_t size = rounded(bytes);
        void*& head = free_[size / kGranule];
        if (head != nullptr) {
            void* block = head;
            mark_link_readable(block);
            std::memcpy(&head, block, sizeof head);
            mark_usable(block, size);
            return block;
        }
        if (static_cast<std::size_t>(end_ - next_) < size) next_chunk(size);
        void* block = next_;
        next_ += size;
        mark_usable(block, size);
        return block;
    }

    // Gives back a block of this pool; `bytes` is the size it was allocated with.
    void deallocate(void* block, std::size_t bytes) noexcept {
        const std::size_t size = rounded(bytes);
        void*& head = free_[size / kGranule];
        std::memcpy(block, &head, sizeof head);
        head = block;
        mark_unusable(block, size);
    }

    // Frees every block at once and keeps the chunks, which the next blocks are cut from again.
    void reset() noexcept {
        free_.fill(nullptr);
        for (const Chunk& chunk : chunks_) mark_unusable(chunk.data, chunk.size);
        current_ = 0;
        next_ = chunks_.empty() ? nullptr : chunks_.front().data;
        end_ = chunks_.empty() ? nullptr : chunks_.front().data + chunks_.front().size;
    }

    // The bytes of the chunks the pool holds, used or not.
    std::size_t reserved_bytes() const noexcept {
        std::size_t total = 0;
        for (const Chunk& chunk : chunks_) total += chunk.size;
        return total;
    }

private:
    struct Chunk {
        std::byte* data;
        std::size_t size;
    };
    using ChunkAllocator = std::allocator<std::byte>;

    static constexpr std::size_t rounded(std::size_t bytes) noexcept {
        return (bytes + kGranule - 1) & ~(kGranule - 1);
    }

    // Moves on to the next chunk, a kept one or a new one twice the size of the last. The tail
    // left in the chunk it leaves is smaller than one block and stays unused.
    void next_chunk(std::size_t size) {
        if (!chunks_.empty() && current_ + 1 < chunks_.size()) {
            ++current_;
        } else {
            const std::size_t chunk_size =
                chunks_.empty() ? kFirstChunk : std::min(kLastChunk, chunks_.back().size * 2);
            chunks_.reserve(chunks_.size() + 1);  // so that push_back below cannot throw
            std::byte* data = ChunkAllocator{}.allocate(chunk_size);
            mark_unusable(data, chunk_size);
            chunks_.push_back({data, chunk_size});
            current_ = chunks_.size() - 1;
        }
        next_ = chunks_[current_].data;
        end_ = next_ + chunks_[current_].size;
        static_cast<void>(size);  // every chunk holds far more than the largest block
    }

    void release_chunks() noexcept {
        for (const Chunk& chunk : chunks_) {
            mark_usable(chunk.data, chunk.size);
            ChunkAllocator{}.deallocate(chunk.data, chunk.size);
        }
        chunks_.clear();
        chunks_.shrink_to_fit();
        free_.fill(nullptr);
        current_ = 0;
        next_ = end_ = nullptr;
    }

    void take(ListPool& other) noexcept {
        chunks_ = std::move(other.chunks_);
        free_ = other.free_;
        current_ = other.current_;
        next_ = other.next_;
        end_ = other.end_;
        other.chunks_.clear();
        other.free_.fill(nullptr);
        other.current_ = 0;
        other.next_ = other.end_ = nullptr;
    }

    static void mark_usable([[maybe_unused]] void* block,
                            [[maybe_unused]] std::size_t size) noexcept {
#ifdef VOREL_LIST_POOL_ASAN
        ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
#ifdef VOREL_LIST_POOL_VALGRIND
        VALGRIND_MAKE_MEM_UNDEFINED(block, size);
#endif
    }
    // The first bytes of a free block hold the link to the next one.
    static void mark_link_readable([[maybe_unused]] void* block) noexcept {
#ifdef VOREL_LIST_POOL_ASAN
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
#endif
#ifdef VOREL_LIST_POOL_VALGRIND
        VALGRIND_MAKE_MEM_DEFINED(block, sizeof(void*));
#endif
    }
    static void mark_unusable([[maybe_unused]] void* block,
                              [[maybe_unused]] std::size_t size) noexcept {
#ifdef VOREL_LIST_POOL_ASAN
        ASAN_POISON_MEMORY_REGION(block, size);
#endif
#ifdef VOREL_LIST_POOL_VALGRIND
        VALGRIND_MAKE_MEM_NOACCESS(block, size);
#endif
    }

    std::vector<Chunk> chunks_;
    std::size_t current_ = 0;
    std::byte* next_ = nullptr;
    std::byte* end_ = nullptr;
    std::array<void*, kMaxBlock / kGranule + 1> free_{};
};

}  // namespace vorel
