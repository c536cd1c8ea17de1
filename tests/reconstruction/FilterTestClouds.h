#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/ExceptionImpl.h"
#include "reconstruction/PointCloudImpl.h"

// Small organised clouds for the filter tests.
namespace qortest {

using CloudPtr = std::unique_ptr<qor::PointCloudImpl>;
constexpr float kNoDepth = -1.0f;

inline long long PositiveDepths(const std::vector<qor::Point3d>& points)
{
    long long count = 0;
    for (const qor::Point3d& p : points)
        count += p.z > 0.0f ? 1 : 0;
    return count;
}

// A cloud whose point (row, col) is point(row, col); its valid-point count counts the positive depths.
inline CloudPtr MakeCloud(int width, int height, const std::function<qor::Point3d(int, int)>& point)
{
    auto cloud = std::make_unique<qor::PointCloudImpl>(width, height, nullptr, false);
    std::vector<qor::Point3d>& points = *cloud;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            points[static_cast<size_t>(row) * width + col] = point(row, col);
    cloud->SetNumberOfValidPoints(PositiveDepths(points));
    return cloud;
}

// x = column, y = row, z = the given depth in row order; a depth of -1 gives the invalid point.
inline CloudPtr DepthCloud(int width, int height, const std::vector<float>& depths)
{
    return MakeCloud(width, height, [&](int row, int col) {
        const float z = depths[static_cast<size_t>(row) * width + col];
        if (z == kNoDepth)
            return qor::Point3d{0.0f, 0.0f, -1.0f, 0.0f};
        return qor::Point3d{static_cast<float>(col), static_cast<float>(row), z, 0.0f};
    });
}

inline std::vector<float> Depths(const qor::PointCloudImpl& cloud)
{
    std::vector<float> depths;
    for (const qor::Point3d& p : static_cast<const std::vector<qor::Point3d>&>(cloud))
        depths.push_back(p.z);
    return depths;
}

inline const std::vector<qor::Point3d>& Points(const qor::PointCloudImpl& cloud)
{
    return cloud;
}

inline cv::Mat FullMask(const qor::PointCloudImpl& cloud)
{
    return cv::Mat(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_8U, cv::Scalar(1));
}

// Random depths around 100 with about one pixel in six unmeasured; the same seed gives the same cloud.
inline CloudPtr RandomDepthCloud(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> depth(90.0f, 110.0f);
    std::uniform_int_distribution<int> gap(0, 5);
    std::vector<float> depths(static_cast<size_t>(width) * height);
    for (float& z : depths)
        z = gap(random) == 0 ? kNoDepth : depth(random);
    return DepthCloud(width, height, depths);
}

// The plane z = 500 + 0.1 x with 0.5 mm grid spacing, its depths disturbed by Gaussian noise of the
// given standard deviation (seeded).
constexpr double kPlaneSpacing = 0.5;
inline double PlaneDepth(double x)
{
    return 500.0 + 0.1 * x;
}
inline CloudPtr NoisyPlane(int width, int height, double noise, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> disturbance(0.0, noise);
    return MakeCloud(width, height, [&](int row, int col) {
        const double x = col * kPlaneSpacing;
        const double z = PlaneDepth(x) + (noise > 0.0 ? disturbance(random) : 0.0);
        return qor::Point3d{static_cast<float>(x), static_cast<float>(row * kPlaneSpacing), static_cast<float>(z),
                            0.0f};
    });
}

// Root mean square distance of the valid points from the plane of NoisyPlane.
inline double RmsFromPlane(const qor::PointCloudImpl& cloud)
{
    double sum = 0.0;
    long long count = 0;
    const double normalLength = std::sqrt(1.0 + 0.1 * 0.1);
    for (const qor::Point3d& p : Points(cloud)) {
        if (!(p.z > 0.0f))
            continue;
        const double distance = (p.z - PlaneDepth(p.x)) / normalLength;
        sum += distance * distance;
        ++count;
    }
    return count ? std::sqrt(sum / count) : 0.0;
}

// Runs the call and expects qor::ExceptionImpl with code 3 and exactly this text.
template <typename Call> void ExpectError(const std::string& text, Call call)
{
    try {
        call();
        ADD_FAILURE() << "no error, expected \"" << text << "\"";
    } catch (const qor::ExceptionImpl& error) {
        EXPECT_EQ(text, error.what());
        EXPECT_EQ(qor::Generic, error.type());
    }
}

} // namespace qortest
