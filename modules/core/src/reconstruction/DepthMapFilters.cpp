#include "reconstruction/DepthMapFilters.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "core/ExceptionImpl.h"
#include "reconstruction/Masks.h"
#include "reconstruction/MedianBlur.h"
#include "reconstruction/PointCloudImpl.h"

namespace qor::filters {

namespace {

constexpr double kUnmeasured = -1.0;
constexpr int kMedianWorkers = 8;

int TeamSize(const DepthFilterOptions& options)
{
    return options.threads > 0 ? options.threads : omp_get_max_threads();
}

void CheckMask(const PointCloudImpl& cloud, const cv::Mat& mask, const std::string& filter)
{
    if (mask.type() != CV_8U || mask.rows != static_cast<int>(cloud.GetHeight()) ||
        mask.cols != static_cast<int>(cloud.GetWidth()))
        throw ExceptionImpl(filter + ": Mask does not match the point cloud");
}

// z := the filtered depth where the mask is set, -1 where it is not; then the count is redone.
void WriteBack(PointCloudImpl& cloud, const cv::Mat& depth, const cv::Mat& mask)
{
    std::vector<Point3d>& points = cloud;
#pragma omp parallel for schedule(static)
    for (int row = 0; row < depth.rows; ++row) {
        const double* filtered = depth.ptr<double>(row);
        const unsigned char* measured = mask.ptr<unsigned char>(row);
        Point3d* point = points.data() + static_cast<size_t>(row) * depth.cols;
        for (int col = 0; col < depth.cols; ++col)
            point[col].z = measured[col] ? static_cast<float>(filtered[col]) : -1.0f;
    }
    cloud.SetNumberOfValidPoints(CountValidPoints(points));
}

// Every measured pixel at least r from the edges becomes the mean of the measured depths of its
// (2r + 1)² window, read from the unfiltered image.
cv::Mat MeanOfDepths(const cv::Mat& depth, int r)
{
    cv::Mat result = depth.clone();
    for (int y = r; y < depth.rows - r; ++y) {
        for (int x = r; x < depth.cols - r; ++x) {
            if (depth.at<double>(y, x) == kUnmeasured)
                continue;
            double sum = 0.0;
            int count = 0;
            for (int wy = y - r; wy <= y + r; ++wy) {
                const double* row = depth.ptr<double>(wy);
                for (int wx = x - r; wx <= x + r; ++wx) {
                    if (row[wx] != kUnmeasured) {
                        sum += row[wx];
                        ++count;
                    }
                }
            }
            result.at<double>(y, x) = sum / count;
        }
    }
    return result;
}

// The z of every point as a CV_32F depth image.
cv::Mat ZValues(const PointCloudImpl& cloud, int threads)
{
    const std::vector<Point3d>& points = cloud;
    cv::Mat depth(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_32F);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int row = 0; row < depth.rows; ++row) {
        float* out = depth.ptr<float>(row);
        const Point3d* point = points.data() + static_cast<size_t>(row) * depth.cols;
        for (int col = 0; col < depth.cols; ++col)
            out[col] = point[col].z;
    }
    return depth;
}

// Midpoint of the positive depths in the clipped window around every non-negative depth, written
// back through the mask (WriteBack) row by row. The window's largest and smallest positive depth
// are found in two passes: down the window's rows for every column of the image row, then across
// the window's columns; both see the same depths as a scan of the whole window. The depths are
// the cloud's floats; widened to double they compare alike, and the midpoint is taken in double.
void PseudoMedianOfDepths(const cv::Mat& depth, int r, const cv::Mat& mask, PointCloudImpl& cloud, int threads)
{
    constexpr float NONE_LARGEST = std::numeric_limits<float>::lowest();
    constexpr float NONE_SMALLEST = std::numeric_limits<float>::max();
    std::vector<Point3d>& points = cloud;
    const int cols = depth.cols;
#pragma omp parallel num_threads(threads)
    {
        // Column extremes with r start values on either side, which change no extreme, so that
        // every window spans 2r + 1 entries; then the window extremes of the row.
        std::vector<float> columnLargest(cols + 2 * r, NONE_LARGEST), columnSmallest(cols + 2 * r, NONE_SMALLEST);
        std::vector<float> largest(cols), smallest(cols);
        float* const columnLargestOf = columnLargest.data() + r;
        float* const columnSmallestOf = columnSmallest.data() + r;
#pragma omp for schedule(static)
        for (int y = 0; y < depth.rows; ++y) {
            std::fill_n(columnLargestOf, cols, NONE_LARGEST);
            std::fill_n(columnSmallestOf, cols, NONE_SMALLEST);
            for (int wy = std::max(y - r, 0); wy <= std::min(y + r, depth.rows - 1); ++wy) {
                const float* row = depth.ptr<float>(wy);
                for (int x = 0; x < cols; ++x) {
                    // A depth that is not positive takes the start values, which change nothing.
                    const bool positive = row[x] > 0.0f;
                    const float large = positive ? row[x] : NONE_LARGEST, small = positive ? row[x] : NONE_SMALLEST;
                    columnLargestOf[x] = large > columnLargestOf[x] ? large : columnLargestOf[x];
                    columnSmallestOf[x] = small < columnSmallestOf[x] ? small : columnSmallestOf[x];
                }
            }
            std::copy_n(columnLargest.data(), cols, largest.data());
            std::copy_n(columnSmallest.data(), cols, smallest.data());
            for (int offset = 1; offset <= 2 * r; ++offset) {
                const float* l = columnLargest.data() + offset;
                const float* s = columnSmallest.data() + offset;
                for (int x = 0; x < cols; ++x) {
                    largest[x] = l[x] > largest[x] ? l[x] : largest[x];
                    smallest[x] = s[x] < smallest[x] ? s[x] : smallest[x];
                }
            }
            const float* own = depth.ptr<float>(y);
            const unsigned char* measured = mask.ptr<unsigned char>(y);
            Point3d* point = points.data() + static_cast<size_t>(y) * cols;
            for (int x = 0; x < cols; ++x) {
                // Any positive depth in the window lifts the largest above the start value.
                const double midpoint =
                    largest[x] != NONE_LARGEST ? (double(largest[x]) + double(smallest[x])) / 2.0 : kUnmeasured;
                const double value = own[x] < 0.0f ? double(own[x]) : midpoint;
                point[x].z = measured[x] ? static_cast<float>(value) : -1.0f;
            }
        }
    }
    cloud.SetNumberOfValidPoints(CountValidPoints(points));
}

void MedianThreadFunc(const float* src, float* dst, int k, int cols, int firstRow, int endRow)
{
    const int r = k / 2;
    if (firstRow >= endRow || r >= cols - r)
        return;
    std::vector<float> window(static_cast<size_t>(k) * k);
    const auto middle = window.begin() + (window.size() - 1) / 2;
    for (int row = firstRow; row < endRow; ++row) {
        for (int col = r; col < cols - r; ++col) {
            auto out = window.begin();
            for (int wy = row - r; wy < row - r + k; ++wy) {
                const float* line = src + static_cast<size_t>(wy) * cols + (col - r);
                out = std::copy(line, line + k, out);
            }
            std::nth_element(window.begin(), middle, window.end());
            dst[static_cast<size_t>(row) * cols + col] = *middle;
        }
    }
}

// KernelSize as an int, or nothing when the map lacks it.
bool ReadKernelSize(const FilterParameters& params, const std::string& owner, int& kernelSize)
{
    const std::string* text = FindParameter(params, "KernelSize");
    if (!text)
        return false;
    kernelSize = ParseInt(*text, owner);
    return true;
}

// MedianLowLevel on the depths as floats (CV_32F), in place.
void MedianOfValues(cv::Mat& values, int k, cv::Mat& mask, const DepthFilterOptions& options)
{
    // Unmeasured pixels (NaN included) sort above every measurement.
    cv::Mat measured(values.size(), CV_8U);
#pragma omp parallel for schedule(static) num_threads(TeamSize(options))
    for (int row = 0; row < values.rows; ++row) {
        float* value = values.ptr<float>(row);
        unsigned char* flag = measured.ptr<unsigned char>(row);
        for (int col = 0; col < values.cols; ++col) {
            flag[col] = value[col] > -1.0f ? 1 : 0;
            if (!flag[col])
                value[col] = std::numeric_limits<float>::infinity();
        }
    }

    if (k > 5) {
        cv::Mat median = values.clone();
        MedianFilter(values.ptr<float>(), median.ptr<float>(), values.rows, values.cols, k);
        values = median;
    } else if (k > 1) {
        cv::Mat median;
        MedianBlur(values, median, k, TeamSize(options));
        values = median;
    }

    cv::Mat newMask = measured;
    cv::Mat stillMeasured(values.size(), CV_8U);
#pragma omp parallel for schedule(static) num_threads(TeamSize(options))
    for (int row = 0; row < values.rows; ++row) {
        float* value = values.ptr<float>(row);
        unsigned char* flag = stillMeasured.ptr<unsigned char>(row);
        for (int col = 0; col < values.cols; ++col) {
            if (value[col] > 1e10f)
                value[col] = static_cast<float>(kUnmeasured);
            flag[col] = value[col] > -1.0f ? 1 : 0;
        }
    }
    if (options.postMedianErosion) {
        // A kernel size of 0 leaves the area as it is; a negative one is read the same way.
        if (options.postMedianErosionKernelSize > 0)
            ErodeMask(stillMeasured, options.postMedianErosionKernelSize);
        cv::bitwise_and(newMask, stillMeasured, newMask);
        values.setTo(kUnmeasured, newMask == 0);
    }
    newMask.copyTo(mask);
}

} // namespace

