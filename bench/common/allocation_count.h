#pragma once

// Counts the heap blocks a piece of work takes, through this program's own operator new. Include it
// in exactly one source of a benchmark program: it replaces the global allocation functions.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vbench::detail {

inline bool gCountingAllocations = false;
inline std::size_t gAllocationCount = 0;

}  // namespace vbench::detail

void* operator new(std::size_t size) {
    if (vbench::detail::gCountingAllocations) ++vbench::detail::gAllocationCount;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vbench {

// Heap blocks taken while `work` runs once.
template <typename Work>
std::size_t allocationsOf(Work&& work) {
    detail::gAllocationCount = 0;
    detail::gCountingAllocations = true;
    work();
    detail::gCountingAllocations = false;
    return detail::gAllocationCount;
}

}  // namespace vbench
