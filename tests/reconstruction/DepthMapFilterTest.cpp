#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/DepthMapFilters.h"
#include "reconstruction/FilterTestClouds.h"

using namespace qortest;
using qor::filters::DepthFilterOptions;
using qor::filters::FilterParameters;

namespace {

constexpr float N = kNoDepth;

enum class Filter { Median, PMedian, Mean, FOutliers };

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
    const char* name;
    Filter filter;
    FilterParameters params;
    int width;
    std::vector<float> depths;
    std::vector<float> expected;
};

void PrintTo(const DepthCase& c, std::ostream* os)
{
    *os << c.name;
}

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
    ASSERT_EQ(c.expected.size(), depths.size());
    for (size_t i = 0; i < depths.size(); ++i)
        EXPECT_NEAR(c.expected[i], depths[i], 1e-4) << "pixel " << i;
    for (size_t i = 0; i < depths.size(); ++i) {
        EXPECT_EQ(before[i].x, Points(*cloud)[i].x);
        EXPECT_EQ(before[i].y, Points(*cloud)[i].y);
    }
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

class DepthFilterErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DepthFilterErrors, RaiseTheirTextAndChangeNothing)
{
    const ErrorCase& c = GetParam();
    CloudPtr cloud = RandomDepthCloud(6, 5, 3);
    const std::vector<float> before = Depths(*cloud);
    cv::Mat mask = FullMask(*cloud);
    ExpectError(c.text, [&] { RunFilter(c.filter, *cloud, c.params, mask); });
    EXPECT_EQ(before, Depths(*cloud));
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
    qor::filters::MeanFilter(*cloud, {{"KernelSize", "  3mm"}}, mask, {});
    EXPECT_FLOAT_EQ(101.0f, Depths(*cloud)[4]);
}

TEST(DepthMapFilters, WriteBackClearsPixelsOutsideTheMask)
{
    CloudPtr cloud = DepthCloud(3, 1, {10, 20, 30});
    cv::Mat mask = FullMask(*cloud);
    mask.at<unsigned char>(0, 1) = 0;
    qor::filters::MeanFilter(*cloud, {{"KernelSize", "1"}}, mask, {});
    EXPECT_EQ((std::vector<float>{10, N, 30}), Depths(*cloud));
    EXPECT_EQ(1.0f, Points(*cloud)[1].x) << "x and y stay";
    EXPECT_EQ(2, cloud->GetNumberOfValidPoints());
}

TEST(DepthMapFilters, MaskOfAnotherSizeIsRefused)
{
    CloudPtr cloud = DepthCloud(3, 1, {10, 20, 30});
    cv::Mat mask(2, 3, CV_8U, cv::Scalar(1));
    ExpectError("MeanFilter: Mask does not match the point cloud", [&] {
        qor::filters::MeanFilter(*cloud, {{"KernelSize", "3"}}, mask, {});
    });
}

TEST(DepthMapFilters, MedianRewritesTheMaskToTheMeasuredPixels)
{
    CloudPtr cloud = DepthCloud(3, 2, {10, N, 10, 10, 10, N});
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
    options.postMedianErosionKernelSize = 1;
    qor::filters::MedianFilter3d(*cloud, {{"KernelSize", "1"}}, mask, options);

    const std::vector<float> result = Depths(*cloud);
    for (int row = 0; row < 9; ++row) {
        for (int col = 0; col < 9; ++col) {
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
    for (int y = row - k / 2; y < row - k / 2 + k; ++y)
        for (int x = col - k / 2; x < col - k / 2 + k; ++x)
            window.push_back(image.at<float>(y, x));
    std::sort(window.begin(), window.end());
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
                const bool computed = row >= r && row < image.rows - r && col >= r && col < image.cols - r;
                const float expected = computed ? WindowMedian(image, row, col, k) : image.at<float>(row, col);
                ASSERT_EQ(expected, result.at<float>(row, col)) << "k " << k << " at " << row << "," << col;
            }
        }
    }
}

TEST(DepthMapFilters, ThreadedMedianOnFewerRowsThanWorkers)
{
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
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

TEST(DepthMapFilters, MedianEvenKernelOfFourIsOpenCvsError)
{
    CloudPtr cloud = RandomDepthCloud(6, 5, 3);
    cv::Mat mask = FullMask(*cloud);
    EXPECT_THROW(qor::filters::MedianFilter3d(*cloud, {{"KernelSize", "4"}}, mask, {}), cv::Exception);
    EXPECT_EQ(mask.total(), static_cast<size_t>(cv::countNonZero(mask)));
}

TEST(DepthMapFilters, DepthImageHoldsTheDepths)
{
    CloudPtr cloud = DepthCloud(2, 2, {1.5f, N, 3.0f, 4.0f});
    const cv::Mat depth = qor::filters::PCToZMat(*cloud);
    ASSERT_EQ(CV_64F, depth.type());
    EXPECT_EQ(2, depth.rows);
    EXPECT_EQ(1.5, depth.at<double>(0, 0));
    EXPECT_EQ(-1.0, depth.at<double>(0, 1));
    EXPECT_EQ(4.0, depth.at<double>(1, 1));
}

} // namespace
