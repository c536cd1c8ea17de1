#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace qor {

// Reads the first token of "offset.txt" in the working directory as a decimal int. True and
// the number in `offset` when that works; false (offset unchanged) when the file is missing,
// empty, not a number or out of range.
bool loadOffset(int& offset);

// Gray-code decoding: one bit per gray-code frame, then the stripe code of every measured pixel
// (the GC image), with pixels whose code jumps or stands out from its neighbourhood taken out of
// the mask.
class GrayCode {
public:
    // Pattern mode 2 has eight gray-code frames (stack positions 2 to 9), mode 3 nine (2 to 10).
    static unsigned int PlaneCount(unsigned int patternMode) { return patternMode == 3 ? 9 : 8; }

    // Builds the gray-code table: entry (i ^ (i >> 1)) holds i for i below 2048, the rest 0.
    GrayCode();

    const std::vector<std::uint16_t>& Table() const { return table_; }

    // The bit of a gray-code frame is 1 where the frame is at least the mean of the bright (0)
    // and dark (1) frames, 0 there and outside the mask. In one pass over the frames: codes
    // (CV_16U) gets every pixel's bits, frame k's at bit 9 - k (pattern mode 3: 10 - k), and
    // lastPlane (CV_8U) the bits of the last gray-code frame. Both keep their memory when they
    // already have the size and type. Throws std::out_of_range for a stack without all
    // gray-code frames.
    static void ThreatBinaryImage(const std::vector<cv::Mat>& stack, const cv::Mat& mask, unsigned int patternMode,
                                  cv::Mat& codes, cv::Mat& lastPlane);

    // Makes the CV_16U GC image from the codes (0 outside the mask; decoded in place) and narrows
    // the mask. `offset` is added to every code unless "offset.txt" gives another; codeVariant
    // selects 0: c, 1: 911 - c, 2: 1919 - c.
    void GenerateGCImage(cv::Mat& codes, int offset, unsigned int patternMode, unsigned int codeVariant, cv::Mat& mask,
                         cv::Mat& gc) const;

private:
    std::vector<std::uint16_t> table_;
};

} // namespace qor
