/*
 * Checks the statistical outlier filter SOR2 and the window listing GetWindowPoints on small
 * generated clouds. The main test runs SOR2 in place on a rough cloud and demands exactly the
 * depths that a slow, single-threaded reference computes from a copy taken beforehand. Further
 * tests pin down single rules: edge columns, degenerate kernels, clouds without measurements, the
 * smoothing threshold, number parsing, and errors that must leave the cloud untouched. Clouds come
 * from fixed seeds, so two built with the same arguments can be compared after different filter
 * calls.
 */
#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/FilterTestClouds.h"
#include "reconstruction/SurfaceFilters.h"

using namespace qortest;
using qor::Point3d;
using qor::filters::FilterParameters;

namespace {

// Parameters travel as text, so tests can also pass malformed numbers. The defaults switch
// smoothing off.
FilterParameters SorParameters(const std::string& kernelSize, const std::string& sigma, const std::string& smooth = "0",
                               const std::string& threshold = "0.0")
{
    return {{"KernelSize", kernelSize}, {"sigma", sigma}, {"smooth", smooth}, {"threshold", threshold}};
}

// The statistical outlier removal computed directly from its definition, on one thread: centred
// windows clipped to the grid, mean distances of the points at least h from the left and right edges,
// mean and standard deviation over the points that got one (two-pass), then the removal.
std::vector<float> BruteForceSor(const std::vector<Point3d>& points, int width, int height, int kernelSize,
                                 double sigma, bool smooth, double threshold)
{
    // Integer division makes an even kernel act like the next odd one: 4 and 5 both give h = 2, a
    // 5 x 5 window.
    const int h = kernelSize / 2;
    // Smoothed depths go into this copy while distances and medians are read from the input, so
    // the result does not depend on the order in which points are visited.
    std::vector<Point3d> result = points;
    // -1 marks a point without a mean distance. Real means are positive, so the two cannot be
    // confused.
    std::vector<double> meanDistance(points.size(), -1.0);
    for (int row = 0; row < height; ++row) {
        for (int col = h; col < width - h; ++col) {
            const Point3d& centre = points[row * width + col];
            // A centre at depth exactly 0 passes this test and is evaluated, although the window
            // below lists strictly positive depths and so leaves it out.
            if (centre.z < 0.0f)
                continue;
            std::vector<int> window;
            for (int y = std::max(row - h, 0); y <= std::min(row + h, height - 1); ++y)
                for (int x = std::max(col - h, 0); x <= std::min(col + h, width - 1); ++x)
                    if (points[y * width + x].z > 0.0f)
                        window.push_back(y * width + x);
            double sum = 0.0;
            int count = 0;
            for (int j : window) {
                if (j == row * width + col)
                    continue;
                const double dx = double(points[j].x) - centre.x;
                const double dy = double(points[j].y) - centre.y;
                const double dz = double(points[j].z) - centre.z;
                const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                // Neighbours at the very same position count neither in the sum nor in the
                // divisor, so duplicates do not pull the mean towards 0.
                if (d > 0.0) {
                    sum += d;
                    ++count;
                }
            }
            if (smooth && !window.empty()) {
                std::vector<float> depths;
                for (int j : window)
                    depths.push_back(points[j].z);
                std::sort(depths.begin(), depths.end());
                // With an even number of depths this is the upper of the two middle ones: for 4
                // depths, index 2, the third smallest.
                const float median = depths[depths.size() / 2];
                // The comparison is strict, so a threshold of 0 moves nothing, while 1e9 replaces
                // the depth of practically every evaluated centre.
                if (std::fabs(double(median) - centre.z) < threshold)
                    result[row * width + col].z = median;
            }
            // A centre with positive depth is in its own window, so it needs one neighbour; a
            // centre at depth 0 is not, so it needs two.
            if (window.size() > 1 && count > 0)
                meanDistance[row * width + col] = sum / count;
        }
    }
    double mean = 0.0;
    int evaluated = 0;
    for (double m : meanDistance)
        if (m >= 0.0) {
            mean += m;
            ++evaluated;
        }
    // If no point was evaluated this gives NaN, which does no harm: every entry is then -1 and is
    // removed below before the limit is compared.
    mean /= evaluated;
    double variance = 0.0;
    for (double m : meanDistance)
        if (m >= 0.0)
            variance += (m - mean) * (m - mean);
    // The deviation divides by the number of evaluated points, not by one less. Small clouds would
    // show the difference.
    const double limit = mean + sigma * std::sqrt(variance / evaluated);
    std::vector<float> depths;
    // Points never evaluated, such as holes and edge columns, are removed just like those beyond
    // the limit. Smoothing does not influence the decision, because the distances come from
    // unsmoothed depths.
    for (size_t i = 0; i < points.size(); ++i)
        depths.push_back(meanDistance[i] < 0.0 || meanDistance[i] > limit ? -1.0f : result[i].z);
    return depths;
}

// A noisy tilted plane with holes, a few points at depth 0 and two points lifted off it.
CloudPtr RoughCloud(int width, int height, unsigned seed)
{
    CloudPtr cloud = NoisyPlane(width, height, 0.3, seed);
    std::vector<Point3d>& points = *cloud;
    // A separate generator keeps the picks repeatable for a given seed.
    std::mt19937 random(seed + 1);
    std::uniform_int_distribution<size_t> pick(0, points.size() - 1);
    // Picks may repeat, so there are at most 12 new holes.
    for (int n = 0; n < 12; ++n)
        points[pick(random)] = Point3d{0.0f, 0.0f, -1.0f, 0.0f};
    points[pick(random)].z = 0.0f;
    points[pick(random)].z += 25.0f;
    points[pick(random)].z -= 15.0f;
    // The depths were written directly, so the stored count has to be set anew. A lift may even
    // hit a hole and turn -1 into a valid 24.
    cloud->SetNumberOfValidPoints(PositiveDepths(points));
    return cloud;
}

struct BruteForceCase {
    const char* name;
    int width;
    int height;
    int kernelSize;
    double sigma;
    bool smooth;
    double threshold;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const BruteForceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SorAgainstBruteForce : public testing::TestWithParam<BruteForceCase> {};

TEST_P(SorAgainstBruteForce, RemovesAndSmoothesTheSamePoints)
{
    const BruteForceCase& c = GetParam();
    CloudPtr cloud = RoughCloud(c.width, c.height, 17);
    // Must be a copy made before the call, since SOR2 overwrites the cloud.
    const std::vector<Point3d> before = Points(*cloud);
    const std::vector<float> expected =
        BruteForceSor(before, c.width, c.height, c.kernelSize, c.sigma, c.smooth, c.threshold);

    // std::to_string writes six decimals, so a table value needing more would reach SOR2 rounded
    // while the reference uses it in full.
    qor::filters::SOR2(*cloud, SorParameters(std::to_string(c.kernelSize), std::to_string(c.sigma),
                                             c.smooth ? "1" : "0", std::to_string(c.threshold)));

    // Exact float equality is intended: kept depths are either untouched or copied from a
    // neighbour's depth, and removed ones are exactly -1.
    EXPECT_EQ(expected, Depths(*cloud));
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].x, Points(*cloud)[i].x);
        EXPECT_EQ(before[i].y, Points(*cloud)[i].y);
    }
    EXPECT_EQ(PositiveDepths(Points(*cloud)), cloud->GetNumberOfValidPoints());
    const long long removed = std::count(expected.begin(), expected.end(), -1.0f);
    // For kernel 5 and 11 rows the edge columns alone account for 2 * 2 * 11 = 44 points; more
    // must go, or the case would not exercise the outlier limit.
    EXPECT_GT(removed, 2 * (c.kernelSize / 2) * c.height) << "more than the edge columns";
}

