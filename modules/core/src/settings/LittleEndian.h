#pragma once

#include <cstring>
#include <limits>

namespace qor {

static_assert(std::numeric_limits<double>::is_iec559, "the sensor database holds IEEE 754 doubles");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sensor database is little-endian");

// Reads a value of the sensor database's little-endian blocks at p and moves p past it; the
// caller has checked that the bytes are there.
template <class T, class Byte> T TakeValue(Byte*& p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    p += sizeof value;
    return value;
}

} // namespace qor