cv::Mat PCToZMat(const PointCloudImpl& cloud)
{
    const std::vector<Point3d>& points = cloud;
    cv::Mat depth(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_64F);
#pragma omp parallel for schedule(static)
    for (int row = 0; row < depth.rows; ++row) {
        double* out = depth.ptr<double>(row);
        const Point3d* point = points.data() + static_cast<size_t>(row) * depth.cols;
        for (int col = 0; col < depth.cols; ++col)
            out[col] = point[col].z;
    }
    return depth;
}

void MedianFilter(const float* src, float* dst, int rows, int cols, int k)
{
    const int r = k / 2;
    const int share = rows / kMedianWorkers;
    RunOnWorkerThreads(kMedianWorkers, [=](int worker) {
        const int firstRow = r + worker * share;
        const int endRow = worker == kMedianWorkers - 1 ? rows - r : std::min(firstRow + share, rows - r);
        MedianThreadFunc(src, dst, k, cols, firstRow, endRow);
    });
}

void MedianLowLevel(cv::Mat& depth, int k, cv::Mat& mask, const DepthFilterOptions& options)
{
    cv::Mat values;
    depth.convertTo(values, CV_32F);
    MedianOfValues(values, k, mask, options);
    values.convertTo(depth, CV_64F);
}

void MedianFilter3d(PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask,
                    const DepthFilterOptions& options)
{
    int kernelSize = 0;
    if (!ReadKernelSize(params, "MedianFilter3d", kernelSize))
        throw ExceptionImpl("Median: Parameter KernelSize not found");
    CheckMask(cloud, mask, "MedianFilter3d");
    cv::Mat depth = PCToZMat(cloud);
    MedianLowLevel(depth, kernelSize, mask, options);
    WriteBack(cloud, depth, mask);
}

