#pragma once

#include <cstdint>
#include <vector>

#include "reconstruction/FilterSupport.h"

namespace qor {
class PointCloudImpl;
}

// The surface filter "SOR" (statistical outlier removal with optional median smoothing) and the grid
// window that "SOR" and "MSAL2" share.
//
// Contract with qor::PointCloudProcessor: its "SOR" registry entry forwards the cloud under
// construction and the filter's parameter texts; no other processor state is used. The filter runs
// on 8 worker threads whatever the processing thread count, and its result does not depend on it.
namespace qor::filters {

// Record handed by value to every worker of "SOR" and "MSAL2"; fields a filter does not use are 0.
struct Params {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t windowArea = 0; // "MSAL2"
    std::int64_t firstRow = 0;
    std::int64_t endRow = 0;   // exclusive; "SOR"
    std::int64_t rowCount = 0; // "MSAL2"
    double stepFactor = 0.0;   // "MSAL2"
    std::int32_t kernelSize = 0;
    std::int32_t halfSize = 0;
    double threshold = 0.0; // "SOR"
};

// "SOR": every measured point (z >= 0) at least KernelSize / 2 from the left and right edges gets the
// mean distance to the other points of its grid window; points whose mean distance exceeds
// mean + sigma × standard deviation of all mean distances, and points that got none, lose their
// measurement (z := -1, x, y and w stay). With "smooth" non-zero a point first takes its window's
// median depth when that differs from its own by less than "threshold". Parameters "KernelSize",
// "sigma", "smooth", "threshold"; missing: "SOR: Filter params not found". The valid-point count is
// recounted (CountValidPoints).
void SOR2(PointCloudImpl& cloud, const FilterParameters& params);

// Lists the grid indices (row × width + column) of the window's points with z > 0 in row order into
// indices (grown when too small) and their number into count. The window is centred: columns
// column - halfSize .. column + halfSize and rows row - halfSize .. row + halfSize, both ends
// included, clipped to the grid (a negative half size gives an empty window).
void GetWindowPoints(const Point3d* points, int column, int row, int halfSize, int height, int width,
                     std::vector<unsigned long>& indices, int& count);

// Entries a window of the given half size can list on a grid of this size.
std::size_t WindowCapacity(int halfSize, int height, int width);

} // namespace qor::filters
