#include "reconstruction/DepthMapFilters.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "core/ExceptionImpl.h"
#include "reconstruction/DepthMapKernels.h"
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

// The rows [first, end) one thread filters.
struct Band {
    int first;
    int end;
    bool Holds(int row) const { return row >= first && row < end; }
};

// Runs the row filter for every row y of the cloud's rows x cols grid, which it changes in place:
// filter(y, window, band) sees in window[i] (i = 0 .. 2r) row y - r + i as extract(row, out) gave it
// before any row changed (out[-pad .. cols + pad) is filled), or null outside the grid; the band is
// the one y belongs to, whose rows come in order. The rows are split into one band per thread; the
// r rows beyond either end of a band, which the neighbouring bands change, are extracted before any
// band starts. makeFilter() gives each thread its filter.
template <class Extract, class MakeFilter>
void FilterRowsInPlace(int rows, int cols, int r, int pad, int threads, const Extract& extract,
                       const MakeFilter& makeFilter)
{
    const std::size_t stride = static_cast<std::size_t>(cols) + 2 * pad + ROW_SLACK;
    const int window = 2 * r + 1;
    const int bands = std::max(1, std::min(threads, rows));
    const auto bandStart = [rows, bands](int band) { return static_cast<int>(std::int64_t(rows) * band / bands); };
    // One buffer per band keeps every allocation small.
    std::vector<std::vector<float>> edges(static_cast<std::size_t>(bands));
    const auto edgeRow = [&edges, stride, pad](int band, int index) {
        return edges[static_cast<std::size_t>(band)].data() + static_cast<std::size_t>(index) * stride + pad;
    };
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(static)
        for (int band = 0; band < bands; ++band) {
            const int first = bandStart(band), end = bandStart(band + 1);
            edges[static_cast<std::size_t>(band)].resize(2 * static_cast<std::size_t>(r) * stride);
            for (int i = 0; i < r; ++i) {
                if (first - r + i >= 0)
                    extract(first - r + i, edgeRow(band, i));
                if (end + i < rows)
                    extract(end + i, edgeRow(band, r + i));
            }
        }
        std::vector<float> ring(static_cast<std::size_t>(window) * stride);
        std::vector<const float*> rowsOfWindow(static_cast<std::size_t>(window));
        auto filter = makeFilter();
#pragma omp for schedule(static) nowait
        for (int band = 0; band < bands; ++band) {
            const int first = bandStart(band), end = bandStart(band + 1);
            const auto ringRow = [&ring, stride, window, pad](int y) {
                return ring.data() + static_cast<std::size_t>(y % window) * stride + pad;
            };
            const auto source = [&](int wy) -> const float* {
                if (wy < 0 || wy >= rows)
                    return nullptr;
                if (wy < first)
                    return edgeRow(band, wy - (first - r));
                if (wy >= end)
                    return edgeRow(band, r + wy - end);
                return ringRow(wy);
            };
            for (int wy = first; wy < std::min(first + r, end); ++wy)
                extract(wy, ringRow(wy));
            for (int y = first; y < end; ++y) {
                if (y + r < end)
                    extract(y + r, ringRow(y + r));
                for (int i = 0; i < window; ++i)
                    rowsOfWindow[static_cast<std::size_t>(i)] = source(y - r + i);
                filter(y, rowsOfWindow.data(), Band{first, end});
            }
        }
    }
}

// Points of a row with a positive depth, counted as the row is written so that no pass of its own
// is needed; the sum over the rows does not depend on the order.
long long SumOf(const std::vector<long long>& counts)
{
    long long sum = 0;
    for (long long count : counts)
        sum += count;
    return sum;
}

// PMedian of a row of the cloud from the rows of its window that lie inside the grid, with the
// buffers kept from row to row.
class PseudoMedianRows {
public:
    PseudoMedianRows(int cols, int r)
        : cols_(cols), r_(r), columnLargest_(Columns(cols, r)), columnSmallest_(Columns(cols, r)), largest_(Line(cols)),
          smallest_(Line(cols))
    {
    }

    void Start() { rows_.clear(); }
    void Add(const float* row) { rows_.push_back(row); }