// Heights of 11 and 5 rows leave rows for the last worker; 5 rows give all rows to it.
INSTANTIATE_TEST_SUITE_P(Table, SorAgainstBruteForce,
                         testing::Values(BruteForceCase{"Plain", 13, 11, 5, 1.0, false, 0.0},
                                         BruteForceCase{"WideWindow", 17, 12, 7, 0.5, false, 0.0},
                                         BruteForceCase{"EvenKernel", 13, 11, 4, 1.0, false, 0.0},
                                         BruteForceCase{"FiveRows", 16, 5, 3, 1.0, false, 0.0},
                                         BruteForceCase{"SmoothedNearTheMedian", 13, 11, 5, 1.0, true, 0.5},
                                         BruteForceCase{"SmoothedEverywhere", 19, 9, 3, 2.0, true, 1e9}),
                         [](const testing::TestParamInfo<BruteForceCase>& info) { return info.param.name; });

// Kernel 5 gives h = 2, so columns 0, 1, 10 and 11 go and 8 * 10 = 80 points stay. The sigma of
// 100 puts the limit out of reach, and the top and bottom rows survive because their windows are
// merely clipped.
TEST(SOR, FullyValidPlaneLosesItsEdgeColumns)
{
    CloudPtr cloud = NoisyPlane(12, 10, 0.0, 1);
    qor::filters::SOR2(*cloud, SorParameters("5", "100"));
    const std::vector<float> depths = Depths(*cloud);
    for (int row = 0; row < 10; ++row)
        for (int col = 0; col < 12; ++col)
            EXPECT_EQ(col < 2 || col >= 10, depths[row * 12 + col] == -1.0f) << row << "," << col;
    EXPECT_EQ(80, cloud->GetNumberOfValidPoints());
}

