/*
 * Replaces the C allocation functions with versions that take memory from glibc's __libc_ entry
 * points and keep a running total of the bytes held. New blocks pass through Counted, which raises
 * the total and the peak, and blocks to be freed pass through Uncount first. A reset makes the
 * current total the base that a later read subtracts from the peak, so it has to come before the
 * measured work.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>

#ifndef QOR_BENCH_NO_ALLOCATION_COUNTER
#include <malloc.h>

extern "C" {
// The replacements forward to these names because calling malloc from inside malloc would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* pointer);
}
#endif

namespace bench {
namespace {

std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> base{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::int64_t> largeCount{0};
std::atomic<std::int64_t> largeBytes{0};

#ifndef QOR_BENCH_NO_ALLOCATION_COUNTER
void* Counted(void* pointer)
{
    if (pointer == nullptr)
        return pointer;
    // The usable size, not the requested one, is counted, since Uncount has only the pointer and
    // must subtract the same amount.
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(pointer));
    const std::int64_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t highest = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads highest: with now 500 and another thread storing 600, the loop
    // ends and 600 stays.
    while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
    }
    if (bytes >= static_cast<std::int64_t>(LARGE_ALLOCATION)) {
        largeCount.fetch_add(1, std::memory_order_relaxed);
        largeBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    return pointer;
}

void Uncount(void* pointer)
{
    if (pointer != nullptr)
        held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
}
#endif

} // namespace

bool AllocationCounterActive()
{
#ifndef QOR_BENCH_NO_ALLOCATION_COUNTER
    return true;
#else
    return false;
#endif
}

void ResetAllocationCounts()
{
    // Base and peak start equal, so 100 MB held now and a later peak of 130 MB read as 30 MB.
    const std::int64_t now = held.load();
    base.store(now);
    peak.store(now);
    largeCount.store(0);
    largeBytes.store(0);
}

AllocationCounts ReadAllocationCounts()
{
    return {peak.load() - base.load(), largeCount.load(), largeBytes.load()};
}

} // namespace bench

#ifndef QOR_BENCH_NO_ALLOCATION_COUNTER
extern "C" {

void* malloc(std::size_t size)
{
    return bench::Counted(__libc_malloc(size));
}

void* calloc(std::size_t count, std::size_t size)
{
    return bench::Counted(__libc_calloc(count, size));
}

void* realloc(void* pointer, std::size_t size)
{
    // The old block is uncounted first: realloc may free it, and its size is unknown afterwards.
    bench::Uncount(pointer);
    void* moved = __libc_realloc(pointer, size);
    // Null for size 0 means the block was freed, so its bytes stay subtracted.
    if (moved == nullptr && size != 0 && pointer != nullptr)
        return bench::Counted(pointer); // the old block is still held
    return bench::Counted(moved);
}

void free(void* pointer)
{
    // The size can be read only while the block is still allocated.
    bench::Uncount(pointer);
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    return bench::Counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return bench::Counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size)
{
    // With 8-byte pointers, 12 fails the first test and 24 the second (24 & 23 is 16).
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* pointer = bench::Counted(__libc_memalign(alignment, size));
    if (pointer == nullptr)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void* valloc(std::size_t size)
{
    return bench::Counted(__libc_valloc(size));
}

void* pvalloc(std::size_t size)
{
    return bench::Counted(__libc_pvalloc(size));
}

} // extern "C"
#endif
