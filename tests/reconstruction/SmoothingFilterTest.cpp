/*
 * Checks the two smoothing filters, MSAL and MSALSquaredShape, and the point conversion and normal
 * estimation they build on. The parameterised tests run both filters over the same generated
 * clouds, each filter changing the cloud in place, so the expected state is copied or measured
 * before the call. Synthetic planes give exact expectations, while one test sends a rendered stack
 * through the reconstruction stages to get realistic noise. Separate cases pin down error texts,
 * progress output, quiet returns on small clouds and the reduction of the resolution. The filters
 * write to standard output, so the tests that run them capture it around the call.
 */
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StagePipeline.h"
#include "reconstruction/FilterTestClouds.h"
#include "reconstruction/PointCloudConverter.h"
#include "reconstruction/SmoothingFilters.h"
#include "sim/Scene.h"

using namespace qortest;
using qor::Point3d;
using qor::filters::FilterParameters;

namespace {

using Smoother = void (*)(qor::PointCloudImpl&, const FilterParameters&);

// One filter with the parameters to run it with. The parameters stay strings, as the filters parse
// them themselves, and name becomes the suffix of the generated test name, so it has to be unique
// and alphanumeric.
struct SmootherCase {
    const char* name;
    Smoother filter;
    FilterParameters params;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const SmootherCase& c, std::ostream* os)
{
    *os << c.name;
}

// The two neighbourhoods are comparable in size: a 5 x 5 mask holds 24 points besides its centre,
// the same number as nb, so one noise limit suits both filters.
const SmootherCase kSmoothers[] = {
    {"MSAL", qor::filters::MSAL, {{"it", "3"}, {"rf", "1"}, {"nb", "24"}}},
    {"MSAL2", qor::filters::MSALSquaredShape, {{"it", "3"}, {"rf", "1"}, {"masksize", "5"}}},
};

class Smoothing : public testing::TestWithParam<SmootherCase> {};

TEST_P(Smoothing, LowersTheNoiseOfANoisyPlane)
{
    // 0.5 mm grid, depth noise with a standard deviation of 0.1 mm (seeded).
    CloudPtr cloud = NoisyPlane(48, 40, 0.1, 21);
    const double before = RmsFromPlane(*cloud);
    // Taken now because the filter works on this very cloud and may rewrite its count.
    const long long count = cloud->GetNumberOfValidPoints();
    // GoogleTest allows one capture of standard output at a time, so each CaptureStdout needs its
    // GetCapturedStdout before the next one starts, even where the text is thrown away.
    testing::internal::CaptureStdout();
    GetParam().filter(*cloud, GetParam().params);
    testing::internal::GetCapturedStdout();
    const double after = RmsFromPlane(*cloud);
    // Measured: RMS 0.099 mm before; 0.048 mm after MSAL, 0.051 mm after MSAL2.
    EXPECT_NEAR(0.1, before, 0.005);
    // With 0.099 mm before, the limit is about 0.059 mm, which leaves some room above the measured
    // 0.048 and 0.051 mm.
    EXPECT_LT(after, 0.6 * before) << "RMS before " << before << ", after " << after;
    EXPECT_EQ(count, cloud->GetNumberOfValidPoints());
}

// The plane Z = 500 mm as the sensor measures it: a rendered stack with noise of 1 % of full scale,
// decoded and triangulated by the reconstruction stages.
CloudPtr RenderedNoisyPlane(double& planeDistance)
{
    // Handed back so that the caller measures the error against the same depth the scene was
    // rendered at.
    planeDistance = 500.0;
    sim::RenderOptions options;
    options.width = 160;
    options.height = 128;
    options.noise = 0.01;
    // A fixed seed keeps the noise, and with it the measured RMS values, the same from run to run.
    options.seed = 7;
    const qor::CalibrationDataImpl calibration = CalibrationFor(options);
    const sim::RenderedStack rendered =
        sim::StackRenderer(calibration, options).Render(sim::Scene::Plane(planeDistance));
    qor::StageParameters parameters;
    parameters.threads = 4;
    StageRun run;
    RunStages(ReadyMats(rendered, options), calibration, parameters, run);
    // The stages deliver the points row by row, so row 2, column 5 is found at 2 * 160 + 5 = 325.
    CloudPtr cloud = MakeCloud(options.width, options.height,
                               [&](int row, int col) { return run.points[row * options.width + col]; });
    // The count comes from the stages' own result and has to belong to the same run as the points
    // copied above.
    cloud->SetNumberOfValidPoints(run.valid);
    return cloud;
}

// Root mean square distance from a plane of constant Z, measured along Z only, so it suits a plane
// square to the optical axis and not a tilted one. A cloud without a positive depth gives 0 / 0,
// which is NaN; callers make sure there are points first.
double RmsFromDepth(const qor::PointCloudImpl& cloud, double depth)
{
    double sum = 0.0;
    long long count = 0;
    for (const Point3d& p : Points(cloud)) {
        // Unmeasured points carry z = -1 and would add an error of some 500 mm each if they were
        // included.
        if (p.z > 0.0f) {
            sum += (p.z - depth) * (p.z - depth);
            ++count;
        }
    }
    return std::sqrt(sum / count);
}

TEST_P(Smoothing, LowersTheNoiseOfARenderedPlane)
{
    double distance = 0.0;
    CloudPtr cloud = RenderedNoisyPlane(distance);
    // The image has 160 * 128 = 20480 pixels, so about half of them must be measured. This also
    // keeps the RMS from resting on a handful of points, or on none.
    ASSERT_GT(cloud->GetNumberOfValidPoints(), 10000);
    const double before = RmsFromDepth(*cloud, distance);
    testing::internal::CaptureStdout();
    GetParam().filter(*cloud, GetParam().params);
    testing::internal::GetCapturedStdout();
    const double after = RmsFromDepth(*cloud, distance);
    // Measured: RMS 0.033 mm before; 0.013 mm after MSAL, 0.014 mm after MSAL2.
    EXPECT_LT(after, 0.6 * before) << "RMS before " << before << ", after " << after;
}

TEST_P(Smoothing, LeavesANoiseFreePlaneWhereItIs)
{
    CloudPtr cloud = NoisyPlane(30, 26, 0.0, 1);
    // A copy, not a reference: the filter overwrites the cloud, and the comparison would otherwise
    // be of the result with itself.
    const std::vector<Point3d> before = Points(*cloud);
    testing::internal::CaptureStdout();
    GetParam().filter(*cloud, GetParam().params);
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_NEAR(before[i].x, Points(*cloud)[i].x, 1e-4) << i;
        EXPECT_NEAR(before[i].y, Points(*cloud)[i].y, 1e-4) << i;
        EXPECT_NEAR(before[i].z, Points(*cloud)[i].z, 1e-4) << i;
    }
    // Without holes all 30 * 26 = 780 points are valid, so the size of the copy is also the
    // expected count.
    EXPECT_EQ(static_cast<long long>(before.size()), cloud->GetNumberOfValidPoints());
}

