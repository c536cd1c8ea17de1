/*
 * Checks the depth filters of qor::filters on small clouds: the depths they leave, the mask they
 * rewrite, the count of valid points and the errors they raise. Two tables hold cases worked out
 * by hand and run through RunFilter, which picks the filter for a row. Later tests compare the
 * filters with slow reference versions written here, on clouds from RoughSurface and over several
 * sizes and thread counts. The filters change cloud and mask in place, so a reference taken from
 * the same cloud must be computed before the call.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "reconstruction/DepthMapFilters.h"
#include "reconstruction/FilterTestClouds.h"

using namespace qortest;
using qor::filters::DepthFilterOptions;
using qor::filters::FilterParameters;

namespace {

// Marks a pixel without a measurement, which a depth image shows as -1.
constexpr float N = kNoDepth;

enum class Filter { Median, PMedian, Mean, FOutliers };

// Calls the filter that a table row names. The mask is read and, by some filters, rewritten. A new
// enumerator needs its own case, because a value without one falls through and leaves the cloud
// unchanged.
void RunFilter(Filter filter, qor::PointCloudImpl& cloud, const FilterParameters& params, cv::Mat& mask,
               const DepthFilterOptions& options = {})
{
    switch (filter) {
    case Filter::Median:
        qor::filters::MedianFilter3d(cloud, params, mask, options);
        break;
    case Filter::PMedian:
        qor::filters::PseudoMedian(cloud, params, mask, options);
        break;
    case Filter::Mean:
        qor::filters::MeanFilter(cloud, params, mask, options);
        break;
    case Filter::FOutliers:
        qor::filters::FOutliers(cloud, params, mask, options);
        break;
    }
}

// One filter run on a small depth grid and the depths it must leave.
struct DepthCase {
    // Becomes part of the googletest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    Filter filter;
    FilterParameters params;
    int width;
    // Row by row from the top left; the count must be a multiple of width, which gives the height.
    std::vector<float> depths;
    // Mean examples: 102 and 100 among unmeasured pixels give 101, because only measured depths
    // count. With one 60 and 24 tens, size 4 widens to 5 x 5 and gives 300 / 25 = 12 at the
    // centre, while size 3 sees the 60 only from pixel (1, 1), where it gives 140 / 9. Pixels
    // whose window does not fit in the grid keep their depth.
    std::vector<float> expected;
};

// googletest finds this overload through the namespace of DepthCase and prints the name instead of
// the raw bytes.
void PrintTo(const DepthCase& c, std::ostream* os)
{
    *os << c.name;
}

// PMedian takes the midpoint of the smallest and largest positive depth in the window, clipped at
// the border: 10, 20 and 50 give 30. Median results fit a window where unmeasured pixels sort
// behind the measured ones: 49 to 53 with four gaps has 53 as its fifth of nine, and a fifth gap
// makes that middle value unmeasured. FOutliers compares with the median, limits included: around
// 105 with threshold 5, 110 and 100 are outliers and 109.9 is not.
class DepthFilterCases : public testing::TestWithParam<DepthCase> {};

TEST_P(DepthFilterCases, GiveTheExpectedDepthsAndRecountTheCloud)
{
    const DepthCase& c = GetParam();
    const int height = static_cast<int>(c.depths.size()) / c.width;
    CloudPtr cloud = DepthCloud(c.width, height, c.depths);
    const std::vector<qor::Point3d> before = Points(*cloud);
    cv::Mat mask = FullMask(*cloud);

    RunFilter(c.filter, *cloud, c.params, mask);

    const std::vector<float> depths = Depths(*cloud);
    // The loop below indexes both vectors, so a size mismatch must end the test here.
    ASSERT_EQ(c.expected.size(), depths.size());
    for (size_t i = 0; i < depths.size(); ++i)
        EXPECT_NEAR(c.expected[i], depths[i], 1e-4) << "pixel " << i;
    for (size_t i = 0; i < depths.size(); ++i) {
        EXPECT_EQ(before[i].x, Points(*cloud)[i].x);
        EXPECT_EQ(before[i].y, Points(*cloud)[i].y);
    }
    // The stored count must match a fresh count of the filtered points, so a filter that skips the
    // recount fails here.
    EXPECT_EQ(PositiveDepths(Points(*cloud)), cloud->GetNumberOfValidPoints());
}

// clang-format off
const DepthCase kDepthCases[] = {
    {"MeanOfTheMeasuredDepths", Filter::Mean, {{"KernelSize", "3"}}, 3,
     {N, 102, N,  N, 100, N,  N, N, N},
     {N, 102, N,  N, 101, N,  N, N, N}},
    {"MeanEvenSizeWidensToFiveByFive", Filter::Mean, {{"KernelSize", "4"}}, 5,
     {60, 10, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10},
     {60, 10, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 12, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10}},
    {"MeanThreeByThreeDoesNotReachTheCorner", Filter::Mean, {{"KernelSize", "3"}}, 5,
     {60, 10, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10},
     {60, 10, 10, 10, 10,  10, 140.0f / 9, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10,  10, 10, 10, 10, 10}},
    {"MeanLeavesUnmeasuredPixels", Filter::Mean, {{"KernelSize", "3"}}, 3,
     {10, 20, 30,  40, N, 60,  70, 80, 90},
     {10, 20, 30,  40, N, 60,  70, 80, 90}},
    {"MeanImageTooSmallForAWindow", Filter::Mean, {{"KernelSize", "3"}}, 2,
     {10, 20,  30, 40},
     {10, 20,  30, 40}},
    {"MeanWithoutKernelSizeDoesNothing", Filter::Mean, {}, 3,
     {N, 102, N,  N, 100, N,  N, N, N},
     {N, 102, N,  N, 100, N,  N, N, N}},
    {"MeanNegativeKernelSizeDoesNothing", Filter::Mean, {{"KernelSize", "-7"}}, 3,
     {N, 102, N,  N, 100, N,  N, N, N},
     {N, 102, N,  N, 100, N,  N, N, N}},
    {"PMedianMidpointOfThePositiveDepths", Filter::PMedian, {{"KernelSize", "3"}}, 3,
     {N, 10, N,  N, 20, 50,  N, N, N},
     {N, 30, N,  N, 30, 30,  N, N, N}},
    {"PMedianOnlyZeroAndUnmeasuredGivesUnmeasured", Filter::PMedian, {{"KernelSize", "3"}}, 3,
     {N, N, N,  N, 0, N,  N, N, N},
     {N, N, N,  N, N, N,  N, N, N}},
    {"PMedianLeavesNegativeDepths", Filter::PMedian, {{"KernelSize", "3"}}, 3,
     {N, 10, N,  -0.5f, N, 30,  N, N, N},
     {N, 20, N,  -0.5f, N, 20,  N, N, N}},
    {"PMedianWithoutKernelSizeDoesNothing", Filter::PMedian, {}, 3,
     {N, 10, N,  N, 20, 50,  N, N, N},
     {N, 10, N,  N, 20, 50,  N, N, N}},
    {"PMedianNegativeKernelSizeUsesThePixelAlone", Filter::PMedian, {{"KernelSize", "-3"}}, 3,
     {N, 10, N,  N, 0, 50,  N, N, N},
     {N, 10, N,  N, N, 50,  N, N, N}},
    {"MedianFiveUnmeasuredNeighboursRemoveThePoint", Filter::Median, {{"KernelSize", "3"}}, 3,
     {N, N, N,  N, 50, 51,  N, 52, 53},
     {N, N, N,  N, N, 53,  N, 53, 52}},
    {"MedianFourUnmeasuredNeighboursKeepAMedian", Filter::Median, {{"KernelSize", "3"}}, 3,
     {N, N, 49,  N, 50, 51,  N, 52, 53},
     {N, N, 50,  N, 53, 51,  N, 53, 52}},
    {"MedianUnmeasuredPixelGainsNothing", Filter::Median, {{"KernelSize", "3"}}, 3,
     {10, 10, 10,  10, N, 10,  10, 10, 10},
     {10, 10, 10,  10, N, 10,  10, 10, 10}},
    {"MedianOfOneCopies", Filter::Median, {{"KernelSize", "1"}}, 3,
     {10, 20, 30,  40, N, 60,  70, 80, 90},
     {10, 20, 30,  40, N, 60,  70, 80, 90}},
    {"FOutliersDepthAtThresholdIsSubstituted", Filter::FOutliers,
     {{"KernelSize", "3"}, {"Threshold", "5"}, {"Substitute", "1"}}, 3,
     {105, 105, 105,  105, 110, 105,  105, 105, 105},
     {105, 105, 105,  105, 105, 105,  105, 105, 105}},
    {"FOutliersDepthBelowThresholdStays", Filter::FOutliers,
     {{"KernelSize", "3"}, {"Threshold", "5"}, {"Substitute", "1"}}, 3,
     {105, 105, 105,  105, 109.9f, 105,  105, 105, 105},
     {105, 105, 105,  105, 109.9f, 105,  105, 105, 105}},
    {"FOutliersLowOutlierRemovedWithoutSubstitute", Filter::FOutliers,
     {{"KernelSize", "3"}, {"Threshold", "5"}, {"Substitute", "0"}}, 3,
     {105, 105, 105,  105, 100, 105,  105, 105, 105},
     {105, 105, 105,  105, N, 105,  105, 105, 105}},
    {"FOutliersUnmeasuredPixelGainsNoPoint", Filter::FOutliers,
     {{"KernelSize", "3"}, {"Threshold", "0.02"}, {"Substitute", "1"}}, 3,
     {105, 105, 105,  105, N, 105,  105, 105, 105},
     {105, 105, 105,  105, N, 105,  105, 105, 105}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, DepthFilterCases, testing::ValuesIn(kDepthCases),
                         [](const testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

// A parameter error and the exact text it must raise; the cloud and the mask must stay as they were.
struct ErrorCase {
    const char* name;
    Filter filter;
    FilterParameters params;
    const char* text;
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

// Text that does not start with a number is an invalid parameter, and a number too large for its
// type is out of range: 4294967296 is one past the largest unsigned 32-bit value, and 1e999
// exceeds a double. FOutliers reports 0 as an even kernel, and it raises the same text whichever
// of its parameters is missing.
class DepthFilterErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DepthFilterErrors, RaiseTheirTextAndChangeNothing)
{
    const ErrorCase& c = GetParam();
    CloudPtr cloud = RandomDepthCloud(6, 5, 3);
    const std::vector<float> before = Depths(*cloud);
    cv::Mat mask = FullMask(*cloud);
    ExpectError(c.text, [&] { RunFilter(c.filter, *cloud, c.params, mask); });
    EXPECT_EQ(before, Depths(*cloud));
    // Fewer non-zero bytes than pixels would mean that the mask was rewritten before the
    // parameters were checked.
    EXPECT_EQ(mask.total(), static_cast<size_t>(cv::countNonZero(mask)));
}

// clang-format off
const ErrorCase kErrorCases[] = {
    {"MedianMissing", Filter::Median, {}, "Median: Parameter KernelSize not found"},
    {"MedianNotANumber", Filter::Median, {{"KernelSize", "three"}}, "MedianFilter3d: Invalid parameter!"},
    {"MedianOutOfRange", Filter::Median, {{"KernelSize", "99999999999"}}, "MedianFilter3d: Parameter out of range!"},
    {"PMedianNotANumber", Filter::PMedian, {{"KernelSize", "x3"}}, "PseudoMedian: Invalid parameter!"},
    {"PMedianOutOfRange", Filter::PMedian, {{"KernelSize", "-99999999999"}}, "PseudoMedian: Parameter out of range!"},
    {"MeanNotANumber", Filter::Mean, {{"KernelSize", ""}}, "MeanFilter: Invalid parameter!"},
    {"MeanOutOfRange", Filter::Mean, {{"KernelSize", "4294967296"}}, "MeanFilter: Parameter out of range!"},
    {"FOutliersNoKernelSize", Filter::FOutliers, {{"Threshold", "5"}, {"Substitute", "1"}},
     "FOutliers: Filter params not found"},
    {"FOutliersNoThreshold", Filter::FOutliers, {{"KernelSize", "3"}, {"Substitute", "1"}},
     "FOutliers: Filter params not found"},
    {"FOutliersNoSubstitute", Filter::FOutliers, {{"KernelSize", "3"}, {"Threshold", "5"}},
     "FOutliers: Filter params not found"},
    {"FOutliersEvenKernel", Filter::FOutliers, {{"KernelSize", "4"}, {"Threshold", "5"}, {"Substitute", "1"}},
     "FOutliers: kernel size cannot be even"},
    {"FOutliersZeroKernel", Filter::FOutliers, {{"KernelSize", "0"}, {"Threshold", "5"}, {"Substitute", "1"}},
     "FOutliers: kernel size cannot be even"},
    {"FOutliersKernelNotANumber", Filter::FOutliers, {{"KernelSize", "k"}, {"Threshold", "5"}, {"Substitute", "1"}},
     "FOutliers: Invalid parameter!"},
    {"FOutliersThresholdNotANumber", Filter::FOutliers,
     {{"KernelSize", "3"}, {"Threshold", "-"}, {"Substitute", "1"}}, "FOutliers: Invalid parameter!"},
    {"FOutliersThresholdOutOfRange", Filter::FOutliers,
     {{"KernelSize", "3"}, {"Threshold", "1e999"}, {"Substitute", "1"}}, "FOutliers: Parameter out of range!"},
    {"FOutliersSubstituteNotANumber", Filter::FOutliers,
     {{"KernelSize", "3"}, {"Threshold", "5"}, {"Substitute", "on"}}, "FOutliers: Invalid parameter!"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, DepthFilterErrors, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(DepthMapFilters, NumbersReadLikeStrtol)
{
    CloudPtr cloud = DepthCloud(3, 3, {N, 102, N, N, 100, N, N, N, N});
    cv::Mat mask = FullMask(*cloud);
    // Leading blanks are skipped and reading stops at the first letter, so the size is 3 and the
    // centre becomes (102 + 100) / 2 = 101.
    qor::filters::MeanFilter(*cloud, {{"KernelSize", "  3mm"}}, mask, {});
    EXPECT_FLOAT_EQ(101.0f, Depths(*cloud)[4]);
}

TEST(DepthMapFilters, WriteBackClearsPixelsOutsideTheMask)
{
    CloudPtr cloud = DepthCloud(3, 1, {10, 20, 30});
    cv::Mat mask = FullMask(*cloud);
    mask.at<unsigned char>(0, 1) = 0;
    // A mean of size 1 changes no measured depth, so the loss of the middle point comes from the
    // mask alone.
    qor::filters::MeanFilter(*cloud, {{"KernelSize", "1"}}, mask, {});
    EXPECT_EQ((std::vector<float>{10, N, 30}), Depths(*cloud));
    EXPECT_EQ(1.0f, Points(*cloud)[1].x) << "x and y stay";
    EXPECT_EQ(2, cloud->GetNumberOfValidPoints());
}

TEST(DepthMapFilters, MaskOfAnotherSizeIsRefused)
{
    CloudPtr cloud = DepthCloud(3, 1, {10, 20, 30});
    // cv::Mat takes rows first: 2 x 3 here against a cloud one row high.
    cv::Mat mask(2, 3, CV_8U, cv::Scalar(1));
    ExpectError("MeanFilter: Mask does not match the point cloud", [&] {
        qor::filters::MeanFilter(*cloud, {{"KernelSize", "3"}}, mask, {});
    });
}

TEST(DepthMapFilters, MedianRewritesTheMaskToTheMeasuredPixels)
{
    CloudPtr cloud = DepthCloud(3, 2, {10, N, 10, 10, 10, N});
    // Starts all zero, yet the measured pixels survive: MedianFilter3d writes the mask from the
    // depths instead of applying the one it is given.
    cv::Mat mask(2, 3, CV_8U, cv::Scalar(0));
    qor::filters::MedianFilter3d(*cloud, {{"KernelSize", "1"}}, mask, {});
    EXPECT_EQ((std::vector<unsigned char>{1, 0, 1, 1, 1, 0}),
              std::vector<unsigned char>(mask.begin<unsigned char>(), mask.end<unsigned char>()));
    EXPECT_EQ((std::vector<float>{10, N, 10, 10, 10, N}), Depths(*cloud));
}

TEST(DepthMapFilters, PostMedianErosionNarrowsTheMeasuredArea)
{
    // A 5 × 5 block of measurements in a 9 × 9 grid; eroding by the 3 × 3 ellipse (a cross) keeps its
    // inner 3 × 3.
    std::vector<float> depths(81, N);
    for (int row = 2; row < 7; ++row)
        for (int col = 2; col < 7; ++col)
            depths[row * 9 + col] = 50.0f;
    CloudPtr cloud = DepthCloud(9, 9, depths);
    cv::Mat mask = FullMask(*cloud);
    DepthFilterOptions options;
    options.postMedianErosion = true;
    // Works as a radius: 1 gives the 3 x 3 element. The median of size 1 below is a plain copy, so
    // the erosion alone changes the result.
    options.postMedianErosionKernelSize = 1;
    qor::filters::MedianFilter3d(*cloud, {{"KernelSize", "1"}}, mask, options);

    const std::vector<float> result = Depths(*cloud);
    for (int row = 0; row < 9; ++row) {
        for (int col = 0; col < 9; ++col) {
            // Pixel (2, 4), for example, is measured but has the unmeasured (1, 4) above it, so
            // the cross removes it.
            const bool inner = row >= 3 && row <= 5 && col >= 3 && col <= 5;
            EXPECT_EQ(inner ? 50.0f : N, result[row * 9 + col]) << row << "," << col;
            EXPECT_EQ(inner ? 1 : 0, mask.at<unsigned char>(row, col)) << row << "," << col;
        }
    }
    EXPECT_EQ(9, cloud->GetNumberOfValidPoints());
}

// Independent k × k median with the window's top-left at (row - k / 2, col - k / 2).
float WindowMedian(const cv::Mat& image, int row, int col, int k)
{
    std::vector<float> window;
    // For k = 6 the window runs from row - 3 to row + 2, for k = 7 to row + 3. Nothing is clipped
    // here, so the caller must pass only pixels whose window lies inside the image.
    for (int y = row - k / 2; y < row - k / 2 + k; ++y)
        for (int x = col - k / 2; x < col - k / 2 + k; ++x)
            window.push_back(image.at<float>(y, x));
    std::sort(window.begin(), window.end());
    // Takes the lower middle value for an even count: index 17 of 36 for k = 6, index 24 of 49 for
    // k = 7.
    return window[(window.size() - 1) / 2];
}

TEST(DepthMapFilters, ThreadedMedianMatchesASortAndKeepsTheBorder)
{
    cv::Mat image(37, 41, CV_32F);
    cv::randu(image, cv::Scalar(0.0), cv::Scalar(1000.0));
    for (int k : {6, 7, 9}) {
        cv::Mat result = image.clone();
        qor::filters::MedianFilter(image.ptr<float>(), result.ptr<float>(), image.rows, image.cols, k);
        const int r = k / 2;
        for (int row = 0; row < image.rows; ++row) {
            for (int col = 0; col < image.cols; ++col) {
                // The border is r wide on all sides, also for even k: with k = 6 the window of row
                // 34 would cover rows 31 to 36 and still fit in 37 rows, yet the row counts as
                // border.
                const bool computed = row >= r && row < image.rows - r && col >= r && col < image.cols - r;
                const float expected = computed ? WindowMedian(image, row, col, k) : image.at<float>(row, col);
                ASSERT_EQ(expected, result.at<float>(row, col)) << "k " << k << " at " << row << "," << col;
            }
        }
    }
}

TEST(DepthMapFilters, ThreadedMedianOnFewerRowsThanWorkers)
{
    // With k = 7 only row 3 has a full window, and in it columns 3 to 5.
    cv::Mat image(7, 9, CV_32F);
    cv::randu(image, cv::Scalar(0.0), cv::Scalar(10.0));
    cv::Mat result = image.clone();
    qor::filters::MedianFilter(image.ptr<float>(), result.ptr<float>(), image.rows, image.cols, 7);
    for (int col = 0; col < image.cols; ++col) {
        const bool computed = col >= 3 && col < 6;
        EXPECT_EQ(computed ? WindowMedian(image, 3, col, 7) : image.at<float>(3, col), result.at<float>(3, col));
    }
    EXPECT_EQ(0, cv::norm(image.row(0), result.row(0), cv::NORM_INF));
}

TEST(DepthMapFilters, LargeKernelMedianKeepsUnmeasuredBorderPixelsUnmeasured)
{
    CloudPtr cloud = RandomDepthCloud(20, 16, 11);
    const std::vector<float> before = Depths(*cloud);
    cv::Mat mask = FullMask(*cloud);
    // Unlike size 3 in the table above, which also changes pixels at the edge, size 7 must leave a
    // border of 3 pixels alone, measured or not.
    qor::filters::MedianFilter3d(*cloud, {{"KernelSize", "7"}}, mask, {});
    const std::vector<float> after = Depths(*cloud);
    for (int row = 0; row < 16; ++row) {
        for (int col = 0; col < 20; ++col) {
            if (row < 3 || row >= 13 || col < 3 || col >= 17) {
                EXPECT_EQ(before[row * 20 + col], after[row * 20 + col]) << row << "," << col;
            }
        }
    }
}

TEST(DepthMapFilters, ResultsDoNotDependOnTheThreadCount)
{
    const FilterParameters pmedian = {{"KernelSize", "5"}};
    const FilterParameters outliers = {{"KernelSize", "3"}, {"Threshold", "4"}, {"Substitute", "1"}};
    std::vector<std::vector<float>> results;
    // Each round rebuilds the cloud from the same seed and runs three filters in a chain, so the
    // second and third work on the depths and mask left by the one before.
    for (int threads : {1, 3, 8}) {
        CloudPtr cloud = RandomDepthCloud(33, 29, 5);
        cv::Mat mask = FullMask(*cloud);
        DepthFilterOptions options;
        options.threads = threads;
        qor::filters::PseudoMedian(*cloud, pmedian, mask, options);
        qor::filters::FOutliers(*cloud, outliers, mask, options);
        qor::filters::MedianFilter3d(*cloud, {{"KernelSize", "7"}}, mask, options);
        results.push_back(Depths(*cloud));
    }
    // Compared exactly: another thread count must not change a single value.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

// A depth surface the way the reconstruction leaves it: a noisy slope with holes, spikes, unmeasured
// edges and corners, points without a measurement of every kind (-1, below -1, NaN), a zero depth
// and two spikes sitting exactly on an outlier threshold of 0.5 inside a flat patch.
CloudPtr RoughSurface(int width, int height, unsigned seed)
{
    // A fixed seed makes the surface repeatable, which lets a test build two equal clouds and
    // treat them differently.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    // Of the 40 kinds, 0 to 3 make a hole, 4 to 8 stand for one special value each, and the other
    // 31 keep the slope.
    std::uniform_int_distribution<int> kind(0, 39);
    std::vector<float> depths(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            float z = 400.0f + 0.05f * col + 0.03f * row + noise(random);
            switch (kind(random)) {
            case 0:
            case 1:
            case 2:
            case 3:
                z = N;
                break;
            case 4:
                z = z + 3.0f;
                break;
            case 5:
                z = z - 0.5f;
                break;
            case 6:
                z = -7.0f;
                break;
            case 7:
                z = std::numeric_limits<float>::quiet_NaN();
                break;
            case 8:
                // Counts as measured for FOutliers, since it is above -1, but not as a positive
                // depth for PMedian.
                z = 0.0f;
                break;
            default:
                break;
            }
            // Overrides what was drawn above. A surface one column wide is therefore unmeasured
            // throughout, and so is one of 3 x 2.
            if ((row < 2 && col < 3) || col == width - 1)
                z = N;
            depths[static_cast<size_t>(row) * width + col] = z;
        }
    }
    // Only surfaces with more than 12 rows and columns get the flat patch. It covers rows and
    // columns 6 to 10, so the 5 x 5 window of its centre lies inside it.
    if (width > 12 && height > 12) {
        for (int row = 6; row < 11; ++row)
            for (int col = 6; col < 11; ++col)
                depths[static_cast<size_t>(row) * width + col] = 1.0f;
        // Both spikes differ from the local median of 1 by exactly 0.5, and 0.5, 1 and 1.5 have
        // exact binary forms, so the outlier test meets its limit without rounding.
        depths[static_cast<size_t>(8) * width + 8] = 1.5f;
        depths[static_cast<size_t>(8) * width + 9] = 0.5f;
    }
    return DepthCloud(width, height, depths);
}

std::vector<unsigned char> MaskBytes(const cv::Mat& mask)
{
    // Reads the bytes in one run, so the mask must be continuous with one byte per pixel.
    return std::vector<unsigned char>(mask.data, mask.data + mask.total());
}

bool SameDepths(const std::vector<float>& a, const std::vector<float>& b)
{
    // Compares bits, so a NaN equals the same NaN and 0 differs from -0. The size test comes first
    // to keep memcmp inside both buffers.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// FOutliers as first written: the 5 x 5 median of OpenCV over the depths with the unmeasured ones as
// +infinity, then the outlier test in double and the write-back through the rewritten mask.
std::vector<float> OutliersByOpenCv(const qor::PointCloudImpl& cloud, double threshold, bool substitute, cv::Mat& mask)
{
    const int rows = int(cloud.GetHeight()), cols = int(cloud.GetWidth());
    const std::vector<float> depths = Depths(cloud);
    cv::Mat values(rows, cols, CV_32F);
    // NaN fails the comparison just as -1 and -7 do, so all three become +infinity; a NaN left in
    // would have no place in the sort order.
    for (int i = 0; i < rows * cols; ++i)
        values.at<float>(i) = depths[i] > -1.0f ? depths[i] : std::numeric_limits<float>::infinity();
    cv::Mat median;
    // OpenCV repeats the edge pixels outside the image. With +infinity sorting last, 13 or more
    // unmeasured values among the 25 make the median infinite, which the loop below turns into -1.
    cv::medianBlur(values, median, 5);
    std::vector<float> expected(depths.size());
    for (int i = 0; i < rows * cols; ++i) {
        const double m = median.at<float>(i) > 1e10f ? -1.0 : double(median.at<float>(i));
        double value = depths[i];
        unsigned char measured = depths[i] > -1.0f ? 1 : 0;
        // Both limits are inclusive. Where the median is -1 and the threshold 0.5, a depth of 400
        // passes the first test as 400 >= -0.5, so a point among mostly unmeasured pixels becomes
        // an outlier.
        if (value > -1.0 && (value >= m + threshold || value <= m - threshold)) {
            value = substitute ? m : -1.0;
            // A substitute of -1 is no measurement, so the pixel leaves the mask in that case too.
            measured = substitute && m > -1.0 ? 1 : 0;
        }
        mask.data[i] = measured;
        expected[i] = measured ? static_cast<float>(value) : -1.0f;
    }
    return expected;
}

// PMedian as first written: a scan of the clipped window of every non-negative depth.
std::vector<float> PseudoMedianByScan(const qor::PointCloudImpl& cloud, int r, const cv::Mat& mask)
{
    const int rows = int(cloud.GetHeight()), cols = int(cloud.GetWidth());
    const std::vector<float> depths = Depths(cloud);
    std::vector<float> expected(depths.size());
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const float own = depths[static_cast<size_t>(y) * cols + x];
            bool any = false;
            float largest = 0.0f, smallest = 0.0f;
            // Clips the window to the image: at y = 0 with r = 2 it starts at row 0 instead of -2.
            for (int wy = std::max(y - r, 0); wy <= std::min(y + r, rows - 1); ++wy) {
                for (int wx = std::max(x - r, 0); wx <= std::min(x + r, cols - 1); ++wx) {
                    const float z = depths[static_cast<size_t>(wy) * cols + wx];
                    // Zero, negative depths and NaN all fail this test, but the mask is not asked:
                    // a masked pixel still counts for its neighbours.
                    if (z > 0.0f) {
                        largest = any ? std::max(largest, z) : z;
                        smallest = any ? std::min(smallest, z) : z;
                        any = true;
                    }
                }
            }
            // A negative depth stays as it is. Zero and NaN are not below 0, so they take the
            // midpoint, or -1 when the window holds no positive depth. The sum is formed in double
            // and rounded to float once.
            const double value = own < 0.0f ? own : any ? (double(largest) + double(smallest)) / 2.0 : -1.0;
            expected[static_cast<size_t>(y) * cols + x] = mask.at<unsigned char>(y, x) ? float(value) : -1.0f;
        }
    }
    return expected;
}

// Width first, then height; the first four are smaller than a 5 x 5 window.
const std::vector<std::pair<int, int>> kRoughSizes = {{1, 1}, {7, 1}, {1, 9}, {3, 2}, {37, 23}, {70, 41}};

TEST(DepthMapFilters, FiveByFiveOutliersEqualOpenCvsMedianWithTheOutlierTest)
{
    for (const auto& [width, height] : kRoughSizes) {
        for (bool substitute : {true, false}) {
            for (int threads : {1, 3, 8}) {
                CloudPtr cloud = RoughSurface(width, height, 3);
                cv::Mat expectedMask = FullMask(*cloud);
                const std::vector<float> expected = OutliersByOpenCv(*cloud, 0.5, substitute, expectedMask);
                // Starts at zero while expectedMask starts full: FOutliers must write each pixel
                // from its depth, whatever the mask held.
                cv::Mat mask = cv::Mat::zeros(height, width, CV_8U);
                DepthFilterOptions options;
                options.threads = threads;
                qor::filters::FOutliers(
                    *cloud, {{"KernelSize", "5"}, {"Threshold", "0.5"}, {"Substitute", substitute ? "1" : "0"}}, mask,
                    options);
                const std::string where = std::to_string(width) + " x " + std::to_string(height) + ", substitute " +
                                          std::to_string(substitute) + ", " + std::to_string(threads) + " threads";
                EXPECT_TRUE(SameDepths(Depths(*cloud), expected)) << where;
                EXPECT_EQ(MaskBytes(mask), MaskBytes(expectedMask)) << where;
                EXPECT_EQ(cloud->GetNumberOfValidPoints(), PositiveDepths(Points(*cloud))) << where;
            }
        }
    }
}

TEST(DepthMapFilters, PseudoMedianEqualsAScanOfTheWindow)
{
    for (const auto& [width, height] : kRoughSizes) {
        // The radius is half the size rounded down: 1 uses the pixel alone, 8 gives radius 4 and
        // so a 9 x 9 window.
        for (int kernelSize : {1, 3, 5, 8}) {
            for (int threads : {1, 3, 8}) {
                CloudPtr cloud = RoughSurface(width, height, 4);
                cv::Mat mask = FullMask(*cloud);
                // One masked pixel checks that the write-back clears it; in the 1 x 1 cloud it is
                // the whole image.
                mask.at<unsigned char>(height / 2, width / 2) = 0;
                const std::vector<float> expected = PseudoMedianByScan(*cloud, kernelSize / 2, mask);
                DepthFilterOptions options;
                options.threads = threads;
                qor::filters::PseudoMedian(*cloud, {{"KernelSize", std::to_string(kernelSize)}}, mask, options);
                const std::string where = std::to_string(width) + " x " + std::to_string(height) + ", k " +
                                          std::to_string(kernelSize) + ", " + std::to_string(threads) + " threads";
                EXPECT_TRUE(SameDepths(Depths(*cloud), expected)) << where;
                EXPECT_EQ(cloud->GetNumberOfValidPoints(), PositiveDepths(Points(*cloud))) << where;
            }
        }
    }
}

// The one-pass pair leaves cloud, mask and count as the two filters one after the other, for every
// size, thread count, kernel (one-pass and not), erosion setting and PMedian parameter.
TEST(DepthMapFilters, FOutliersThenPseudoMedianEqualsTheTwoCallsInTurn)
{
    struct Outliers {
        const char* kernelSize;
        bool erosion;
    };
    const Outliers outlierCases[] = {{"5", false}, {"3", false}, {"5", true}};
    // The empty set is the case where PMedian does nothing because its KernelSize is missing.
    const std::vector<FilterParameters> pmedians = {{{"KernelSize", "5"}}, {{"KernelSize", "9"}}, {}};
    // The thread count changes least often: OpenMP teams of changing size wait long for each other
    // on a busy machine.
    for (int threads : {1, 8}) {
        for (const auto& [width, height] : kRoughSizes) {
            for (const Outliers& outlierCase : outlierCases) {
                for (const FilterParameters& pmedian : pmedians) {
                    const FilterParameters outliers = {
                        {"KernelSize", outlierCase.kernelSize}, {"Threshold", "0.5"}, {"Substitute", "1"}};
                    DepthFilterOptions options;
                    options.threads = threads;
                    options.postMedianErosion = outlierCase.erosion;
                    options.postMedianErosionKernelSize = 1;
                    CloudPtr inTurn = RoughSurface(width, height, 5);
                    cv::Mat inTurnMask = FullMask(*inTurn);
                    qor::filters::FOutliers(*inTurn, outliers, inTurnMask, options);
                    // Takes over the mask that FOutliers has just rewritten; the combined call has
                    // to give the same result.
                    qor::filters::PseudoMedian(*inTurn, pmedian, inTurnMask, options);
                    CloudPtr together = RoughSurface(width, height, 5);
                    cv::Mat mask = FullMask(*together);
                    qor::filters::FOutliersThenPseudoMedian(*together, outliers, pmedian, mask, options);
                    const std::string where =
                        std::to_string(width) + " x " + std::to_string(height) + ", FOutliers " +
                        outlierCase.kernelSize + ", erosion " + std::to_string(outlierCase.erosion) + ", PMedian " +
                        (pmedian.empty() ? "-" : pmedian.begin()->second) + ", " + std::to_string(threads) + " threads";
                    // ASSERT ends the test at the first mismatch instead of repeating it over the
                    // 108 combinations.
                    ASSERT_TRUE(SameDepths(Depths(*together), Depths(*inTurn))) << where;
                    ASSERT_EQ(MaskBytes(mask), MaskBytes(inTurnMask)) << where;
                    ASSERT_EQ(together->GetNumberOfValidPoints(), inTurn->GetNumberOfValidPoints()) << where;
                }
            }
        }
    }
}

TEST(DepthMapFilters, FOutliersThenPseudoMedianRaisesTheErrorsOfTheTwoCallsInTurn)
{
    const FilterParameters outliers = {{"KernelSize", "5"}, {"Threshold", "0.02"}, {"Substitute", "0"}};
    CloudPtr cloud = RoughSurface(20, 10, 6);
    CloudPtr inTurn = RoughSurface(20, 10, 6);
    cv::Mat mask = FullMask(*cloud), inTurnMask = FullMask(*inTurn);
    EXPECT_THROW(qor::filters::FOutliersThenPseudoMedian(*cloud, outliers, {{"KernelSize", "x"}}, mask, {}),
                 qor::ExceptionImpl);
    qor::filters::FOutliers(*inTurn, outliers, inTurnMask, {});
    EXPECT_TRUE(SameDepths(Depths(*cloud), Depths(*inTurn))); // FOutliers ran before PMedian failed

    // Now the outlier kernel is refused for being even, so neither filter runs: the cloud must
    // still equal the one filtered once above.
    EXPECT_THROW(qor::filters::FOutliersThenPseudoMedian(*cloud,
                                                         {{"KernelSize", "4"}, {"Threshold", "1"}, {"Substitute", "1"}},
                                                         {{"KernelSize", "5"}}, mask, {}),
                 qor::ExceptionImpl);
    EXPECT_TRUE(SameDepths(Depths(*cloud), Depths(*inTurn)));
}

TEST(DepthMapFilters, MedianEvenKernelOfFourIsOpenCvsError)
{
    CloudPtr cloud = RandomDepthCloud(6, 5, 3);
    cv::Mat mask = FullMask(*cloud);
    // OpenCV's medianBlur accepts odd sizes only, and its own exception type reaches the caller
    // unchanged.
    EXPECT_THROW(qor::filters::MedianFilter3d(*cloud, {{"KernelSize", "4"}}, mask, {}), cv::Exception);
    EXPECT_EQ(mask.total(), static_cast<size_t>(cv::countNonZero(mask)));
}

TEST(DepthMapFilters, DepthImageHoldsTheDepths)
{
    CloudPtr cloud = DepthCloud(2, 2, {1.5f, N, 3.0f, 4.0f});
    const cv::Mat depth = qor::filters::PCToZMat(*cloud);
    // The at<double> calls below read memory as that type, so another element type must stop the
    // test.
    ASSERT_EQ(CV_64F, depth.type());
    EXPECT_EQ(2, depth.rows);
    EXPECT_EQ(1.5, depth.at<double>(0, 0));
    EXPECT_EQ(-1.0, depth.at<double>(0, 1));
    EXPECT_EQ(4.0, depth.at<double>(1, 1));
}

} // namespace
