/*
 * Moves points between a cloud's grid and a flat list in double precision, pairing each list entry
 * with its grid index. The indices that ToVec fills in let ToNative put processed points back
 * where they came from, so both lists have to keep the same length and order between the two
 * calls.
 */
#include "reconstruction/PointCloudConverter.h"

#include "core/ExceptionImpl.h"
#include "reconstruction/PointCloudImpl.h"

namespace qor {

void PointCloudConverter::ToVec(const PointCloudImpl& cloud, std::vector<cv::Point3_<double>>& points,
                                std::vector<unsigned long>& indices)
{
    const std::vector<Point3d>& grid = cloud;
    points.clear();
    indices.clear();
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (grid[i].z < 0.0f)
            continue;
        points.emplace_back(grid[i].x, grid[i].y, grid[i].z);
        indices.push_back(i);
    }
}

void PointCloudConverter::ToNative(PointCloudImpl& cloud, const std::vector<cv::Point3_<double>>& points,
                                   const std::vector<unsigned long>& indices)
{
    if (points.size() != indices.size())
        throw ExceptionImpl("Failed to convert from PCL format: indexes and cloud sizes are not equal");
    std::vector<Point3d>& grid = cloud;
    long long valid = 0;
    for (std::size_t j = 0; j < points.size(); ++j) {
        // at() throws for an index outside the grid, before the valid count is set.
        Point3d& target = grid.at(indices[j]);
        // A NaN z fails this comparison too and ends as the invalid point.
        if (points[j].z > -1.0) {
            target = Point3d{static_cast<float>(points[j].x), static_cast<float>(points[j].y),
                             static_cast<float>(points[j].z), 0.0f};
            ++valid;
        } else {
            target = Point3d{0.0f, 0.0f, -1.0f, 0.0f};
        }
    }
    cloud.SetNumberOfValidPoints(valid);
}

} // namespace qor