    // Writes the row's points from their depths before the filter (own); returns its valid points.
    long long Write(Point3d* points, const float* own, const unsigned char* measured)
    {
        PositiveExtremesRow(rows_.data(), static_cast<int>(rows_.size()), cols_, r_, columnLargest_.data(),
                            columnSmallest_.data(), largest_.data(), smallest_.data());
        return PseudoMedianRow(points, cols_, own, largest_.data(), smallest_.data(), measured);
    }

private:
    static std::size_t Columns(int cols, int r) { return static_cast<std::size_t>(cols) + 2 * r + ROW_SLACK; }
    static std::size_t Line(int cols) { return static_cast<std::size_t>(cols) + ROW_SLACK; }

    int cols_;
    int r_;
    std::vector<float> columnLargest_, columnSmallest_, largest_, smallest_;
    std::vector<const float*> rows_;
};

// Midpoint of the positive depths in the clipped window around every non-negative depth, written
// back through the mask. The window's largest and smallest positive depth are found in two passes:
// down the window's rows for every column, then across the window's columns; both see the same
// depths as a scan of the whole window. The midpoint is taken in double.
void PseudoMedianOfDepths(PointCloudImpl& cloud, int r, const cv::Mat& mask, int threads)
{
    std::vector<Point3d>& points = cloud;
    const int rows = static_cast<int>(cloud.GetHeight()), cols = static_cast<int>(cloud.GetWidth());
    std::vector<long long> validInRow(static_cast<std::size_t>(rows));
    const auto extract = [&points, cols](int y, float* out) {
        DepthsRow(points.data() + static_cast<std::size_t>(y) * cols, cols, out);
    };
    const auto makeFilter = [&] {
        return [&, pseudoMedian = PseudoMedianRows(cols, r)](int y, const float* const* window, Band) mutable {
            pseudoMedian.Start();
            for (int i = 0; i <= 2 * r; ++i)
                if (window[i])
                    pseudoMedian.Add(window[i]);
            validInRow[static_cast<std::size_t>(y)] = pseudoMedian.Write(
                points.data() + static_cast<std::size_t>(y) * cols, window[r], mask.ptr<unsigned char>(y));
        };
    };
    FilterRowsInPlace(rows, cols, r, 0, threads, extract, makeFilter);
    cloud.SetNumberOfValidPoints(SumOf(validInRow));
}

struct OutlierSettings {
    int kernelSize;
    double threshold;
    bool substitute;
};

OutlierSettings ReadOutlierSettings(const FilterParameters& params)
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
    return {kernelSize, threshold, ParseInt(*substituteText, "FOutliers") != 0};
}

// Whether FOutliers may take the one-pass form below.
bool OutliersInOnePass(const OutlierSettings& outliers, const DepthFilterOptions& options)
{
    return outliers.kernelSize == 5 && !options.postMedianErosion;
}

