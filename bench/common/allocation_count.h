#pragma once

// Counts the heap blocks a piece of work takes, through this program's own operator new, and can note
// their sizes. Include it in exactly one source of a benchmark program: it replaces the global
// allocation functions.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace vbench::detail {

inline bool gCountingAllocations = false;
inline std::size_t gAllocationCount = 0;
// The sizes of the first blocks counted (noted without allocating): enough for a parse of 64 KB of
// small items, two blocks an item.
inline std::array<std::size_t, 32768> gAllocationSizes{};

}  // namespace vbench::detail

void* operator new(std::size_t size) {
    if (vbench::detail::gCountingAllocations) {
        if (vbench::detail::gAllocationCount < vbench::detail::gAllocationSizes.size())
            vbench::detail::gAllocationSizes[vbench::detail::gAllocationCount] = size;
        ++vbench::detail::gAllocationCount;
    }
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

// The sizes of the heap blocks taken while `work` runs once, in order.
template <typename Work>
std::vector<std::size_t> allocationSizesOf(Work&& work) {
    const std::size_t n = std::min(allocationsOf(work), detail::gAllocationSizes.size());
    return std::vector<std::size_t>(detail::gAllocationSizes.begin(),
                                    detail::gAllocationSizes.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace vbench