// Kernels 0 and 1 leave the point alone in its window and -5 gives an empty one, so no point gets
// a mean distance and all are removed.
TEST(SOR, KernelOfZeroOrOneRemovesEveryPoint)
{
    for (const char* kernelSize : {"0", "1", "-5"}) {
        CloudPtr cloud = NoisyPlane(9, 9, 0.1, 2);
        qor::filters::SOR2(*cloud, SorParameters(kernelSize, "1.0"));
        const std::vector<float> depths = Depths(*cloud);
        EXPECT_EQ(depths.size(), static_cast<size_t>(std::count(depths.begin(), depths.end(), -1.0f))) << kernelSize;
        EXPECT_EQ(0, cloud->GetNumberOfValidPoints());
    }
}

TEST(SOR, LiftedPointIsRemoved)
{
    CloudPtr cloud = NoisyPlane(30, 24, 0.0, 3);
    std::vector<Point3d>& points = *cloud;
    // Row 12, column 15 lies far from the edge columns, so its removal can only come from the
    // distance limit.
    points[12 * 30 + 15].z += 40.0f;
    qor::filters::SOR2(*cloud, SorParameters("5", "1.0"));
    EXPECT_EQ(-1.0f, Points(*cloud)[12 * 30 + 15].z);
    // Of 720 points, 96 fall with the edge columns, leaving 624. The bound of 500 leaves room for
    // neighbours whose mean distance the lifted point raises.
    EXPECT_GT(cloud->GetNumberOfValidPoints(), 500);
}

// Smoothing is switched on here too, yet with no positive depth there is no median to apply; x and
// y must also survive.
TEST(SOR, CloudWithoutMeasurementsStaysAsItIs)
{
    CloudPtr cloud = MakeCloud(10, 6, [](int row, int col) { return Point3d{float(col), float(row), -1.0f, 0.0f}; });
    qor::filters::SOR2(*cloud, SorParameters("3", "1.0", "1", "5"));
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(-1.0f, Points(*cloud)[i].z);
        EXPECT_EQ(float(i % 10), Points(*cloud)[i].x);
    }
    EXPECT_EQ(0, cloud->GetNumberOfValidPoints());
}

// Both clouds use the same seed, so any difference in depth would come from the smoothing flag.
TEST(SOR, SmoothingWithThresholdZeroMovesNothing)
{
    CloudPtr smoothed = RoughCloud(14, 10, 8);
    CloudPtr plain = RoughCloud(14, 10, 8);
    qor::filters::SOR2(*smoothed, SorParameters("5", "1.0", "1", "0.0"));
    qor::filters::SOR2(*plain, SorParameters("5", "1.0", "0", "0.0"));
    EXPECT_EQ(Depths(*plain), Depths(*smoothed));
}

// Leading blanks are skipped and parsing stops at the first character that does not fit, so " 5px"
// reads as 5 and "1.0sd" as 1.
TEST(SOR, NumbersReadLikeStrtolAndStrtod)
{
    CloudPtr parsed = RoughCloud(13, 11, 4);
    CloudPtr plain = RoughCloud(13, 11, 4);
    qor::filters::SOR2(*parsed, SorParameters(" 5px", "1.0sd", "0 ", "0.0"));
    qor::filters::SOR2(*plain, SorParameters("5", "1", "0", "0"));
    EXPECT_EQ(Depths(*plain), Depths(*parsed));
}

