/*
 * Turns the monotonic clock's seconds and nanoseconds into a wrapping 32-bit millisecond count.
 */
#include "device/TickCount.h"

#include <ctime>

namespace qor {

std::uint32_t GetTickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u + static_cast<std::uint32_t>(now.tv_nsec) / 1000000u;
}

} // namespace qor
