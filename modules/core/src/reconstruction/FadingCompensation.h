#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// Compensation of the projector light fading while the fringe frames of one stack are taken.
namespace qor {

// One fringe period found in one row of the fading mask.
struct histoData {
    std::uint16_t row;
    std::uint16_t start;
    std::uint16_t length;
};

// Finds the areas where the first fringe frame (stack position 12) shows regular fringes and
// paints their periods into fadingMask (CV_8U, 255 inside); leaves fadingMask untouched when
// fewer than 200 periods are found or the stack has no frame 12.
void FadingCompensation(const std::vector<cv::Mat>& frames, cv::Mat& fadingMask);

// Builds the fading mask and scales fringe frames 1 .. count - 1 (positions 13 on) inside the
// measurement mask so that each one's sum over the fading mask equals the first's. Scaled
// frames are new images: frames shared with the caller's stack stay as they are.
void CompensateFading(std::vector<cv::Mat>& frames, int count, const cv::Mat& mask);

} // namespace qor
