#include "core/Raw12BitConverter.h"

namespace qor {

void Raw12BitConverter::Convert12Bit16Bit(const unsigned char* source, std::uint32_t byteCount,
                                          std::uint16_t* destination, std::uint8_t multiplier)
{
    const std::uint32_t groups = byteCount / 3;
    for (std::uint32_t i = 0; i < groups; ++i) {
        const unsigned b0 = source[3 * i];
        const unsigned b1 = source[3 * i + 1];
        const unsigned b2 = source[3 * i + 2];
        destination[2 * i] = static_cast<std::uint16_t>(((b0 << 4) | (b1 >> 4)) * multiplier);
        destination[2 * i + 1] = static_cast<std::uint16_t>(((b2 << 4) | (b1 & 15u)) * multiplier);
    }
}

} // namespace qor