TEST_P(Smoothing, LeavesANoiseFreePlaneWithHolesWhereItIs)
{
    // Normals next to a hole must not be taken from the invalid point (0, 0, -1), which would tilt
    // them into the surface and shift the rim of every hole.
    CloudPtr cloud = NoisyPlane(30, 26, 0.0, 1);
    // Refers to the cloud's own storage, so the assignments below change the cloud itself.
    std::vector<Point3d>& points = *cloud;
    // A hole of 4 rows by 5 columns inside the plane, 20 points in all, starting at index 10 * 30
    // + 12 = 312. It stays clear of the image border, so its rim has measured points on all sides.
    for (int row = 10; row < 14; ++row)
        for (int col = 12; col < 17; ++col)
            points[row * 30 + col] = Point3d{0.0f, 0.0f, -1.0f, 0.0f};
    // Writing through the vector does not touch the stored count, so it is set again, here to 780
    // - 20 = 760.
    cloud->SetNumberOfValidPoints(PositiveDepths(points));
    const std::vector<Point3d> before = points;
    testing::internal::CaptureStdout();
    GetParam().filter(*cloud, GetParam().params);
    testing::internal::GetCapturedStdout();
    // The loop runs over the hole too, so its points must still be (0, 0, -1) and must not be
    // filled in from their neighbours.
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_NEAR(before[i].x, Points(*cloud)[i].x, 1e-4) << i;
        EXPECT_NEAR(before[i].y, Points(*cloud)[i].y, 1e-4) << i;
        EXPECT_NEAR(before[i].z, Points(*cloud)[i].z, 1e-4) << i;
    }
}

