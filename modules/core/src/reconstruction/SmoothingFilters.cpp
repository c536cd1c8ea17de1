/*
 * Smooths a cloud by moving its points along averaged surface normals, in two variants that share
 * the parameter checks, the shift and the pull-back. Both decimate the cloud first, then compute
 * normals once and keep them for all iterations. Each iteration has two passes: the first moves
 * the points and records their spreads, the second needs the largest of those spreads to pull
 * points back. MSAL works on a compact list of finite points searched through a kd-tree and
 * updates it in place; MSALSquaredShape works on the grid, where workers read a snapshot and write
 * separate rows.
 */
#include "reconstruction/SmoothingFilters.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <nanoflann.hpp>

#include "core/ExceptionImpl.h"
#include "reconstruction/PointCloudConverter.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/SurfaceFilters.h"

namespace qor::filters {

namespace {

using Vec3 = cv::Point3_<double>;

// Keeps the Gaussian's divisor above zero. Its square, 1e-198, still fits a double; a much smaller
// floor would underflow to 0 when squared and turn a height of 0 into 0 / 0.
constexpr double kMinSpread = 1e-99;
constexpr int kMsal2Workers = 4;
// Every iteration moves by the full weighted height.
constexpr double kStepFactor = 1.0;

// The kd-tree's view of the point list; it reads the points' current coordinates.
struct PointCloudAdapter {
    // A reference, not a copy: searches measure distances to the moved points, and the vector must
    // outlive the tree and keep its size.
    const std::vector<Vec3>& points;
    std::size_t kdtree_get_point_count() const { return points.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const
    {
        return dim == 0 ? points[i].x : dim == 1 ? points[i].y : points[i].z;
    }
    // False tells nanoflann to work out the bounding box itself.
    template <class Box> bool kdtree_get_bbox(Box&) const { return false; }
};

using KdTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointCloudAdapter, double, unsigned long>,
                                        PointCloudAdapter, 3, unsigned long>;
constexpr std::size_t kMaxLeafSize = 15;

Vec3 Widen(const Point3d& p)
{
    return Vec3(p.x, p.y, p.z);
}

bool IsFinite(const Vec3& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Unit normal of an interior grid point from its four grid neighbours. A neighbour without a
// measurement (z below 0, such as the invalid point (0, 0, -1)) lies far off the surface and would
// tilt the normal into it, so such a point gets the zero normal, as does one whose normal has no
// length or is not finite.
Vec3 NormalAt(const cv::Mat& xyz, int r, int c)
{
    // The caller must pass an interior point, since all four neighbours are read without a range
    // check here.
    const Vec3& up = xyz.at<Vec3>(r - 1, c);
    const Vec3& down = xyz.at<Vec3>(r + 1, c);
    const Vec3& left = xyz.at<Vec3>(r, c - 1);
    const Vec3& right = xyz.at<Vec3>(r, c + 1);
    // A NaN z passes these comparisons; the finite check at the end catches it.
    if (up.z < 0.0 || down.z < 0.0 || left.z < 0.0 || right.z < 0.0)
        return Vec3();
    const Vec3 a = up - down;
    const Vec3 b = left - right;
    // The order of the factors sets the sign: on a flat grid with x = c and y = r, a is (0, -2,
    // 0), b is (-2, 0, 0) and the product (0, 0, 4), so the unit normal points toward larger z.
    Vec3 n = b.cross(a);
    const double length = std::sqrt(n.dot(n));
    if (length > 0.0)
        n *= 1.0 / length;
    return IsFinite(n) ? n : Vec3();
}

struct Shift {
    double delta = 0.0;         // move along the mean normal
    double spread = kMinSpread; // twice the mean absolute deviation of the heights
};

// Gaussian-weighted mean of the heights, weighted by their spread. Without heights, or when every
// weight vanishes (all heights far from 0 compared to their spread), the point does not move.
Shift ComputeShift(const std::vector<double>& heights, double stepFactor)
{
    Shift shift;
    if (heights.empty())
        return shift;
    double mean = 0.0;
    for (double h : heights)
        mean += h;
    mean /= static_cast<double>(heights.size());
    double deviation = 0.0;
    for (double h : heights)
        deviation += std::fabs(h - mean);
    // Heights 1 and 3 have mean 2 and deviations adding up to 2, so the spread is 2 * 2 / 2 = 2.
    // Equal heights fall to the floor; if they are not 0, their weights vanish and the point
    // stays.
    shift.spread = std::max(kMinSpread, 2.0 * deviation / static_cast<double>(heights.size()));
    double weights = 0.0;
    double weightedHeights = 0.0;
    for (double h : heights) {
        // The Gaussian is centred on height 0, the point itself, not on the mean. For heights 1
        // and 3 with spread 2 the weights are about 0.88 and 0.32, which gives a shift of about
        // 1.54 instead of the plain mean 2.
        const double g = std::exp(-h * h / (2.0 * shift.spread * shift.spread));
        weights += g;
        weightedHeights += g * h;
    }
    if (weights > 0.0)
        shift.delta = weightedHeights / weights * stepFactor;
    return shift;
}

// Fraction of the way back to the start: spread / largest spread, both rounded as floats. With no
// spread at all (float-rounded largest of 0) nothing is pulled back.
double PullBackFraction(double spread, double largestSpread)
{
    // The floor of 1e-99 becomes 0 as a float, so a cloud whose spreads all sit at the floor is
    // not pulled back. Otherwise a spread of 1 against a largest of 4 gives 0.25.
    const float largest = static_cast<float>(largestSpread);
    if (!(largest > 0.0f))
        return 0.0;
    return static_cast<float>(spread / largest);
}

double LargestSpread(const std::vector<double>& spreads)
{
    return spreads.empty() ? 0.0 : *std::max_element(spreads.begin(), spreads.end());
}

// Takes two owner names because the message for a missing parameter and the one handed to ParseInt
// can differ, as they do for MSALSquaredShape. All three texts must be present before the first is
// parsed.
void ReadIterationParameters(const FilterParameters& params, const char* sizeName, const std::string& owner,
                             const std::string& parseOwner, int& iterations, int& reduction, int& size)
{
    const std::string* itText = FindParameter(params, "it");
    const std::string* rfText = FindParameter(params, "rf");
    const std::string* sizeText = FindParameter(params, sizeName);
    if (!itText || !rfText || !sizeText)
        throw ExceptionImpl(owner + ": Filter params not found");
    iterations = ParseInt(*itText, parseOwner);
    reduction = ParseInt(*rfText, parseOwner);
    size = ParseInt(*sizeText, parseOwner);
}

void CheckIterationParameters(int iterations, int reduction, const std::string& owner)
{
    if (reduction < 1)
        throw ExceptionImpl(owner + ": Invalid parameter: rf should be >= 1");
    if (iterations < 1)
        throw ExceptionImpl(owner + ": Invalid parameter: it should be > 0");
}

// Decimates the cloud when the reduction factor is above 1 and tells the caller.
void ReduceCloud(PointCloudImpl& cloud, int reduction, const CloudReduced& reduced)
{
    if (reduction == 1)
        return;
    // This changes the grid, so sizes, normals and point lists must be taken from the cloud after
    // this call.
    cloud.Reduce(static_cast<unsigned int>(reduction));
    if (reduced)
        reduced(static_cast<unsigned int>(reduction));
}

// One "MSAL2" worker over rows firstRow .. firstRow + rowCount - 1. Windows, heights and positions are
// read from the snapshot of the iteration's start; only the worker's own rows are written.
void MSALSquaredShape1(Point3d* points, const Point3d* snapshot, double* spread, Vec3* displacement, const Vec3* start,
                       const Vec3* normals, const Params& p)
{
    const int width = static_cast<int>(p.width);
    const int height = static_cast<int>(p.height);
    // Allocated once per worker and reused for each window; count tells how many entries are
    // current.
    std::vector<unsigned long> window(WindowCapacity(p.halfSize, height, width));
    std::vector<double> heights;
    for (std::int64_t row = p.firstRow; row < p.firstRow + p.rowCount; ++row) {
        for (int c = 0; c < width; ++c) {
            const std::size_t i = static_cast<std::size_t>(row) * p.width + c;
            const Vec3 position = Widen(snapshot[i]);
            // Written as a negated comparison so that a NaN z is skipped too. A skipped point
            // keeps its coordinates.
            if (!(position.z >= 0.0) || !IsFinite(position))
                continue;
            int count = 0;
            GetWindowPoints(snapshot, c, static_cast<int>(row), p.halfSize, height, width, window, count);
            if (count == 0)
                continue;
            Vec3 meanNormal;
            for (int j = 0; j < count; ++j)
                meanNormal += normals[window[j]];
            // The mean is not brought back to unit length, so disagreeing normals damp the move:
            // two perpendicular unit normals average to length 0.71, which scales both the heights
            // and the step and so halves the distance moved.
            meanNormal *= 1.0 / count;
            heights.clear();
            for (int j = 0; j < count; ++j)
                heights.push_back((Widen(snapshot[window[j]]) - position).dot(meanNormal));
            const Shift shift = ComputeShift(heights, p.stepFactor);
            const Vec3 moved = position + shift.delta * meanNormal;
            // Points back to the position before the first iteration, so it is zero in the first
            // iteration and the pull-back has no effect there.
            displacement[i] = start[i] - position;
            points[i].x = static_cast<float>(moved.x);
            points[i].y = static_cast<float>(moved.y);
            points[i].z = static_cast<float>(moved.z);
            spread[i] = shift.spread;
        }
    }
}

} // namespace

cv::Mat PCToMat(const PointCloudImpl& cloud)
{
    const std::vector<Point3d>& points = cloud;
    // Three doubles per element, the layout of Vec3, which the typed row and element access relies
    // on.
    cv::Mat xyz(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_64FC3);
    for (int r = 0; r < xyz.rows; ++r) {
        Vec3* row = xyz.ptr<Vec3>(r);
        for (int c = 0; c < xyz.cols; ++c)
            row[c] = Widen(points[static_cast<std::size_t>(r) * xyz.cols + c]);
    }
    return xyz;
}

void CalcNormals(const PointCloudImpl& cloud, std::vector<Vec3>& normals)
{
    const cv::Mat xyz = PCToMat(cloud);
    normals.clear();
    for (int r = 0; r < xyz.rows; ++r) {
        for (int c = 0; c < xyz.cols; ++c) {
            // Skipped points get no entry, because MSAL pairs the normals with the listed points
            // by position in the list.
            if (xyz.at<Vec3>(r, c).z < 0.0)
                continue;
            const bool interior = r >= 1 && r <= xyz.rows - 2 && c >= 1 && c <= xyz.cols - 2;
            // Border points lack a neighbour but still get an entry, a zero normal, to keep the
            // two lists in step.
            normals.push_back(interior ? NormalAt(xyz, r, c) : Vec3());
        }
    }
}

void CalcNormalsSquaredShape(const PointCloudImpl& cloud, std::vector<Vec3>& normals)
{
    const cv::Mat xyz = PCToMat(cloud);
    // Starts with zero normals everywhere, so border points and points with negative z need no
    // further handling. The index is that of the cloud's grid, which lets window indices address
    // the normals directly.
    normals.assign(xyz.total(), Vec3());
    for (int r = 1; r <= xyz.rows - 2; ++r) {
        for (int c = 1; c <= xyz.cols - 2; ++c) {
            if (xyz.at<Vec3>(r, c).z >= 0.0)
                normals[static_cast<std::size_t>(r) * xyz.cols + c] = NormalAt(xyz, r, c);
        }
    }
}

void MSAL(PointCloudImpl& cloud, const FilterParameters& params, const CloudReduced& reduced)
{
    int iterations = 0;
    int reduction = 0;
    int neighbours = 0;
    ReadIterationParameters(params, "nb", "MSAL", "MSAL", iterations, reduction, neighbours);
    // Comes before the range checks and the decimation, so too large an nb returns quietly even if
    // it or rf is out of range.
    if (neighbours > cloud.GetNumberOfValidPoints())
        return;
    CheckIterationParameters(iterations, reduction, "MSAL");
    if (neighbours < 1)
        throw ExceptionImpl("MSAL: Invalid parameter: nb should be > 0");
    ReduceCloud(cloud, reduction, reduced);

    std::vector<Vec3> points;
    std::vector<unsigned long> indices;
    PointCloudConverter::ToVec(cloud, points, indices);
    std::cout << "Calc normals..." << std::endl;
    std::vector<Vec3> allNormals;
    CalcNormals(cloud, allNormals);
    // Points without finite coordinates stay out of the tree and the write-back; they keep their values.
    std::vector<Vec3> normals;
    {
        std::size_t kept = 0;
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (!IsFinite(points[j]))
                continue;
            // Compacts in place, which works because kept never runs ahead of j. If the second of
            // three points is not finite, the third moves to slot 1 and kept ends at 2; points,
            // indices and normals stay parallel.
            points[kept] = points[j];
            indices[kept] = indices[j];
            normals.push_back(allNormals[j]);
            ++kept;
        }
        points.resize(kept);
        indices.resize(kept);
    }

