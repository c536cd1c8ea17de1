/*
 * Checks the step from measured pixels to 3D points: pixel and projector coordinates are
 * normalised, each camera ray is intersected with a projector plane, and points the mask leaves
 * out get an invalid value. The early tests use hand-sized inputs whose results can be worked out
 * on paper. The later ones run the same data through every instruction set, several thread counts
 * and a one-pixel-at-a-time loop, and demand matching points. A rendered plane at a known depth
 * closes the chain from images to points.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "StagePipeline.h"
#include "reconstruction/ScopedWorker.h"
#include "reconstruction/Triangulation.h"
#include "support/InstructionSets.h"

namespace {

using qor::Triangulation;

// One focal length serves both axes and one value both centre coordinates, so Block(1, 0) leaves
// coordinates unchanged by scaling and shifting. Lens coefficients are not set here; a test that
// needs them assigns them afterwards.
qor::SCalibrationParameterBlock Block(double fx, double cx)
{
    qor::SCalibrationParameterBlock block;
    block.fx = block.fy = fx;
    block.cx = block.cy = cx;
    return block;
}

TEST(Triangulation, NormalisationWithoutDistortionCoversEveryPixel)
{
    // The mask is all zero, yet the second pixel must still be converted: without a lens to undo,
    // masked-out pixels are normalised too. Expected values are (30 - 20) / 10 = 1 and (40 - 20) /
    // 10 = 2 for the camera, and (50 - 10) / 5 = 8 for the projector.
    cv::Mat xpp(1, 2, CV_64FC3, cv::Scalar(30, 40, 50)), mask = cv::Mat::zeros(1, 2, CV_8U);
    Triangulation::NormalizePixelandPorjectorLines(xpp, mask, Block(10, 20), Block(5, 10), 0);
    EXPECT_DOUBLE_EQ(xpp.at<cv::Vec3d>(1)[0], 1.0);
    EXPECT_DOUBLE_EQ(xpp.at<cv::Vec3d>(1)[1], 2.0);
    EXPECT_DOUBLE_EQ(xpp.at<cv::Vec3d>(1)[2], 8.0);
}

// Camera lenses with a single coefficient other than k1 are undone too, by the full model.
TEST(Triangulation, EveryCameraLensIsUndone)
{
    const double distorted[] = {0.3, -0.2};
    for (int which = 0; which < 5; ++which) {
        // A fresh block for each round keeps exactly one coefficient set. Focal length 1 and
        // centre 0 mean that whatever changes in the coordinates comes from undoing the lens.
        qor::SCalibrationParameterBlock camera = Block(1, 0);
        double* coefficients[] = {&camera.k1, &camera.k2, &camera.p1, &camera.p2, &camera.k3};
        *coefficients[which] = 0.05;
        cv::Mat xpp(1, 1, CV_64FC3, cv::Scalar(distorted[0], distorted[1], 0)), mask = cv::Mat::ones(1, 1, CV_8U);
        Triangulation::NormalizePixelandPorjectorLines(xpp, mask, camera, Block(1, 0), 0);
        cv::Point3_<double> back(xpp.at<cv::Vec3d>(0)[0], xpp.at<cv::Vec3d>(0)[1], 0);
        // With k1 alone a closed formula applies, so the result is compared with it directly, not
        // through ApplyDistortion. Here r2 = 0.13, k1 r2 = 0.0065 and f is about 1.00646, which
        // moves x from 0.3 to about 0.29807.
        if (which == 0) {
            // The one-coefficient model: x_d = x * (1 + k1 r_d^2 / (1 + k1 r_d^2)).
            const double r2 = 0.3 * 0.3 + 0.2 * 0.2, f = 1 + 0.05 * r2 / (1 + 0.05 * r2);
            EXPECT_NEAR(back.x, 0.3 / f, 1e-15);
            continue;
        }
        // For the other coefficients the test goes round trip: distorting the undone point again
        // must give back the starting coordinates, which needs no expected value worked out by
        // hand.
        const double k[5] = {camera.k1, camera.k2, camera.p1, camera.p2, camera.k3};
        Triangulation::ApplyDistortion(back, k);
        EXPECT_NEAR(back.x, distorted[0], 1e-6) << which;
        EXPECT_NEAR(back.y, distorted[1], 1e-6) << which;
    }
}

TEST(Triangulation, IntersectsRayAndProjectorPlane)
{
    // With no rotation and a shift of -100 along x, a point (0, 0, z) lies at (-100, 0, z) for the
    // projector. Its projector coordinate is -100 / z, so -0.1 gives z = 1000.
    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {-100, 0, 0};
    const qor::SCalibrationParameterBlock projector = Block(1, 0);
    const Triangulation::ComputeParams params{R, t, &projector};
    cv::Point3_<double> xpp[2] = {{0, 0, -0.1}, {0, 0, -0.1}};
    const unsigned char mask[2] = {1, 0};
    qor::Point3d points[2] = {{0, 0, -1, 0}, {0, 0, -1, 0}};
    Triangulation::Options options;
    EXPECT_EQ(Triangulation::Compute3d_N_Range(params, xpp, mask, points, 2, options), 1u);
    EXPECT_FLOAT_EQ(points[0].z, 1000.0f);
    EXPECT_FLOAT_EQ(points[0].x, 0.0f);
    EXPECT_FLOAT_EQ(points[1].z, -1.0f) << "outside the mask";

    // Without a shift between camera and projector the planes all pass through the camera centre,
    // so the intersection falls at z = 0. The depth is written over the earlier 1000, but the
    // point does not add to the returned count.
    const double noBaseline[3] = {0, 0, 0};
    cv::Point3_<double> atZero[1] = {{0, 0, -0.1}};
    options.projectorDistortion = false; // the point sits in the projector's centre
    EXPECT_EQ(Triangulation::Compute3d_N_Range({R, noBaseline, &projector}, atZero, mask, points, 1, options), 0u);
    EXPECT_FLOAT_EQ(points[0].z, 0.0f) << "stored, not counted";
    // Zero repetitions means no intersection at all: nothing is counted and the point holds the
    // invalid depth -1, although the first mask entry is set.
    options.repetitions = 0;
    qor::Point3d untouched[1] = {{0, 0, -1, 0}};
    EXPECT_EQ(Triangulation::Compute3d_N_Range(params, xpp, mask, untouched, 1, options), 0u);
    EXPECT_FLOAT_EQ(untouched[0].z, -1.0f);
}

TEST(Triangulation, CorrectionSeesEveryCountedPoint)
{
    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {-100, 0, 0};
    const qor::SCalibrationParameterBlock projector = Block(1, 0);
    const Triangulation::ComputeParams params{R, t, &projector};
    cv::Mat xpp(1, 10, CV_64FC3, cv::Scalar(0, 0, -0.1)), mask = cv::Mat::ones(1, 10, CV_8U);
    std::vector<qor::Point3d> points(10, qor::Point3d{0, 0, -1, 0});
    // The callback gets a run that may begin anywhere in the cloud, so the global index comes from
    // pointer distance to points.data(), not from i. It must lower valid for each point it drops,
    // because that counter feeds the returned total.
    Triangulation::Options options;
    // Drops every point it sees whose index is odd, as the bounding-box test would.
    options.correction = [&](qor::Point3d* run, const unsigned char* runMask, long long count, unsigned int& valid) {
        for (long long i = 0; i < count; ++i)
            if (runMask[i] != 0 && run[i].z > 0.0f && (run + i - points.data()) % 2 == 1) {
                run[i] = qor::Point3d{0, 0, -1, 0};
                --valid;
            }
    };
    // Ten pixels are solved and the five odd ones dropped, leaving 5. If two threads took the same
    // pixel, it would be counted twice and the total would differ.
    EXPECT_EQ(Triangulation::Compute3d_N({params}, xpp, mask, points.data(), 8, options), 5u);
    for (int i = 0; i < 10; ++i)
        EXPECT_FLOAT_EQ(points[i].z, i % 2 ? -1.0f : 1000.0f) << "every pixel once, on 8 threads";
    // With zero threads the call does no counted work and returns 0.
    EXPECT_EQ(Triangulation::Compute3d_N({params}, xpp, mask, points.data(), 0, options), 0u);
}

// Every point is written, whatever the cloud held before: the invalid point outside the mask (in
// vectors of no measured pixel, in mixed ones and in the tail) and, without repetitions, inside it.
TEST(Triangulation, WritesEveryPoint)
{
    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {-100, 0, 0};
    const qor::SCalibrationParameterBlock projector = Block(1, 0);
    // 1003 leaves a remainder of 3 for steps of 4 or 8 pixels, so the tail code runs as well. The
    // first 256 pixels are all outside the mask; after them about two in three are inside, which
    // mixes both kinds within one step.
    const int pixels = 1003;
    cv::Mat mask(1, pixels, CV_8U);
    cv::RNG random(3);
    for (int i = 0; i < pixels; ++i)
        mask.at<std::uint8_t>(i) = i >= 256 && random.uniform(0, 3) != 0;
    // The stale value differs from the invalid one in every field, so a point that was skipped
    // shows up in the comparison.
    const qor::Point3d invalid{0, 0, -1, 0}, stale{7, 8, 9, 10};
    for (const unsigned int repetitions : {2u, 0u}) {
        SCOPED_TRACE(repetitions);
        Triangulation::Options options;
        options.repetitions = repetitions;
        qortest::ForEachInstructionSet([&](const char*) {
            cv::Mat xpp(1, pixels, CV_64FC3, cv::Scalar(0, 0, -0.1));
            std::vector<qor::Point3d> points(pixels, stale);
            const unsigned int valid =
                Triangulation::Compute3d_N({R, t, &projector}, xpp, mask, points.data(), 3, options);
            EXPECT_EQ(valid, repetitions > 0 ? unsigned(cv::countNonZero(mask)) : 0u);
            for (int i = 0; i < pixels; ++i) {
                const qor::Point3d expected =
                    mask.at<std::uint8_t>(i) && repetitions > 0 ? qor::Point3d{0, 0, 1000, 0} : invalid;
                // Comparing bytes is stricter than comparing floats: a negative zero or a depth
                // off by one last digit fails too.
                ASSERT_EQ(std::memcmp(&points[i], &expected, sizeof expected), 0) << i;
            }
        });
    }
}

// Camera k1, k2 and projector k1 of a test lens pair.
struct LensPair {
    double k1, k2, projectorK1;
};

// The vector kernels and the one-by-one loop (which takes the pixels after the kernels' last
// whole step) agree to well within 1e-4 mm, and normalising range by range inside the
// triangulation gives exactly the points of normalising first.
void ExpectKernelsAgreeWithTheScalarLoop(const LensPair& lenses)
{
    qor::SCalibrationParameterBlock camera = Block(3280, 1224), projector = Block(1300, 640);
    camera.cy = 1024;
    camera.k1 = lenses.k1;
    camera.k2 = lenses.k2;
    camera.p1 = 0.0004;
    camera.p2 = -0.0003;
    projector.k1 = lenses.projectorK1;
    projector.k2 = -0.02;
    const double R[9] = {0.998, 0, 0.0628, 0, 1, 0, -0.0628, 0, 0.998}, t[3] = {-150, 2, 5};
    const Triangulation::ComputeParams params{R, t, &projector};
    const int pixels = 40013; // more than two ranges, and a tail
    cv::Mat xpp(1, pixels, CV_64FC3), mask(1, pixels, CV_8U);
    cv::RNG random(7);
    for (int i = 0; i < pixels; ++i) {
        const double column = random.uniform(0.0, 2448.0), row = random.uniform(0.0, 2048.0);
        // The column formula leaves out rotation and lens, so it only yields plausible input; no
        // result is compared with this depth. For the centre column and depth 500 it gives 640 +
        // 1300 * (0 - 0.3) = 250.
        const double depth = random.uniform(450.0, 550.0);
        // The projector column of a point at about that depth.
        xpp.at<cv::Vec3d>(i) = {column, row, 640 + 1300 * ((column - 1224) / 3280 - 150 / depth)};
        mask.at<std::uint8_t>(i) = random.uniform(0, 10) != 0;
    }
    Triangulation::Options options;
    const std::vector<qor::Point3d> invalid(pixels, qor::Point3d{0, 0, -1, 0});

    cv::Mat first = xpp.clone();
    std::vector<qor::Point3d> separate = invalid;
    // Normalises the whole image first, with no camera in the options. The second pass sets
    // options.camera and starts from raw pixels, so Compute3d_N does the normalising itself.
    Triangulation::NormalizePixelandPorjectorLines(first, mask, camera, projector, 0);
    const unsigned int valid = Triangulation::Compute3d_N(params, first, mask, separate.data(), 3, options);
    // About nine pixels in ten are in the mask, so this floor also demands that nearly all of
    // those give a point.
    EXPECT_GT(valid, 0.85 * pixels);

    cv::Mat inside = xpp.clone();
    std::vector<qor::Point3d> fused = invalid;
    options.camera = &camera;
    // The passes use 3 and 5 threads, so the byte comparison also proves that splitting the work
    // differently changes nothing.
    EXPECT_EQ(Triangulation::Compute3d_N(params, inside, mask, fused.data(), 5, options), valid);
    EXPECT_EQ(std::memcmp(fused.data(), separate.data(), pixels * sizeof(qor::Point3d)), 0);

    double largest = 0;
    for (int i = 0; i < pixels; ++i) {
        cv::Mat one = xpp.colRange(i, i + 1).clone();
        qor::Point3d point = invalid[0];
        // A count of one is too short for a vector step, which sends each pixel through the scalar
        // loop. The raw pixel is cloned, and options.camera is still set, so normalisation happens
        // in this call.
        const unsigned int counted = Triangulation::Compute3d_N_Range(params, one.ptr<cv::Point3d>(),
                                                                      mask.ptr<std::uint8_t>() + i, &point, 1, options);
        EXPECT_EQ(counted, point.z > 0 ? 1u : 0u);
        largest = std::max({largest, double(std::abs(point.x - separate[i].x)),
                            double(std::abs(point.y - separate[i].y)), double(std::abs(point.z - separate[i].z))});
        // Both ways must agree on which points are valid; otherwise the distance between a real
        // and an invalid point would say nothing about precision.
        ASSERT_EQ(point.z > 0, separate[i].z > 0) << i;
    }
    EXPECT_LT(largest, 2e-5) << "mm";
}

TEST(Triangulation, KernelsOfEveryInstructionSetAgreeWithTheScalarLoop)
{
    // A real sensor's lenses, and strong ones whose fixed-point iterations converge slowly.
    for (const LensPair& lenses : {LensPair{-0.08, 0.12, 0.04}, LensPair{-0.8, 0.5, 0.5}}) {
        SCOPED_TRACE(lenses.k1);
        qortest::ForEachInstructionSet([&lenses](const char* name) {
            // Confirms that the switch took effect. Otherwise every round could run the same
            // kernel and still pass.
            EXPECT_STREQ(Triangulation::InstructionSet(), name);
            ExpectKernelsAgreeWithTheScalarLoop(lenses);
        });
    }
}

TEST(ScopedWorker, HandsTheTasksErrorToTheJoiningThread)
{
    qor::ScopedWorker worker([] { throw std::out_of_range("planes"); });
    // The task's exception surfaces at the first Join and is handed over once; a second Join finds
    // nothing left to throw.
    EXPECT_THROW(worker.Join(), std::out_of_range);
    EXPECT_NO_THROW(worker.Join());
}

// The projector's lens distortion is refined by repeated intersection.
TEST(Triangulation, ProjectorDistortionIsRefinedAway)
{
    sim::RenderOptions options;
    options.width = 96;
    options.height = 80;
    qor::CalibrationDataImpl calibration = qortest::CalibrationFor(options);
    calibration.projector.k1 = 0.02;
    calibration.projector.p1 = 0.001;
    calibration.camera.k1 = -0.11164;
    const sim::RenderedStack rendered = sim::StackRenderer(calibration, options).Render(sim::Scene::Plane(500));
    qor::StageParameters parameters;
    parameters.repetitions = 4;
    qortest::StageRun run;
    qortest::RunStages(rendered.frames, calibration, parameters, run);
    // The loop below checks only pixels inside the mask, so without this floor an almost empty
    // result would pass.
    ASSERT_GT(run.valid, 0.75 * rendered.lit.total());
    for (std::size_t i = 0; i < run.points.size(); ++i)
        if (run.stages.mask.at<std::uint8_t>(static_cast<int>(i))) {
            ASSERT_NEAR(run.points[i].z, 500.0, 0.05);
        }
}

} // namespace
