#pragma once

#include <cstdint>
#include <fstream>

#include <opencv2/core.hpp>

#include "qor/Export.h"
#include "qor/IFrame.h"
#include "qor/IImageStack.h"

namespace qor {

// Subtracts a stored dark image (rows x columns 16-bit values, in the 16-bit scale of the frames'
// matrix views: 12-bit data counted times 16) from frames and plain image stacks, in place.
class QOR_API DarkCurrentCorrector {
public:
    DarkCurrentCorrector() = default;

    // True when a dark image is loaded.
    bool IsLoaded() const;
    // Reads rows x columns little-endian u16 values (byteCount bytes, which must be rows x
    // columns x 2) from the stream's position. A stream that is not open loads nothing silently.
    void Load(std::ifstream& in, int rows, int columns, int byteCount);
    // Replaces the loaded values by rows x columns values from the pointer.
    void Set(const std::uint16_t* values);
    // Writes the loaded values at the stream's position.
    void Save(std::fstream& out) const;
    // Subtracts the dark image from the frame (saturating at 0). OpenCV-matrix frames are
    // corrected through their shared matrix, 16-bit camera frames get the result copied back;
    // 12-bit packed camera frames are refused.
    void operator()(IFrame& frame) const;
    // Corrects every frame of a plain stack in frame-list order; the first failure ends it.
    void operator()(IImageStack& stack) const;

private:
    cv::Mat dark_;
};

} // namespace qor
