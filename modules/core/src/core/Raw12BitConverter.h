#pragma once

#include <cstdint>

#include "qor/Export.h"
#include "qor/IFrame.h"

namespace qor {

class FrameImpl;

// Unpacks 12-bit packed pixels (two pixels in three bytes) into one 16-bit value per pixel.
class QOR_API Raw12BitConverter {
public:
    // Unpacks byteCount / 3 whole groups into 2 * (byteCount / 3) values, each times multiplier
    // (1 keeps 0..4095, 16 fills the 16-bit range); trailing bytes of a partial group are ignored.
    static void Convert12Bit16Bit(const unsigned char* source, std::uint32_t byteCount, std::uint16_t* destination,
                                  std::uint8_t multiplier);

    // Unpacks a 12-bit frame's whole buffer into destination (width x height values), times 16
    // when scale12To16 is set. A frame of another bit depth, or whose buffer holds more pixels
    // than width x height, throws.
    static void Convert(const FrameImpl* frame, std::uint16_t* destination, bool scale12To16);
    // The same into a new 16-bit OpenCV-matrix frame of the frame's size (time stamp 0).
    static IFramePtr Convert(const FrameImpl* frame, bool scale12To16);
};

} // namespace qor
