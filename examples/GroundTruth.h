// The error of a measured point cloud against the surface points of the simulated scene, for the
// examples that know the scene they scanned.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>

namespace example {

// zAt(index) gives the measured z of the cloud's point index (row * width + column), -1 where
// nothing was measured; truth holds the surface point each camera pixel sees (CV_32FC3, NaN for
// none), and factor is the camera pixels per cloud point along each axis. Prints the median, RMS
// and largest |Z error| over the points measured where the scene has a surface; answers the median
// (NaN without such points).
template <class ZAt>
double PrintGroundTruthError(std::uint32_t width, std::uint32_t height, ZAt zAt, const cv::Mat& truth,
                             unsigned int factor)
{
    std::vector<double> errors;
    double sum = 0;
    for (std::uint32_t r = 0; r < height; ++r)
        for (std::uint32_t c = 0; c < width; ++c) {
            const double z = zAt(static_cast<long long>(r) * width + c);
            const cv::Vec3f t = truth.at<cv::Vec3f>(r * factor, c * factor);
            if (z == -1.0 || std::isnan(t[2]))
                continue;
            errors.push_back(std::abs(z - t[2]));
            sum += errors.back() * errors.back();
        }
    if (errors.empty()) {
        std::printf("error against ground truth: no points\n");
        return std::nan("");
    }
    const double largest = *std::max_element(errors.begin(), errors.end());
    // The median shows the surfaces; RMS and largest also show the edges the filters reshape.
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    const double median = errors[errors.size() / 2];
    std::printf("error against ground truth over %zu points: median |Z error| %.4f mm, RMS %.4f mm, largest %.4f mm\n",
                errors.size(), median, std::sqrt(sum / errors.size()), largest);
    return median;
}

} // namespace example
