// The memory of the short lists of one edge diff: the target lists of its sources and the source
// lists of its reverse index (see diff_small_table.hpp). A diff of a million edges holds hundreds
// of thousands of such lists, each of a few dozen to a few hundred bytes, and grows or shrinks one
// of them on most calls. Through the general allocator every growth is a malloc, a copy and a free,
// and the blocks end up scattered among whatever else the process allocates (under PyPy, among the
// interpreter's own C-level objects, whose frees make glibc consolidate and unlink chunks on the
// diff's calls). Here blocks are cut from large chunks that belong to the diff, and a freed block
// goes on a free list of its size, from which the next block of that size is taken: a growth costs
// two pointer moves and the copy, and lists sit together in memory.
//
// Sizes are rounded up to 8 bytes; one free list per rounded size up to `kMaxBlock`. A freed block
// is only ever reused at its own size, which suits lists that grow through a fixed series of
// capacities. The pool does not know the blocks it handed out: whoever holds one gives it back with
// its size, or leaves it to `reset` or to the pool's end, which free every block at once.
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
    // Chunks double from the first size to the last, so that a small diff takes little and a
    // large one few chunks.
    static constexpr std::size_t kFirstChunk = kMaxBlock;
    static constexpr std::size_t kLastChunk = std::size_t{2} << 20;

    ListPool() noexcept = default;  // allocates nothing until the first block

    // A block of at least `bytes` bytes (one to kMaxBlock), aligned to 8.
    void* allocate(std::size_t bytes) { return allocate_in(ensure_state(), bytes); }

    // Gives back a block of this pool; `bytes` is the size it was allocated with.
    void deallocate(void* block, std::size_t bytes) noexcept {
        deallocate_in(*state_, block, bytes);
    }

    // Frees every block at once and keeps the chunks, which the next blocks are cut from again.
    void reset() noexcept {
        if (state_) state_->reset();
    }

    // The bytes of the chunks the pool holds, used or not.
    std::size_t reserved_bytes() const noexcept {
        std::size_t total = 0;
        if (state_) {
            for (const Chunk& chunk : state_->chunks) total += chunk.size;
        }
        return total;
    }

private:
    struct State;

    State& ensure_state() {
        if (!state_) state_ = std::make_unique<State>();
        return *state_;
    }

    static void* allocate_in(State& state, std::size_t bytes) {
        const std::size_t size = rounded(bytes);
        return take(state, &state.free[size / kGranule], size);
    }

    static void deallocate_in(State& state, void* block, std::size_t bytes) noexcept {
        const std::size_t size = rounded(bytes);
        give_back(&state.free[size / kGranule], block, size);
    }

    // The first block of the free list `head` (rounded `size` bytes), or else a new one cut
    // from the chunks.
    static void* take(State& state, void** head, std::size_t size) {
        if (head != nullptr && *head != nullptr) {
            void* block = *head;
            mark_link_readable(block);
            std::memcpy(head, block, sizeof *head);
            mark_usable(block, size);
            return block;
        }
        if (static_cast<std::size_t>(state.end - state.next) < size) state.next_chunk(size);
        void* block = state.next;
        state.next += size;
        mark_usable(block, size);
        return block;
    }

    // Puts a freed block on the free list `head`; with no list (a null `head`) the block stays
    // unused until `reset`.
    static void give_back(void** head, void* block, std::size_t size) noexcept {
        if (head != nullptr) {
            std::memcpy(block, head, sizeof *head);
            *head = block;
        }
        mark_unusable(block, size);
    }

    struct Chunk {
        std::byte* data;
        std::size_t size;
    };
    using ChunkAllocator = std::allocator<std::byte>;

    static constexpr std::size_t rounded(std::size_t bytes) noexcept {
        return (bytes + kGranule - 1) & ~(kGranule - 1);
    }

    // Everything lives behind one pointer, so that a diff's own size grows by a word and a diff
    // that never makes a list allocates nothing for it.
    struct State {
        std::vector<Chunk> chunks;
        std::size_t current = 0;  // the chunk being cut
        std::byte* next = nullptr;
        std::byte* end = nullptr;
        std::array<void*, kMaxBlock / kGranule + 1> free{};  // one free list per size

        State() = default;
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            for (const Chunk& chunk : chunks) {
                mark_usable(chunk.data, chunk.size);
                ChunkAllocator{}.deallocate(chunk.data, chunk.size);
            }
        }

        // Moves on to a chunk of at least `at_least` bytes: the next kept one that large, or a
        // new one twice the size of the last (or `at_least`, if more). What is left of the chunks
        // it passes is smaller than the block asked for, and stays unused until `reset`.
        void next_chunk(std::size_t at_least) {
            while (current + 1 < chunks.size() && chunks[current + 1].size < at_least) ++current;
            if (current + 1 < chunks.size()) {
                ++current;
            } else {
                const std::size_t size = std::max(
                    at_least,
                    chunks.empty() ? kFirstChunk : std::min(kLastChunk, chunks.back().size * 2));
                chunks.reserve(chunks.size() + 1);  // so that push_back below cannot throw
                std::byte* data = ChunkAllocator{}.allocate(size);
                mark_unusable(data, size);
                chunks.push_back({data, size});
                current = chunks.size() - 1;
            }
            next = chunks[current].data;
            end = next + chunks[current].size;
        }

        void reset() noexcept {
            free.fill(nullptr);
            for (const Chunk& chunk : chunks) mark_unusable(chunk.data, chunk.size);
            current = 0;
            next = chunks.empty() ? nullptr : chunks.front().data;
            end = chunks.empty() ? nullptr : chunks.front().data + chunks.front().size;
        }
    };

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

    std::unique_ptr<State> state_;
};

}  // namespace vorel