// FOutliers with a 5 x 5 median and no post-median erosion in one pass over the cloud: the median of
// the depths (the border replicated), the outlier test, the substitution and the write-back, row by
// row. With a PMedian radius of 0 or more, PMedian follows in the same pass: each band keeps the
// FOutliers rows of the PMedian window in a ring, computing the rows its neighbours own once more
// from the original depths instead of waiting for them. The mask is written for the band's own rows.
void OutliersInOnePass(PointCloudImpl& cloud, const OutlierSettings& outliers, int pseudoMedianRadius, cv::Mat& mask,
                       int threads)
{
    const int r = std::max(pseudoMedianRadius, 0);
    const int reach = 2 + r;
    std::vector<Point3d>& points = cloud;
    const int rows = static_cast<int>(cloud.GetHeight()), cols = static_cast<int>(cloud.GetWidth());
    const std::size_t line = static_cast<std::size_t>(cols) + ROW_SLACK;
    std::vector<long long> validInRow(static_cast<std::size_t>(rows));
    const auto extract = [&points, cols](int y, float* out) {
        DepthsRow(points.data() + static_cast<std::size_t>(y) * cols, cols, out);
        out[-2] = out[-1] = out[0];
        out[cols] = out[cols + 1] = out[cols - 1];
    };
    const auto makeFilter = [&] {
        return [&, scratch = std::vector<float>(MedianOf5x5ScratchSize(cols)), median = std::vector<float>(line),
                filtered = std::vector<float>(line * (2 * r + 1)), spareMask = std::vector<unsigned char>(line),
                pseudoMedian = PseudoMedianRows(cols, r)](int y, const float* const* window, Band band) mutable {
            const auto filteredRow = [&](int row) {
                return filtered.data() + static_cast<std::size_t>(row % (2 * r + 1)) * line;
            };
            // FOutliers of a row within r of y; rows beyond the grid repeat its first or last row.
            const auto filterOutliers = [&](int row) {
                const auto original = [&](int wy) { return window[std::clamp(wy, 0, rows - 1) - (y - reach)]; };
                const float* const five[5] = {original(row - 2), original(row - 1), original(row), original(row + 1),
                                              original(row + 2)};
                MedianOf5x5Row(five, cols, scratch.data(), median.data());
                unsigned char* measured = band.Holds(row) ? mask.ptr<unsigned char>(row) : spareMask.data();
                return OutliersRow(original(row), cols, median.data(), outliers.threshold, outliers.substitute,
                                   filteredRow(row), measured);
            };
            Point3d* point = points.data() + static_cast<std::size_t>(y) * cols;
            if (pseudoMedianRadius < 0) {
                validInRow[static_cast<std::size_t>(y)] = filterOutliers(y);
                StoreDepthsRow(point, cols, filteredRow(y));
                return;
            }
            for (int row = std::max(y == band.first ? y - r : y + r, 0); row <= std::min(y + r, rows - 1); ++row)
                filterOutliers(row);
            pseudoMedian.Start();
            for (int row = std::max(y - r, 0); row <= std::min(y + r, rows - 1); ++row)
                pseudoMedian.Add(filteredRow(row));
            validInRow[static_cast<std::size_t>(y)] =
                pseudoMedian.Write(point, filteredRow(y), mask.ptr<unsigned char>(y));
        };
    };
    FilterRowsInPlace(rows, cols, reach, 2, threads, extract, makeFilter);
    cloud.SetNumberOfValidPoints(SumOf(validInRow));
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
    PseudoMedianOfDepths(cloud, r, mask, TeamSize(options));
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
    const OutlierSettings outliers = ReadOutlierSettings(params);
    CheckMask(cloud, mask, "FOutliers");
    if (OutliersInOnePass(outliers, options)) {
        OutliersInOnePass(cloud, outliers, -1, mask, TeamSize(options));
        return;
    }

    // The depths as floats are what the median sees; each point's own depth is read from the
    // cloud, and the outlier test and substitution follow in the same pass as the write-back.
    cv::Mat median = ZValues(cloud, TeamSize(options));
    MedianOfValues(median, outliers.kernelSize, mask, options);
    std::vector<Point3d>& points = cloud;
#pragma omp parallel for schedule(static) num_threads(TeamSize(options))
    for (int row = 0; row < median.rows; ++row) {
        Point3d* point = points.data() + static_cast<size_t>(row) * median.cols;
        const float* filtered = median.ptr<float>(row);
        unsigned char* measured = mask.ptr<unsigned char>(row);
        for (int col = 0; col < median.cols; ++col)
            point[col].z =
                WithoutOutlier(point[col].z, filtered[col], outliers.threshold, outliers.substitute, measured[col]);
    }
    cloud.SetNumberOfValidPoints(CountValidPoints(points, TeamSize(options)));
}

void FOutliersThenPseudoMedian(PointCloudImpl& cloud, const FilterParameters& outlierParams,
                               const FilterParameters& pseudoMedianParams, cv::Mat& mask,
                               const DepthFilterOptions& options)
{
    int kernelSize = 0;
    bool onePass = false;
    try {
        onePass = ReadKernelSize(pseudoMedianParams, "PseudoMedian", kernelSize) &&
                  OutliersInOnePass(ReadOutlierSettings(outlierParams), options);
    } catch (const ExceptionImpl&) {
        // The two calls one after the other raise the error where it belongs.
    }
    if (!onePass) {
        FOutliers(cloud, outlierParams, mask, options);
        PseudoMedian(cloud, pseudoMedianParams, mask, options);
        return;
    }
    CheckMask(cloud, mask, "FOutliers");
    OutliersInOnePass(cloud, ReadOutlierSettings(outlierParams), std::max(kernelSize / 2, 0), mask, TeamSize(options));
}

} // namespace qor::filters
