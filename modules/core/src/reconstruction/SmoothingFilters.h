#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "reconstruction/FilterSupport.h"

namespace qor {
class PointCloudImpl;
}

// The surface smoothing filters "MSAL" and "MSAL2". In "it" iterations each measured point moves along
// the mean normal of its neighbourhood by a Gaussian-weighted mean of its neighbours' heights above it,
// then back toward where the iteration started by the fraction spread / largest spread. "MSAL" takes
// the "nb" nearest points in space (a kd-tree built once), "MSAL2" the "masksize" grid window
// (GetWindowPoints). With "rf" above 1 the cloud is first decimated by Reduce(rf). Progress lines go
// to standard output.
//
// Contract with qor::PointCloudProcessor: its "MSAL" and "MSAL2" registry entries forward the cloud
// under construction and the filter's parameter texts, and are told when the cloud was decimated so
// that the processor's mask follows the cloud's grid; no other processor state is used. "MSAL2" runs
// 4 worker threads per iteration over a snapshot of the points taken at the start of the iteration,
// so its result depends neither on the workers' timing nor on the processing thread count.
namespace qor::filters {

// Called with the factor right after a filter decimated the cloud by Reduce(factor).
using CloudReduced = std::function<void(unsigned int factor)>;

// "MSAL": parameters "it", "rf", "nb"; nothing happens when nb exceeds the cloud's valid-point count.
// The listed points (z >= 0) are written back with ToNative, which recounts the valid points.
void MSAL(PointCloudImpl& cloud, const FilterParameters& params, const CloudReduced& reduced);
inline void MSAL(PointCloudImpl& cloud, const FilterParameters& params)
{
    MSAL(cloud, params, CloudReduced());
}

// "MSAL2": parameters "it", "rf", "masksize" (odd, > 0); nothing happens when masksize² exceeds the
// cloud's valid-point count. Points only move, so the valid-point count stays as it was.
void MSALSquaredShape(PointCloudImpl& cloud, const FilterParameters& params, const CloudReduced& reduced);
inline void MSALSquaredShape(PointCloudImpl& cloud, const FilterParameters& params)
{
    MSALSquaredShape(cloud, params, CloudReduced());
}

// x, y, z of every grid point widened to double: CV_64FC3, height × width.
cv::Mat PCToMat(const PointCloudImpl& cloud);

// Unit normals (b × a with a = P(r-1, c) - P(r+1, c), b = P(r, c-1) - P(r, c+1)) of the interior grid
// points with z >= 0 whose four neighbours have z >= 0, zero elsewhere: one per listed point
// (PointCloudConverter::ToVec order) ...
void CalcNormals(const PointCloudImpl& cloud, std::vector<cv::Point3_<double>>& normals);
// ... or one per grid point.
void CalcNormalsSquaredShape(const PointCloudImpl& cloud, std::vector<cv::Point3_<double>>& normals);

} // namespace qor::filters