TEST_P(Smoothing, RepeatedRunsGiveTheSameCloud)
{
    std::vector<std::vector<float>> results;
    for (int run = 0; run < 3; ++run) {
        // A new cloud from the same seed each time, since the previous one has already been
        // smoothed.
        CloudPtr cloud = NoisyPlane(40, 33, 0.2, 5);
        testing::internal::CaptureStdout();
        GetParam().filter(*cloud, GetParam().params);
        testing::internal::GetCapturedStdout();
        results.push_back(Depths(*cloud));
    }
    // Compared without a tolerance: a sum whose order varied between runs could change the last
    // bits and would fail here.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

TEST_P(Smoothing, LeavesUnmeasuredPointsAlone)
{
    CloudPtr cloud = NoisyPlane(24, 20, 0.1, 9);
    std::vector<Point3d>& points = *cloud;
    // Ten neighbouring points of row 10 are removed, indices 245 to 254, this time from a noisy
    // plane where the filter does move the points around them.
    for (int col = 5; col < 15; ++col)
        points[10 * 24 + col] = Point3d{0.0f, 0.0f, -1.0f, 0.0f};
    cloud->SetNumberOfValidPoints(PositiveDepths(points));
    testing::internal::CaptureStdout();
    GetParam().filter(*cloud, GetParam().params);
    testing::internal::GetCapturedStdout();
    for (int col = 5; col < 15; ++col) {
        const Point3d& p = Points(*cloud)[10 * 24 + col];
        // Exact comparison, as these points should be skipped and not merely moved by a negligible
        // amount.
        EXPECT_EQ(0.0f, p.x);
        EXPECT_EQ(-1.0f, p.z);
    }
    EXPECT_EQ(24 * 20 - 10, cloud->GetNumberOfValidPoints());
}

INSTANTIATE_TEST_SUITE_P(Filters, Smoothing, testing::ValuesIn(kSmoothers),
                         [](const testing::TestParamInfo<SmootherCase>& info) { return info.param.name; });

// A filter call that must fail, with the error text expected from it. The out-of-range entries use
// numbers that no 32-bit int can hold, such as -3000000000, whereas "x" and "one" are not numbers
// at all.
struct SmoothingError {
    const char* name;
    Smoother filter;
    FilterParameters params;
    const char* text;
};

void PrintTo(const SmoothingError& c, std::ostream* os)
{
    *os << c.name;
}

class SmoothingErrors : public testing::TestWithParam<SmoothingError> {};

TEST_P(SmoothingErrors, RaiseTheirTextAndChangeNothing)
{
    // 120 points are far more than the table's nb of 5 or its 3 x 3 mask need, so the quiet return
    // for small clouds cannot hide an expected error.
    CloudPtr cloud = NoisyPlane(12, 10, 0.1, 4);
    const std::vector<float> before = Depths(*cloud);
    testing::internal::CaptureStdout();
    ExpectError(GetParam().text, [&] { GetParam().filter(*cloud, GetParam().params); });
    // Empty output means that the parameters are rejected before the first progress line is
    // printed.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(12u, cloud->GetWidth());
    EXPECT_EQ(before, Depths(*cloud));
}

// clang-format off
const SmoothingError kErrors[] = {
    {"MsalNoIt", qor::filters::MSAL, {{"rf", "1"}, {"nb", "5"}}, "MSAL: Filter params not found"},
    {"MsalNoRf", qor::filters::MSAL, {{"it", "1"}, {"nb", "5"}}, "MSAL: Filter params not found"},
    {"MsalNoNb", qor::filters::MSAL, {{"it", "1"}, {"rf", "1"}}, "MSAL: Filter params not found"},
    {"MsalNotANumber", qor::filters::MSAL, {{"it", "x"}, {"rf", "1"}, {"nb", "5"}}, "MSAL: Invalid parameter!"},
    {"MsalOutOfRange", qor::filters::MSAL, {{"it", "1"}, {"rf", "1"}, {"nb", "-3000000000"}},
     "MSAL: Parameter out of range!"},
    {"MsalRfBelowOne", qor::filters::MSAL, {{"it", "1"}, {"rf", "0"}, {"nb", "5"}},
     "MSAL: Invalid parameter: rf should be >= 1"},
    {"MsalItBelowOne", qor::filters::MSAL, {{"it", "0"}, {"rf", "1"}, {"nb", "5"}},
     "MSAL: Invalid parameter: it should be > 0"},
    {"MsalNbBelowOne", qor::filters::MSAL, {{"it", "1"}, {"rf", "1"}, {"nb", "0"}},
     "MSAL: Invalid parameter: nb should be > 0"},
    {"Msal2NoIt", qor::filters::MSALSquaredShape, {{"rf", "1"}, {"masksize", "3"}},
     "MSALSquaredShape: Filter params not found"},
    {"Msal2NoRf", qor::filters::MSALSquaredShape, {{"it", "1"}, {"masksize", "3"}},
     "MSALSquaredShape: Filter params not found"},
    {"Msal2NoMasksize", qor::filters::MSALSquaredShape, {{"it", "1"}, {"rf", "1"}},
     "MSALSquaredShape: Filter params not found"},
    {"Msal2NotANumber", qor::filters::MSALSquaredShape, {{"it", "1"}, {"rf", "one"}, {"masksize", "3"}},
     "MSALSquareShape: Invalid parameter!"},
    {"Msal2OutOfRange", qor::filters::MSALSquaredShape, {{"it", "99999999999"}, {"rf", "1"}, {"masksize", "3"}},
     "MSALSquareShape: Parameter out of range!"},
    {"Msal2RfBelowOne", qor::filters::MSALSquaredShape, {{"it", "1"}, {"rf", "-1"}, {"masksize", "3"}},
     "MSALSquaredShape: Invalid parameter: rf should be >= 1"},
    {"Msal2ItBelowOne", qor::filters::MSALSquaredShape, {{"it", "0"}, {"rf", "1"}, {"masksize", "3"}},
     "MSALSquaredShape: Invalid parameter: it should be > 0"},
    {"Msal2EvenMasksize", qor::filters::MSALSquaredShape, {{"it", "1"}, {"rf", "1"}, {"masksize", "4"}},
     "MSALSquaredShape: Invalid parameter: masksize should be odd and > 0"},
    {"Msal2NegativeMasksize", qor::filters::MSALSquaredShape, {{"it", "1"}, {"rf", "1"}, {"masksize", "-3"}},
     "MSALSquaredShape: Invalid parameter: masksize should be odd and > 0"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, SmoothingErrors, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<SmoothingError>& info) { return info.param.name; });

TEST(MSAL, MoreNeighboursThanValidPointsDoesNothingAndPrintsNothing)
{
    CloudPtr cloud = NoisyPlane(5, 4, 0.1, 2);
    const std::vector<float> before = Depths(*cloud);
    testing::internal::CaptureStdout();
    // The cloud has 5 * 4 = 20 points, one fewer than nb. An it or rf of 0 would raise an error on
    // a larger cloud, so the quiet return shows that the neighbour count is checked before those
    // two.
    qor::filters::MSAL(*cloud, {{"it", "0"}, {"rf", "0"}, {"nb", "21"}});
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(before, Depths(*cloud));
}

TEST(MSAL, PrintsItsProgress)
{
    CloudPtr cloud = NoisyPlane(8, 8, 0.1, 2);
    testing::internal::CaptureStdout();
    qor::filters::MSAL(*cloud, {{"it", "1"}, {"rf", "1"}, {"nb", "8"}});
    // The whole text is compared, so renaming, adding or reordering a progress line breaks this
    // test.
    EXPECT_EQ("Calc normals...\nBuilding tree...\nRun core algorithm...\nToNative...\n",
              testing::internal::GetCapturedStdout());
}

TEST(MSAL, ReductionHalvesTheCloudAndRecountsIt)
{
    CloudPtr cloud = NoisyPlane(64, 48, 0.1, 3);
    // The stored count is deliberately not corrected after the write below; the filter has to
    // count the points itself.
    std::vector<Point3d>& points = *cloud;
    points[2 * 64 + 4] = Point3d{0.0f, 0.0f, -1.0f, 0.0f}; // kept by the decimation as point (1, 2)
    testing::internal::CaptureStdout();
    qor::filters::MSAL(*cloud, {{"it", "1"}, {"rf", "2"}, {"nb", "10"}});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(32u, cloud->GetWidth());
    EXPECT_EQ(24u, cloud->GetHeight());
    // Counts with the limit z > -1 rather than z > 0, the same limit by which
    // PointCloudConverter::ToNative counts the points it writes back.
    long long aboveMinusOne = 0;
    for (const Point3d& p : Points(*cloud))
        aboveMinusOne += p.z > -1.0f ? 1 : 0;
    // Of the 32 * 24 = 768 points that remain, only the one invalidated above is missing, which
    // leaves 767.
    EXPECT_EQ(32 * 24 - 1, aboveMinusOne);
    EXPECT_EQ(aboveMinusOne, cloud->GetNumberOfValidPoints());
    // Full-size point (2, 4) lands at (1, 2) because both indices are halved, so its index goes
    // from 132 to 34.
    EXPECT_EQ(-1.0f, Points(*cloud)[1 * 32 + 2].z);
}

TEST(MSAL2, ReductionHalvesTheCloudAndKeepsItsCount)
{
    CloudPtr cloud = NoisyPlane(20, 12, 0.1, 3);
    testing::internal::CaptureStdout();
    qor::filters::MSALSquaredShape(*cloud, {{"it", "1"}, {"rf", "2"}, {"masksize", "3"}});
    // Unlike MSAL, this filter announces neither a tree nor a conversion back.
    EXPECT_EQ("Calc normals...\nRun core algorithm...\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(10u, cloud->GetWidth());
    EXPECT_EQ(6u, cloud->GetHeight());
    // Halving both sides turns 20 x 12 = 240 points into 10 x 6 = 60, and as the plane has no
    // holes they are all valid.
    EXPECT_EQ(60, cloud->GetNumberOfValidPoints());
}

TEST(MSAL2, MaskLargerThanTheValidPointsDoesNothing)
{
    CloudPtr cloud = NoisyPlane(6, 4, 0.1, 2);
    const std::vector<float> before = Depths(*cloud);
    testing::internal::CaptureStdout();
    // A 5 x 5 mask covers 25 points and the cloud has 24. The it of 0 raises no error here, so the
    // size is checked before it.
    qor::filters::MSALSquaredShape(*cloud, {{"it", "0"}, {"rf", "1"}, {"masksize", "5"}});
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(before, Depths(*cloud));
}

TEST(PointCloudConverter, ListsAndWritesBackTheMeasuredPoints)
{
    CloudPtr cloud = DepthCloud(3, 2, {5, kNoDepth, 0, -0.5f, 7, 8});
    std::vector<cv::Point3_<double>> points;
    std::vector<unsigned long> indices;
    qor::PointCloudConverter::ToVec(*cloud, points, indices);
    // A depth of exactly 0 is listed, while -0.5 and the missing depth are left out. The indices
    // remember where each listed point came from.
    EXPECT_EQ((std::vector<unsigned long>{0, 2, 4, 5}), indices);
    ASSERT_EQ(4u, points.size());
    EXPECT_EQ(7.0, points[2].z);

    points[0].z = -1.0;  // moved to -1: comes back invalid
    points[1].z = -0.25; // above -1: counted
    qor::PointCloudConverter::ToNative(*cloud, points, indices);
    // Only listed points are written: -0.5 at index 3 was not listed and keeps its value. The
    // changed points[1] belongs to index 2.
    EXPECT_EQ((std::vector<float>{-1, -1, -0.25f, -0.5f, 7, 8}), Depths(*cloud));
    EXPECT_EQ(0.0f, Points(*cloud)[0].x);
    // Counts -0.25, 7 and 8. The -0.5 lies above -1 too but is not counted, as it is not among the
    // listed points.
    EXPECT_EQ(3, cloud->GetNumberOfValidPoints());

    // Leaves three indices for four points, a pairing that can no longer be resolved and must be
    // refused.
    indices.pop_back();
    ExpectError("Failed to convert from PCL format: indexes and cloud sizes are not equal",
                [&] { qor::PointCloudConverter::ToNative(*cloud, points, indices); });
}

TEST(Normals, PointAlongTheSurfaceNormalAndVanishAtTheBorder)
{
    CloudPtr cloud = NoisyPlane(5, 4, 0.0, 1);
    std::vector<cv::Point3_<double>> grid;
    qor::filters::CalcNormalsSquaredShape(*cloud, grid);
    ASSERT_EQ(20u, grid.size());
    // The expected normal of a plane rising by 0.1 in Z per unit of X is (-0.1, 0, 1) divided by
    // its length, about (-0.0995, 0, 0.9950).
    const double length = std::sqrt(1.0 + 0.01);
    EXPECT_NEAR(-0.1 / length, grid[1 * 5 + 2].x, 1e-4);
    EXPECT_NEAR(0.0, grid[1 * 5 + 2].y, 1e-6);
    EXPECT_NEAR(1.0 / length, grid[1 * 5 + 2].z, 1e-4);
    // Index 0 is a corner and index 9 the end of row 1; such border points get a zero vector in
    // place of a normal.
    EXPECT_EQ(0.0, grid[0].z);
    EXPECT_EQ(0.0, grid[1 * 5 + 4].z);

    std::vector<Point3d>& points = *cloud;
    points[0] = Point3d{0.0f, 0.0f, -1.0f, 0.0f};
    std::vector<cv::Point3_<double>> listed;
    qor::filters::CalcNormals(*cloud, listed);
    ASSERT_EQ(19u, listed.size());
    // CalcNormals returns one entry per valid point, not per pixel. With point 0 gone the later
    // entries move down by one, so grid index 7 is compared with list index 6.
    EXPECT_NEAR(grid[1 * 5 + 2].z, listed[1 * 5 + 2 - 1].z, 1e-12);
}

} // namespace
