// Advice for the memory that a large byte form is written into: asking for transparent huge pages
// on it before the first write saves most of the page faults (one per 2 MiB instead of one per
// 4 KiB), which otherwise cost about as much as the writing itself. The advice is only advice:
// where the kernel has no huge pages or refuses, the memory stays ordinary.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace vorel