    std::cout << "Building tree..." << std::endl;
    const PointCloudAdapter adapter{points};
    // A copy, since points is overwritten by every iteration while the pull-back needs the
    // original positions.
    const std::vector<Vec3> start = points;
    std::cout << "Run core algorithm..." << std::endl;
    if (!points.empty()) {
        const KdTree tree(3, adapter, nanoflann::KDTreeSingleIndexAdaptorParams(kMaxLeafSize));
        // One more than asked for, because the query point is in the tree itself: nb = 10 searches
        // for 11.
        const std::size_t wanted = static_cast<std::size_t>(neighbours) + 1;
        std::vector<unsigned long> nearest(wanted);
        std::vector<double> squaredDistances(wanted);
        std::vector<Vec3> displacement(points.size());
        std::vector<double> spreads(points.size(), 0.0);
        std::vector<double> heights;
        for (int t = 0; t < iterations; ++t) {
            for (std::size_t i = 0; i < points.size(); ++i) {
                const Vec3 p = points[i];
                const double query[3] = {p.x, p.y, p.z};
                // Can be fewer than wanted when the list is shorter, for instance after
                // decimation, so the loops below run to found.
                const std::size_t found = tree.knnSearch(query, wanted, nearest.data(), squaredDistances.data());
                Vec3 meanNormal;
                for (std::size_t s = 0; s < found; ++s)
                    meanNormal += normals[nearest[s]];
                if (found > 0)
                    meanNormal *= 1.0 / static_cast<double>(found);
                heights.clear();
                // Starts at 1 because the first hit is taken to be the point itself, whose height
                // would be 0. Its normal does count in the mean above.
                for (std::size_t s = 1; s < found; ++s)
                    heights.push_back((points[nearest[s]] - p).dot(meanNormal));
                const Shift shift = ComputeShift(heights, kStepFactor);
                displacement[i] = start[i] - p;
                // Updated in place, so points later in the list already see this move. The result
                // therefore depends on the list order, and the loop cannot simply be split among
                // threads.
                points[i] = p + shift.delta * meanNormal;
                spreads[i] = shift.spread;
            }
            const double largest = LargestSpread(spreads);
            // A separate pass, because the largest spread is known only after every point has been
            // visited. The point with the largest spread gets the full displacement added, one
            // with a quarter of it a quarter.
            for (std::size_t i = 0; i < points.size(); ++i)
                points[i] += PullBackFraction(spreads[i], largest) * displacement[i];
        }
    }
    std::cout << "ToNative..." << std::endl;
    PointCloudConverter::ToNative(cloud, points, indices);
}

void MSALSquaredShape(PointCloudImpl& cloud, const FilterParameters& params, const CloudReduced& reduced)
{
    int iterations = 0;
    int reduction = 0;
    int maskSize = 0;
    ReadIterationParameters(params, "masksize", "MSALSquaredShape", "MSALSquareShape", iterations, reduction, maskSize);
    // Squared in 64 bits, as a masksize of 50000 gives 2.5 billion, too much for a 32-bit int.
    if (static_cast<long long>(maskSize) * maskSize > cloud.GetNumberOfValidPoints())
        return;
    CheckIterationParameters(iterations, reduction, "MSALSquaredShape");
    if (maskSize <= 0 || maskSize % 2 == 0)
        throw ExceptionImpl("MSALSquaredShape: Invalid parameter: masksize should be odd and > 0");
    ReduceCloud(cloud, reduction, reduced);

    std::cout << "Calc normals..." << std::endl;
    std::vector<Vec3> normals;
    CalcNormalsSquaredShape(cloud, normals);

    std::vector<Point3d>& points = cloud;
    // Taken after the decimation, so that start, displacement, spreads and points share one grid
    // index.
    std::vector<Vec3> start(points.size());
    std::transform(points.begin(), points.end(), start.begin(), Widen);
    std::vector<Vec3> displacement(points.size());
    std::vector<double> spreads(points.size(), 0.0);
    std::cout << "Run core algorithm..." << std::endl;

    const std::uint32_t width = cloud.GetWidth();
    const std::uint32_t height = cloud.GetHeight();
    const std::int64_t rowsPerWorker = height / kMsal2Workers;
    std::vector<Point3d> snapshot;
    for (int t = 0; t < iterations; ++t) {
        // Refreshed before the workers start: they read neighbours from here while others write to
        // points, so no worker sees a half-moved neighbour.
        snapshot = points;
        RunOnWorkerThreads(kMsal2Workers, [&](int worker) {
            Params p;
            p.width = width;
            p.height = height;
            p.windowArea = maskSize * maskSize;
            p.firstRow = worker * rowsPerWorker;
            // The last worker takes the remainder. With 10 rows the first three get 2 each and the
            // last starts at row 6 with 4; with 3 rows the last gets them all.
            p.rowCount = worker == kMsal2Workers - 1 ? height - p.firstRow : rowsPerWorker;
            p.stepFactor = kStepFactor;
            p.kernelSize = maskSize;
            // For an odd size this is the reach on either side of the centre: 5 gives 2.
            p.halfSize = maskSize / 2;
            MSALSquaredShape1(points.data(), snapshot.data(), spreads.data(), displacement.data(), start.data(),
                              normals.data(), p);
        });
        const double largest = LargestSpread(spreads);
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Leaves points without a measurement at their marker value.
            if (points[i].z < 0.0f)
                continue;
            const Vec3 pulled = Widen(points[i]) + PullBackFraction(spreads[i], largest) * displacement[i];
            points[i].x = static_cast<float>(pulled.x);
            points[i].y = static_cast<float>(pulled.y);
            points[i].z = static_cast<float>(pulled.z);
        }
    }
}

} // namespace qor::filters
