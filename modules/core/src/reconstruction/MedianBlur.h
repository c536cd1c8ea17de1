#pragma once

#include <opencv2/core.hpp>

namespace qor {

// cv::medianBlur(src, dst, k) (replicated border), spread over the OpenMP team (`threads`, or the
// caller's team size when 0) in small bands of rows. Each band is filtered together with k / 2 rows on
// either side, so every output pixel sees the same window as in one call over the whole image.
// Kernel sizes and types OpenCV filters another way, and small images, take one call.
void MedianBlur(const cv::Mat& src, cv::Mat& dst, int k, int threads = 0);

} // namespace qor