void PseudoMedian(PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask,
                  const DepthFilterOptions& options)
{
    int kernelSize = 0;
    if (!ReadKernelSize(params, "PseudoMedian", kernelSize))
        return;
    CheckMask(cloud, mask, "PseudoMedian");
    // A negative size reads like 0 or 1: the window is the pixel itself.
    const int r = std::max(kernelSize / 2, 0);
    PseudoMedianOfDepths(ZValues(cloud, TeamSize(options)), r, mask, cloud, TeamSize(options));
}

void MeanFilter(PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask, const DepthFilterOptions&)
{
    int kernelSize = 0;
    if (!ReadKernelSize(params, "MeanFilter", kernelSize))
        return;
    CheckMask(cloud, mask, "MeanFilter");
    // An even size widens to the next odd one; a negative size changes nothing, as 0 and 1 do.
    const int r = std::max(kernelSize / 2, 0);
    WriteBack(cloud, MeanOfDepths(PCToZMat(cloud), r), mask);
}

void FOutliers(PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask, const DepthFilterOptions& options)
{
    const std::string* kernelText = FindParameter(params, "KernelSize");
    const std::string* thresholdText = FindParameter(params, "Threshold");
    const std::string* substituteText = FindParameter(params, "Substitute");
    if (!kernelText || !thresholdText || !substituteText)
        throw ExceptionImpl("FOutliers: Filter params not found");
    const int kernelSize = ParseInt(*kernelText, "FOutliers");
    if (kernelSize % 2 == 0)
        throw ExceptionImpl("FOutliers: kernel size cannot be even");
    const double threshold = ParseDouble(*thresholdText, "FOutliers");
    const bool substitute = ParseInt(*substituteText, "FOutliers") != 0;
    CheckMask(cloud, mask, "FOutliers");

    // The depths as floats are what the median sees; each point's own depth is read from the
    // cloud, and the outlier test and substitution follow in the same pass as the write-back.
    cv::Mat median = ZValues(cloud, TeamSize(options));
    MedianOfValues(median, kernelSize, mask, options);
    std::vector<Point3d>& points = cloud;
#pragma omp parallel for schedule(static) num_threads(TeamSize(options))
    for (int row = 0; row < median.rows; ++row) {
        Point3d* point = points.data() + static_cast<size_t>(row) * median.cols;
        const float* filtered = median.ptr<float>(row);
        unsigned char* measured = mask.ptr<unsigned char>(row);
        for (int col = 0; col < median.cols; ++col) {
            double value = point[col].z;
            const double m = filtered[col];
            if (value > kUnmeasured && (value >= m + threshold || value <= m - threshold)) {
                if (substitute) {
                    value = m;
                    measured[col] = m > kUnmeasured ? 1 : 0;
                } else {
                    value = kUnmeasured;
                    measured[col] = 0;
                }
            }
            point[col].z = measured[col] ? static_cast<float>(value) : -1.0f;
        }
    }
    cloud.SetNumberOfValidPoints(CountValidPoints(points));
}

} // namespace qor::filters
