#pragma once

#include <cstdint>

#include "qor/Export.h"

namespace qor {

// Milliseconds of the monotonic clock in unsigned 32-bit arithmetic: the value wraps every 2^32
// ms, and the difference of two ticks taken in the same arithmetic stays right across the wrap.
QOR_API std::uint32_t GetTickCount();

} // namespace qor
