#pragma once

#include <cstdint>

#include "qor/Export.h"

namespace qor {

// Unpacks 12-bit packed pixels (two pixels in three bytes) into one 16-bit value per pixel.
class QOR_API Raw12BitConverter {
public:
    // Unpacks byteCount / 3 whole groups into 2 * (byteCount / 3) values, each times multiplier
    // (1 keeps 0..4095, 16 fills the 16-bit range); trailing bytes of a partial group are ignored.
    static void Convert12Bit16Bit(const unsigned char* source, std::uint32_t byteCount, std::uint16_t* destination,
                                  std::uint8_t multiplier);
};

} // namespace qor
