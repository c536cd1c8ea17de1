#pragma once

#include <memory>
#include <vector>

#include "reconstruction/PointCloudImpl.h"

namespace qortest {

// A cloud of the given size holding exactly the given points in row order.
inline std::unique_ptr<qor::PointCloudImpl> MakeCloud(std::uint32_t width, std::uint32_t height,
                                                      const std::vector<qor::Point3d>& points)
{
    auto cloud = std::make_unique<qor::PointCloudImpl>(width, height, nullptr, false);
    static_cast<std::vector<qor::Point3d>&>(*cloud) = points;
    return cloud;
}

inline bool SamePoint(const qor::Point3d& a, const qor::Point3d& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

} // namespace qortest
