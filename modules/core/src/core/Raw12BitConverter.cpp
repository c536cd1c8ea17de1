#include "core/Raw12BitConverter.h"

#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"

namespace qor {

namespace {

// Unpacks `groups` whole groups of three bytes, one group at a time.
void UnpackGroups(const unsigned char* source, std::uint32_t groups, std::uint16_t* destination,
                  std::uint8_t multiplier)
{
    for (std::uint32_t i = 0; i < groups; ++i) {
        const unsigned b0 = source[3 * i];
        const unsigned b1 = source[3 * i + 1];
        const unsigned b2 = source[3 * i + 2];
        destination[2 * i] = static_cast<std::uint16_t>(((b0 << 4) | (b1 >> 4)) * multiplier);
        destination[2 * i + 1] = static_cast<std::uint16_t>(((b2 << 4) | (b1 & 15u)) * multiplier);
    }
}

#if defined(__x86_64__)
// Eight pixels (four groups, twelve bytes) at a time with SSSE3. Each 16-bit lane receives the
// two bytes its pixel is made of: the middle byte low and the outer byte high. Shifted right by
// four bits that is already the even pixel (b0 << 4 | b1 >> 4); the odd pixel keeps the upper
// twelve bits of the shifted lane and takes its lowest four from the middle byte's low nibble.
// The products wrap to 16 bits exactly as the scalar ones.
__attribute__((target("ssse3"))) std::uint32_t UnpackGroupsSsse3(const unsigned char* source, std::uint32_t byteCount,
                                                                 std::uint16_t* destination, std::uint8_t multiplier)
{
    const __m128i toLanes = _mm_setr_epi8(1, 0, 1, 2, 4, 3, 4, 5, 7, 6, 7, 8, 10, 9, 10, 11);
    const __m128i shiftedBits = _mm_set1_epi32(static_cast<int>(0xFFF0FFFFu));
    const __m128i lowNibbleOfOdd = _mm_set1_epi32(0x000F0000);
    const __m128i factor = _mm_set1_epi16(multiplier);
    std::uint32_t groups = 0;
    // Each step reads sixteen bytes for its twelve, so it stops where fewer than sixteen are left.
    for (; 3 * std::size_t(groups) + 16 <= byteCount; groups += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * std::size_t(groups)));
        const __m128i lanes = _mm_shuffle_epi8(bytes, toLanes);
        const __m128i values =
            _mm_or_si128(_mm_and_si128(_mm_srli_epi16(lanes, 4), shiftedBits), _mm_and_si128(lanes, lowNibbleOfOdd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 2 * std::size_t(groups)),
                         _mm_mullo_epi16(values, factor));
    }
    return groups;
}

bool Ssse3Available()
{
    static const bool available = __builtin_cpu_supports("ssse3");
    return available;
}
#endif

} // namespace

void Raw12BitConverter::Convert12Bit16Bit(const unsigned char* source, std::uint32_t byteCount,
                                          std::uint16_t* destination, std::uint8_t multiplier)
{
    const std::uint32_t groups = byteCount / 3;
    std::uint32_t done = 0;
#if defined(__x86_64__)
    if (Ssse3Available())
        done = UnpackGroupsSsse3(source, byteCount, destination, multiplier);
#endif
    UnpackGroups(source + 3 * std::size_t(done), groups - done, destination + 2 * std::size_t(done), multiplier);
}

void Raw12BitConverter::Convert(const FrameImpl* frame, std::uint16_t* destination, bool scale12To16)
{
    const std::uint32_t bits = frame->GetBitsPerPixel();
    if (bits != 12)
        throw ExceptionImpl("Attempt to convert " + std::to_string(bits) + "-bit frame as 12-bit");
    // Each three bytes become two values: a buffer larger than the frame's pixels would overrun.
    if (std::uint64_t(frame->GetDataSize()) / 3 * 2 > std::uint64_t(frame->GetWidth()) * frame->GetHeight())
        throw ExceptionImpl("Invalid data size");
    Convert12Bit16Bit(static_cast<const unsigned char*>(frame->GetData()), frame->GetDataSize(), destination,
                      scale12To16 ? 16 : 1);
}

IFramePtr Raw12BitConverter::Convert(const FrameImpl* frame, bool scale12To16)
{
    auto unpacked = std::make_shared<FrameCVImpl>(frame->GetWidth(), frame->GetHeight(), nullptr, CV_16U);
    Convert(frame, static_cast<std::uint16_t*>(unpacked->GetData()), scale12To16);
    return unpacked;
}

} // namespace qor
