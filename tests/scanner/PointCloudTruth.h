#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "Mirelta3D.h"
#include "scanner/DeviceInterface.h"
#include "sim/StackRenderer.h"

namespace qortest {

// Fills the caller's buffers (of `size` bytes) with a point cloud; a scanner result code.
using PointCloudFetch = std::function<int(PointCloudBuffers& buffers, int size)>;

// Takes a point cloud of a rendered stack and checks it against the scene: every measured point
// lies within 0.1 mm of the surface point its pixel sees, and more than half the pixels are
// measured. Callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void ExpectPointCloudOnTruth(const PointCloudFetch& fetch, const sim::RenderedStack& rendered)
{
    const std::size_t points = rendered.points.total();
    std::vector<double> xyz(3 * points, 7.0);
    std::vector<unsigned short> intensity(points, 7);
    std::vector<float> confidence(points, 7.0f);
    PointCloudBuffers buffers{xyz.data(), intensity.data(), confidence.data()};
    ASSERT_EQ(fetch(buffers, int(points * 30)), 0);
    std::size_t measured = 0;
    for (std::size_t i = 0; i < points; ++i) {
        if (xyz[3 * i + 2] == -1.0)
            continue;
        ++measured;
        const cv::Vec3f truth = rendered.points.at<cv::Vec3f>(int(i));
        ASSERT_NEAR(xyz[3 * i], truth[0], 0.1) << i;
        ASSERT_NEAR(xyz[3 * i + 1], truth[1], 0.1) << i;
        ASSERT_NEAR(xyz[3 * i + 2], truth[2], 0.1) << i;
    }
    EXPECT_GT(measured, points / 2);
}

// The scanner object's point cloud of a rendered stack, checked as above.
inline void ExpectPointCloudOnTruth(DeviceInterface& scanner, void* handle, const sim::RenderedStack& rendered)
{
    ExpectPointCloudOnTruth(
        [&](PointCloudBuffers& buffers, int size) { return scanner.GetPointcloud(handle, &buffers, size, "C"); },
        rendered);
}

} // namespace qortest