struct SorError {
    const char* name;
    FilterParameters params;
    const char* text;
};

void PrintTo(const SorError& c, std::ostream* os)
{
    *os << c.name;
}

class SorErrors : public testing::TestWithParam<SorError> {};

// Parameters have to be checked before the first write to the cloud, as both the depths and the
// stored count must be unchanged after the error.
TEST_P(SorErrors, RaiseTheirTextAndChangeNothing)
{
    CloudPtr cloud = RoughCloud(10, 8, 6);
    const std::vector<float> before = Depths(*cloud);
    const long long count = cloud->GetNumberOfValidPoints();
    ExpectError(GetParam().text, [&] { qor::filters::SOR2(*cloud, GetParam().params); });
    EXPECT_EQ(before, Depths(*cloud));
    EXPECT_EQ(count, cloud->GetNumberOfValidPoints());
}

// Takes the parameters by value, so the entry is erased from a copy.
FilterParameters Without(FilterParameters params, const std::string& name)
{
    params.erase(name);
    return params;
}

// Three kinds of error are told apart: a missing key, text with no leading number such as "k9",
// and a number too large for its type. 3000000000 exceeds the 2147483647 of a 32-bit int, and
// 1e999 exceeds the range of double.
INSTANTIATE_TEST_SUITE_P(
    Table, SorErrors,
    testing::Values(
        SorError{"NoKernelSize", Without(SorParameters("5", "1"), "KernelSize"), "SOR: Filter params not found"},
        SorError{"NoSigma", Without(SorParameters("5", "1"), "sigma"), "SOR: Filter params not found"},
        SorError{"NoSmooth", Without(SorParameters("5", "1"), "smooth"), "SOR: Filter params not found"},
        SorError{"NoThreshold", Without(SorParameters("5", "1"), "threshold"), "SOR: Filter params not found"},
        SorError{"KernelNotANumber", SorParameters("k9", "1"), "SOR: Invalid parameter!"},
        SorError{"KernelOutOfRange", SorParameters("3000000000", "1"), "SOR: Parameter out of range!"},
        SorError{"SigmaOutOfRange", SorParameters("5", "1e999"), "SOR: Parameter out of range!"},
        SorError{"SmoothNotANumber", SorParameters("5", "1", "on"), "SOR: Invalid parameter!"},
        SorError{"ThresholdNotANumber", SorParameters("5", "1", "1", "x"), "SOR: Invalid parameter!"}),
    [](const testing::TestParamInfo<SorError>& info) { return info.param.name; });

TEST(GetWindowPoints, ListsTheCentredClippedWindowInRowOrder)
{
    // 4 columns × 3 rows; depths 0 and -1 are not listed.
    CloudPtr cloud = DepthCloud(4, 3, {1, 2, 3, 4, 5, 0, 7, 8, 9, kNoDepth, 11, 12});
    std::vector<unsigned long> indices;
    // Starts at an impossible value, so the check fails if the call does not write the count.
    int count = -1;
    // The arguments after the points are column, row, half width, grid height and grid width. The
    // 3 x 3 window around index 5 loses 5 itself (depth 0) and 9 (no depth), leaving 7.
    qor::filters::GetWindowPoints(Points(*cloud).data(), 1, 1, 1, 3, 4, indices, count);
    EXPECT_EQ(7, count);
    EXPECT_EQ((std::vector<unsigned long>{0, 1, 2, 4, 6, 8, 10}),
              std::vector<unsigned long>(indices.begin(), indices.begin() + count));

    // At the top right corner the window is clipped to columns 2 and 3 and rows 0 and 1. Reusing
    // the vector shows that entries from the previous call do not leak into the first count
    // elements.
    qor::filters::GetWindowPoints(Points(*cloud).data(), 3, 0, 1, 3, 4, indices, count);
    EXPECT_EQ(4, count);
    EXPECT_EQ((std::vector<unsigned long>{2, 3, 6, 7}),
              std::vector<unsigned long>(indices.begin(), indices.begin() + count));

    // A negative half width spans no cells, and the count must drop from 4 back to 0.
    qor::filters::GetWindowPoints(Points(*cloud).data(), 1, 1, -1, 3, 4, indices, count);
    EXPECT_EQ(0, count);
}

} // namespace
