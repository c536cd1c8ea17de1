#pragma once

#include <cstddef>
#include <cstdint>

// Pixel layouts shared by the simulated camera and both camera SDK stand-ins. The cameras pack
// 12-bit pixels two to three bytes: b0 holds bits 11..4 of the first pixel, the high nibble of b1
// its bits 3..0, b2 bits 11..4 of the second pixel and the low nibble of b1 its bits 3..0.
namespace simcam {

// Bytes of one row of `width` pixels at `bitsPerPixel` (8, 12 or 16), rounded down.
inline std::size_t RowBytes(std::uint32_t width, std::uint32_t bitsPerPixel)
{
    return static_cast<std::size_t>(width) * bitsPerPixel / 8;
}

// Unpacks byteCount / 3 whole groups into 12-bit values shifted left by `shift` (0 or 4).
inline void Unpack12(const std::uint8_t* packed, std::size_t byteCount, std::uint16_t* values, unsigned shift)
{
    for (std::size_t i = 0; i < byteCount / 3; ++i) {
        const unsigned b0 = packed[3 * i], b1 = packed[3 * i + 1], b2 = packed[3 * i + 2];
        values[2 * i] = static_cast<std::uint16_t>(((b0 << 4) | (b1 >> 4)) << shift);
        values[2 * i + 1] = static_cast<std::uint16_t>(((b2 << 4) | (b1 & 15u)) << shift);
    }
}

// Packs pairs of 12-bit values (higher bits ignored) into three bytes each; an odd last value is
// packed with a zero partner.
inline void Pack12(const std::uint16_t* values, std::size_t count, std::uint8_t* packed)
{
    for (std::size_t i = 0; i < count; i += 2) {
        const unsigned p0 = values[i] & 0xFFFu;
        const unsigned p1 = i + 1 < count ? values[i + 1] & 0xFFFu : 0u;
        packed[3 * (i / 2)] = static_cast<std::uint8_t>(p0 >> 4);
        packed[3 * (i / 2) + 1] = static_cast<std::uint8_t>(((p0 & 15u) << 4) | (p1 & 15u));
        packed[3 * (i / 2) + 2] = static_cast<std::uint8_t>(p1 >> 4);
    }
}

// The 8-bit view of 16-bit values: their high byte.
inline void Reduce16To8(const std::uint16_t* values, std::size_t count, std::uint8_t* bytes)
{
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(values[i] >> 8);
}

} // namespace simcam
