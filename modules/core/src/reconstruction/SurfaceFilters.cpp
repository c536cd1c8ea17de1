/*
 * Removes outliers from a grid of 3D points by comparing each point's mean distance to its window
 * neighbours with a limit taken from the whole cloud. SOR2 parses the parameters, splits the rows
 * among workers, and merges their sums once all have finished. Each worker runs SOR2ThreadFunc,
 * which gathers neighbours through GetWindowPoints and fills its part of a shared array of mean
 * distances. Points are invalidated only after that, because the limit needs every worker's
 * statistics and the windows must still see the original depths.
 */
#include "reconstruction/SurfaceFilters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ExceptionImpl.h"
#include "reconstruction/PointCloudImpl.h"

namespace qor::filters {

namespace {

constexpr int kSorWorkers = 8;
// Marks a grid entry without a mean distance. It is assigned and compared unchanged, so the exact
// equality tests in SOR2 are reliable.
constexpr double kNoMeanDistance = std::numeric_limits<double>::max();

double Distance(const Point3d& a, const Point3d& b)
{
    // Widening the first operand makes the subtraction itself run in double.
    const double dx = static_cast<double>(a.x) - b.x;
    const double dy = static_cast<double>(a.y) - b.y;
    const double dz = static_cast<double>(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One worker over the rows firstRow .. endRow - 1: mean distances of its points (with their sum and
// sum of squares) and, with smoothing, their new depths. Reads only source, writes only its own rows.
void SOR2ThreadFunc(Point3d* target, const Point3d* source, bool smooth, std::vector<double>& meanDistances,
                    double& sum, double& sumOfSquares, const Params& p)
{
    const int width = static_cast<int>(p.width);
    const int height = static_cast<int>(p.height);
    const int h = p.halfSize;
    const long long endRow = std::min<long long>(p.endRow, height);
    // Columns closer than h to the left or right edge are never visited and keep the marker, so
    // SOR2 invalidates them. With width 10 and h 2, columns 2 to 7 are processed.
    if (p.firstRow >= endRow || h >= width - h)
        return;
    // Sized once for the largest possible window, so the buffers are reused for every point
    // without reallocating.
    std::vector<unsigned long> window(WindowCapacity(h, height, width));
    std::vector<float> depths(window.size());
    for (long long row = p.firstRow; row < endRow; ++row) {
        for (int c = h; c < width - h; ++c) {
            const unsigned long i = static_cast<unsigned long>(row) * p.width + c;
            if (target[i].z < 0.0f)
                continue;
            int count = 0;
            GetWindowPoints(source, c, static_cast<int>(row), h, height, width, window, count);

            double distanceSum = 0.0;
            int distances = 0;
            if (count > 1) {
                for (int n = 0; n < count; ++n) {
                    if (window[n] == i)
                        continue;
                    const double d = Distance(source[window[n]], source[i]);
                    // Neighbours at the same position are left out of both sum and divisor. If no
                    // neighbour lies at a positive distance, the point keeps the marker.
                    if (d > 0.0) {
                        distanceSum += d;
                        ++distances;
                    }
                }
            }
            if (smooth && count > 0) {
                for (int n = 0; n < count; ++n)
                    depths[n] = source[window[n]].z;
                // For an even count this is the upper of the two middle depths: with 4 entries,
                // index 2, the third smallest. Only the first count entries belong to this window;
                // later ones may be left from an earlier one.
                const auto median = depths.begin() + count / 2;
                std::nth_element(depths.begin(), median, depths.begin() + count);
                // The new depth goes to target only, so the distances of this point and its
                // neighbours still use the unsmoothed depths.
                if (std::fabs(static_cast<double>(*median) - source[i].z) < p.threshold)
                    target[i].z = *median;
            }
            if (distances > 0) {
                const double m = distanceSum / distances;
                meanDistances[i] = m;
                sum += m;
                sumOfSquares += m * m;
            }
        }
    }
}

} // namespace

std::size_t WindowCapacity(int halfSize, int height, int width)
{
    if (halfSize < 0)
        return 0;
    // Computed in 64 bits so that a huge half size cannot overflow. Half size 2 on a grid 10 wide
    // and 3 high gives 5 * 3 = 15 entries.
    const long long side = 2LL * halfSize + 1;
    return static_cast<std::size_t>(std::min<long long>(side, std::max(width, 0)) *
                                    std::min<long long>(side, std::max(height, 0)));
}

void GetWindowPoints(const Point3d* points, int column, int row, int halfSize, int height, int width,
                     std::vector<unsigned long>& indices, int& count)
{
    count = 0;
    if (halfSize < 0)
        return;
    const int firstRow = std::max(row - halfSize, 0);
    const int lastRow = static_cast<int>(std::min<long long>(static_cast<long long>(row) + halfSize, height - 1));
    const int firstCol = std::max(column - halfSize, 0);
    const int lastCol = static_cast<int>(std::min<long long>(static_cast<long long>(column) + halfSize, width - 1));
    const std::size_t capacity = WindowCapacity(halfSize, height, width);
    // The vector only grows, so its size says nothing about the window; callers must read just the
    // first count entries.
    if (indices.size() < capacity)
        indices.resize(capacity);
    for (int r = firstRow; r <= lastRow; ++r) {
        for (int c = firstCol; c <= lastCol; ++c) {
            const unsigned long index = static_cast<unsigned long>(r) * width + c;
            if (points[index].z > 0.0f)
                indices[count++] = index;
        }
    }
}

void SOR2(PointCloudImpl& cloud, const FilterParameters& params)
{
    const std::string* kernelText = FindParameter(params, "KernelSize");
    const std::string* sigmaText = FindParameter(params, "sigma");
    const std::string* smoothText = FindParameter(params, "smooth");
    const std::string* thresholdText = FindParameter(params, "threshold");
    if (!kernelText || !sigmaText || !smoothText || !thresholdText)
        throw ExceptionImpl("SOR: Filter params not found");
    // Halved below by integer division, so 4 and 5 both give half size 2, a window 5 points wide.
    const int kernelSize = ParseInt(*kernelText, "SOR");
    const double sigma = ParseDouble(*sigmaText, "SOR");
    const bool smooth = ParseInt(*smoothText, "SOR") != 0;
    const double threshold = ParseDouble(*thresholdText, "SOR");

    std::vector<Point3d>& points = cloud;
    const std::uint32_t width = cloud.GetWidth();
    const std::uint32_t height = cloud.GetHeight();
    std::vector<double> meanDistances(points.size(), kNoMeanDistance);
    // With smoothing the workers change depths, so every window reads the points as they were.
    const std::vector<Point3d> before = smooth ? points : std::vector<Point3d>();
    // Without smoothing no depth changes while the workers run, so they can read the cloud
    // directly and the copy is saved.
    const Point3d* source = smooth ? before.data() : points.data();

    // One slot per worker, so the sums need no lock; they are added in worker order, which keeps
    // the rounding independent of thread timing.
    double sums[kSorWorkers] = {};
    double sumsOfSquares[kSorWorkers] = {};
    const std::int64_t rowsPerWorker = height / kSorWorkers;
    RunOnWorkerThreads(kSorWorkers, [&](int worker) {
        Params p;
        p.width = width;
        p.height = height;
        p.firstRow = worker * rowsPerWorker;
        // The last worker also takes the rows left by the division: for height 1083 the others get
        // 135 rows each and it gets 138. Below 8 rows it does all the work.
        p.endRow = worker == kSorWorkers - 1 ? height : (worker + 1) * rowsPerWorker;
        p.kernelSize = kernelSize;
        // A negative size reads like 0: the window is the point itself.
        p.halfSize = std::max(kernelSize / 2, 0);
        p.threshold = threshold;
        SOR2ThreadFunc(points.data(), source, smooth, meanDistances, sums[worker], sumsOfSquares[worker], p);
    });

    // The statistics cover the points that got a mean distance; the others are removed in any case.
    double sum = 0.0;
    double sumOfSquares = 0.0;
    for (int worker = 0; worker < kSorWorkers; ++worker) {
        sum += sums[worker];
        sumOfSquares += sumsOfSquares[worker];
    }
    const auto evaluated =
        std::count_if(meanDistances.begin(), meanDistances.end(), [](double m) { return m != kNoMeanDistance; });
    double limit = 0.0;
    if (evaluated > 0) {
        const double mean = sum / evaluated;
        const double meanSquare = sumOfSquares / evaluated;
        // Rounding can make the variance of nearly equal means slightly negative, which fabs keeps
        // out of the square root. Means 1, 1 and 4 give mean 2 and mean square 6, so with sigma 1
        // the limit is about 3.41 and the third point goes.
        limit = mean + sigma * std::sqrt(std::fabs(meanSquare - mean * mean));
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (meanDistances[i] == kNoMeanDistance || meanDistances[i] > limit)
            points[i].z = -1.0f;
    }
    cloud.SetNumberOfValidPoints(CountValidPoints(points));
}

} // namespace qor::filters
