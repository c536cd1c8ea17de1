#pragma once

#include <cstddef>
#include <cstdint>

// Counts the heap bytes the process holds, by standing in for the C allocation functions (and so
// for operator new, which calls them) and forwarding to the C library's own allocator.
namespace bench {

struct AllocationCounts {
    std::int64_t peakBytes = 0;        // most bytes held at once since the last Reset, above those held then
    std::int64_t largeAllocations = 0; // allocations of at least LARGE_ALLOCATION bytes since the last Reset
    std::int64_t largeBytes = 0;       // and their bytes
};

constexpr std::size_t LARGE_ALLOCATION = std::size_t(1) << 20;

// False when the counter is not built in (sanitizer builds); the counts are then zero.
bool AllocationCounterActive();
// Starts a new measurement from the bytes held now.
void ResetAllocationCounts();
AllocationCounts ReadAllocationCounts();

} // namespace bench
