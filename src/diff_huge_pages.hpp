// Transparent huge pages for the large blocks of a diff: its big tables and the memory that its
// byte form is written into. Asking for huge pages on a block before the first write saves most
// of its page faults (one per 2 MiB instead of one per 4 KiB); a new diff that grows to millions
// of entries writes every one of its table arrays fresh, and on a virtual machine a page fault
// costs more than the writing it allows. The advice is only advice: where the kernel has no huge
// pages or refuses, the memory stays ordinary.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace vorel {

namespace huge_pages {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// The call that gives the advice. Tests put a failing one here; nothing else changes it.
using AdviseFunction = int (*)(void* start, std::size_t length, int advice) noexcept;

inline int system_advise(void* start, std::size_t length, int advice) noexcept {
    return ::madvise(start, length, advice);
}

inline AdviseFunction& advise_function() noexcept {
    static AdviseFunction function = &system_advise;
    return function;
}

// Asks for huge pages on the whole huge pages that lie inside [start, start + length). Memory
// outside the range is never named, so the advice cannot reach a neighbouring block. A failure
// is ignored: the pages stay ordinary ones.
inline void advise_interior(void* start, std::size_t length) noexcept {
#ifdef MADV_HUGEPAGE
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t begin = (first + kHugePageSize - 1) & ~(kHugePageSize - 1);
    const std::uintptr_t end = (first + length) & ~(kHugePageSize - 1);
    if (begin >= end || begin < first) return;
    static_cast<void>(
        advise_function()(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
#else
    static_cast<void>(start);
    static_cast<void>(length);
#endif
}

}  // namespace huge_pages

// The allocator of the diff's big tables: blocks of 2 MiB or more start on a 2 MiB boundary and
// get the advice before anything touches them; smaller ones go to the ordinary allocator.
template <class T>
class HugePageAllocator {
public:
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (!is_huge(bytes)) return std::allocator<T>{}.allocate(count);
        void* block = ::operator new(bytes, std::align_val_t{huge_pages::kHugePageSize});
        huge_pages::advise_interior(block, bytes);
        return static_cast<T*>(block);
    }

    // `count` is the one given to allocate, which tells which way the block was made.
    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (!is_huge(bytes)) {
            std::allocator<T>{}.deallocate(block, count);
        } else {
            ::operator delete(block, bytes, std::align_val_t{huge_pages::kHugePageSize});
        }
    }

    friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) noexcept {
        return true;
    }

private:
    // A huge page's alignment covers any type's own.
    static constexpr bool is_huge(std::size_t bytes) noexcept {
        return bytes >= huge_pages::kHugePageSize;
    }
};

}  // namespace vorel
