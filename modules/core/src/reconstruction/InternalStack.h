#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

// The processor's internal stack: every frame of the caller's stack as a 16-bit image at the
// call's working resolution.
namespace qor {

// Nearest-neighbour reduction by an integer factor: output pixel (r, c) is source pixel
// (r * factor, c * factor), so every output pixel keeps the camera coordinate of its source.
cv::Mat TakeEveryNth(const cv::Mat& image, unsigned int factor, int rows, int cols);

// 8-bit frames become 16-bit frames of twice the value; a factor other than 1 reduces them to
// rows x cols. A 16-bit frame at factor 1 is shared, not copied.
cv::Mat MakeInternalFrame(const cv::Mat& ready, unsigned int factor, int rows, int cols);

// Builds the internal stack from `count` ready matrices, optionally with the phase prefilter
// (which blurs copies, never the caller's frames).
std::vector<cv::Mat> MakeInternalStack(std::size_t count, const std::function<cv::Mat(unsigned int)>& readyMat,
                                       unsigned int factor, int rows, int cols, bool prefilter, int kernelSize);

} // namespace qor
