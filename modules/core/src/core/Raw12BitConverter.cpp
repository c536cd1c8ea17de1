#include "core/Raw12BitConverter.h"

#include <string>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"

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
