#pragma once

#include <opencv2/core.hpp>

#include "reconstruction/FilterSupport.h"

namespace qor {
class PointCloudImpl;
}

// The depth-map filters "Median", "PMedian", "Mean" and "FOutliers": each reads the z values of the
// organised cloud as a height × width double image, filters that image and writes z back through the
// processor's measurement mask (z := -1 where the mask is 0, the filtered value rounded to float where
// it is not). x, y and w never change. After the write-back the cloud's valid-point count is recounted
// (CountValidPoints), since the mask and the filters may remove points.
//
// Contract with qor::PointCloudProcessor: its registry members forward to these functions with the
// cloud under construction, the filter's parameter texts, its CV_8U mask (rows × cols of the cloud; a
// mask of another size or type is refused with "<filter>: Mask does not match the point cloud") and a
// DepthFilterOptions filled from its post-median erosion flag and kernel size and its thread count.
// "Median" and "FOutliers" rewrite the mask (see MedianLowLevel). Parameter errors are thrown as
// qor::ExceptionImpl (code 3) before the cloud or the mask changes.
namespace qor::filters {

// Processor state the depth-map filters read.
struct DepthFilterOptions {
    // Erode the measured area after every median ("Processing/PostMedianErosion:Enabled").
    bool postMedianErosion = false;
    // Its kernel size e: an ellipse of (2e + 1) × (2e + 1); 0 or less erodes nothing.
    int postMedianErosionKernelSize = 0;
    // Team size of the OpenMP loops of "PMedian" and "FOutliers"; 0 keeps the calling thread's.
    // The results do not depend on it.
    int threads = 0;
};

// "Median": k × k median of the depths (parameter "KernelSize"; missing: "Median: Parameter
// KernelSize not found"); a measured pixel whose window is more than half unmeasured loses its point.
void MedianFilter3d(PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask,
                    const DepthFilterOptions& options);

// "PMedian": (largest + smallest) / 2 of the positive depths in the window of half size
// KernelSize / 2 around every non-negative depth; -1 when the window holds none. Without
// "KernelSize" nothing happens.
void PseudoMedian(PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask,
                  const DepthFilterOptions& options);

// "Mean": mean of the measured depths of the (2r + 1)² window, r = KernelSize / 2, for every measured
// pixel at least r away from the edges. Without "KernelSize" nothing happens.
void MeanFilter(PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask,
                const DepthFilterOptions& options);

// "FOutliers": a measured depth at least "Threshold" away from its "KernelSize" median (odd) is an
// outlier; it takes the median when "Substitute" is non-zero and loses its point otherwise. Pixels
// without a measurement are never outliers, so they never gain a point.
void FOutliers(PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask, const DepthFilterOptions& options);

// "FOutliers" followed by "PMedian" on the same mask: cloud, mask and count end as after the two
// calls one after the other, errors included. With a 5 x 5 median and no post-median erosion both
// run in one pass over the cloud.
void FOutliersThenPseudoMedian(PointCloudImpl& cloud, const FilterParameters& outlierParams,
                               const FilterParameters& pseudoMedianParams, cv::Mat& mask,
                               const DepthFilterOptions& options);

// The depth image: CV_64F, height × width, each point's z (-1 for a point without a measurement).
cv::Mat PCToZMat(const PointCloudImpl& cloud);

// k × k median of a CV_64F depth image in place. Pixels above -1 count as measured; the mask becomes
// 1 there and 0 elsewhere, unmeasured pixels sort above every measurement and a pixel whose median
// is unmeasured becomes -1. k <= 1 copies, k 3 or 5 uses OpenCV's median (replicated border; 2 and
// 4 raise OpenCV's error), larger k the threaded MedianFilter. With post-median erosion the measured
// area is eroded, the mask narrowed to it and the pixels it lost set to -1. The mask is replaced only
// when the median succeeded.
void MedianLowLevel(cv::Mat& depth, int k, cv::Mat& mask, const DepthFilterOptions& options);

// k × k median (k > 5) of a row-major float image on 8 threads; pixels within k / 2 of an edge are
// not computed and keep what dst holds (the caller passes a copy of src). For an even k the window
// whose top-left pixel is (row - k / 2, column - k / 2) is used.
void MedianFilter(const float* src, float* dst, int rows, int cols, int k);

} // namespace qor::filters
