#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace qor {

class PointCloudImpl;

// Conversion between an organised cloud and a list of its measured points in double precision.
class PointCloudConverter {
public:
    // Lists every point whose z is not below 0 (NaN included) in grid order, with its grid index.
    static void ToVec(const PointCloudImpl& cloud, std::vector<cv::Point3_<double>>& points,
                      std::vector<unsigned long>& indices);
    // Writes a list back: a point with z above -1 replaces the cloud's point at its index (w = 0), any
    // other becomes (0, 0, -1, 0); unlisted points stay. The valid-point count becomes the number of
    // points written with z above -1. Lists of different lengths throw "Failed to convert from PCL
    // format: indexes and cloud sizes are not equal".
    static void ToNative(PointCloudImpl& cloud, const std::vector<cv::Point3_<double>>& points,
                         const std::vector<unsigned long>& indices);
};

} // namespace qor
