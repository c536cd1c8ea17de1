/*
 * Checks how camera frames are prepared and that the later stages give repeatable results.
 * MakeInternalFrame brings frames to 16 bits and a reduced size, sharing the caller's pixels when
 * nothing has to change. Because of that sharing, CompensateFading must put new images into the
 * vector instead of writing into the old ones, and the tests check this through data pointers and
 * saved copies. Fringe frames start at index 12, and frame 12 is the brightness reference for
 * those after it. The last test runs the whole stage pipeline with two thread counts and compares
 * the results bit by bit.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "StagePipeline.h"
#include "reconstruction/FadingCompensation.h"
#include "reconstruction/InternalStack.h"
#include "support/InstructionSets.h"

namespace {

TEST(InternalStack, EightBitFramesAreDoubled)
{
    cv::Mat frame(2, 2, CV_8U, cv::Scalar(255));
    // The arguments after the frame are the step, then the rows and columns of the result.
    // Doubling 255 gives 510, which no longer fits in 8 bits.
    const cv::Mat internal = qor::MakeInternalFrame(frame, 1, 2, 2);
    EXPECT_EQ(internal.type(), CV_16U);
    EXPECT_EQ(internal.at<std::uint16_t>(1, 1), 510);
}

TEST(InternalStack, SixteenBitFramesAreSharedAtFullSize)
{
    cv::Mat frame(2, 2, CV_16U, cv::Scalar(7));
    // Equal data pointers show that no copy was made, so writing to the result would also change
    // the caller's frame.
    EXPECT_EQ(qor::MakeInternalFrame(frame, 1, 2, 2).data, frame.data);
}

TEST(InternalStack, ResizingTakesEveryNthPixel)
{
    cv::Mat frame(5, 7, CV_16U);
    for (int i = 0; i < 35; ++i)
        frame.at<std::uint16_t>(i) = static_cast<std::uint16_t>(i);
    // With step 2, 5 x 7 pixels shrink to 2 x 3, both sizes rounded down. Pixel (1, 2) comes from
    // (2, 4), which holds 2 * 7 + 4 = 18; nothing is averaged.
    const cv::Mat small = qor::MakeInternalFrame(frame, 2, 2, 3);
    ASSERT_EQ(small.size(), cv::Size(3, 2));
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(small.at<std::uint16_t>(r, c), frame.at<std::uint16_t>(2 * r, 2 * c));
}

// A tilted plane under a projector whose light fades by 2 % a frame, 128 rows of `cols`.
sim::RenderedStack FadingStack(int cols)
{
    sim::RenderOptions options;
    options.width = cols;
    options.height = 128;
    options.ambient = 0.0;
    options.fading = 0.02;
    const qor::CalibrationDataImpl calibration = qortest::CalibrationFor(options);
    return sim::StackRenderer(calibration, options).Render(sim::Scene::TiltedPlane(500, 0.1, 0.0));
}

// Fading compensation works on copies and brings faded fringes back to a common brightness.
TEST(FadingCompensation, RestoresThePhaseOfAFadingProjector)
{
    const sim::RenderedStack rendered = FadingStack(256);
    const int rows = rendered.frames[0].rows, cols = rendered.frames[0].cols;
    // Copying the vector copies only the image headers, so both vectors point to the same pixels
    // until CompensateFading replaces an entry. The clone below holds independent pixels to
    // compare with.
    std::vector<cv::Mat> frames = rendered.frames;
    const cv::Mat mask = cv::Mat::ones(rows, cols, CV_8U);
    const cv::Mat last = frames[15].clone();
    qor::CompensateFading(frames, 4, mask);
    EXPECT_EQ(cv::norm(rendered.frames[15], last, cv::NORM_INF), 0.0) << "the caller's frame is untouched";
    EXPECT_GT(cv::norm(frames[15], last, cv::NORM_INF), 0.0) << "the internal frame is scaled";
    EXPECT_EQ(frames[12].data, rendered.frames[12].data) << "the first fringe frame is the reference";

    const qor::Phase phase;
    const cv::Mat faded = phase.AddPhase16(rendered.frames, mask);
    const cv::Mat compensated = phase.AddPhase16(frames, mask);
    auto rms = [&](const cv::Mat& measured) {
        double sum = 0;
        for (int i = 0; i < static_cast<int>(mask.total()); ++i) {
            // Phases repeat every 2 pi, so the difference is folded into -pi to pi. Without this,
            // a tiny error across the wrap would count as nearly a full period.
            const double d = std::remainder(measured.at<float>(i) - rendered.phase.at<float>(i), 2 * M_PI);
            sum += d * d;
        }
        return std::sqrt(sum / mask.total());
    };
    EXPECT_LT(rms(compensated), 0.3 * rms(faded));
}

// The scaled frames against the formula: factor = the first frame's sum over the fading mask
// over the frame's own, each measured pixel floor(value * factor) capped at 65535, the others
// as they were; a width that leaves pixels beyond the last whole vector.
TEST(FadingCompensation, ScalesEachFrameByItsSumOverTheFadingMask)
{
    qortest::ForEachInstructionSet([&](const char*) {
        const sim::RenderedStack rendered = FadingStack(257);
        const int rows = rendered.frames[0].rows, cols = rendered.frames[0].cols;
        std::vector<cv::Mat> frames = rendered.frames;
        // The clone comes before the write, so the bright test pixel does not end up in the
        // rendered stack.
        frames[15] = frames[15].clone();
        frames[15].at<std::uint16_t>(3, 3) = 65535; // scaled up beyond the largest value
        cv::Mat mask(rows, cols, CV_8U), fading;
        cv::RNG(3).fill(mask, cv::RNG::UNIFORM, 0, 5);
        // The random mask could be 0 here, and then the pixel meant to test the cap at 65535 would
        // not be scaled at all.
        mask.at<std::uint8_t>(3, 3) = 1;
        // Computed after the bright pixel is set, so this fading mask comes from the same frames
        // that CompensateFading receives.
        qor::FadingCompensation(frames, fading);
        ASSERT_GT(cv::countNonZero(fading), 0);
        std::vector<double> sums(4, 0.0);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < int(fading.total()); ++i)
                sums[j] += fading.at<std::uint8_t>(i) ? frames[12 + j].at<std::uint16_t>(i) : 0;
        // Header copies are enough to keep the old values, because compensation replaces images
        // and does not write into them.
        const std::vector<cv::Mat> before = frames;
        qor::CompensateFading(frames, 4, mask);
        ASSERT_GT(sums[0], sums[3]) << "the later frames are darker and are scaled up";
        // Starts at 1 because frame 12 is the reference. The fading mask decides which pixels
        // enter the sums, the measurement mask which pixels are scaled.
        for (int j = 1; j < 4; ++j)
            for (int i = 0; i < int(mask.total()); ++i) {
                const std::uint16_t value = before[12 + j].at<std::uint16_t>(i);
                const double expected =
                    mask.at<std::uint8_t>(i) ? std::min(65535.0, std::floor(value * (sums[0] / sums[j]))) : value;
                ASSERT_EQ(frames[12 + j].at<std::uint16_t>(i), expected) << "frame " << j << ", pixel " << i;
            }
    });
}

TEST(FadingCompensation, NoStripesNoScaling)
{
    // Each frame is uniform but darker than the one before: frame 12 is 28800 and frame 15 is
    // 28500, a ratio of about 1.01. Without stripes the frames must keep their data pointers, so
    // not even an unscaled copy is allowed.
    std::vector<cv::Mat> frames;
    for (int f = 0; f < 16; ++f)
        frames.push_back(cv::Mat(64, 64, CV_16U, cv::Scalar(f == 1 ? 0 : 30000 - 100 * f)));
    const std::vector<cv::Mat> before = frames;
    qor::CompensateFading(frames, 4, cv::Mat::ones(64, 64, CV_8U));
    for (int f = 0; f < 16; ++f)
        EXPECT_EQ(frames[f].data, before[f].data);
    cv::Mat mask;
    qor::FadingCompensation(std::vector<cv::Mat>(frames.begin(), frames.begin() + 12), mask);
    EXPECT_TRUE(mask.empty()) << "a stack without frame 12 gets no mask";
}

// Results of the stages do not depend on how many threads run them.
TEST(StageThreads, ResultsDoNotDependOnTheThreadCount)
{
    sim::RenderOptions options;
    // Neither 150 nor 101 is a multiple of 7, so the image cannot be cut into seven equal parts
    // along either side.
    options.width = 150;
    options.height = 101;
    options.noise = 0.01;
    options.fading = 0.01;
    const qor::CalibrationDataImpl calibration = qortest::CalibrationFor(options);
    const sim::RenderedStack rendered =
        sim::StackRenderer(calibration, options).Render(sim::Scene::SphereOnPlane(500, 5, 0, 0));
    qor::StageParameters parameters;
    parameters.fadingCompensation = true;
    qortest::StageRun one, many;
    // The thread count is the only setting that differs between the two runs; frames, calibration
    // and the other parameters are shared.
    parameters.threads = 1;
    qortest::RunStages(rendered.frames, calibration, parameters, one);
    parameters.threads = 7;
    qortest::RunStages(rendered.frames, calibration, parameters, many);
    EXPECT_EQ(one.valid, many.valid);
    EXPECT_EQ(cv::norm(one.stages.mask, many.stages.mask, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(one.stages.gc, many.stages.gc, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(one.stages.phase, many.stages.phase, cv::NORM_INF), 0.0);
    // Compares the raw bytes of the points, which is stricter than comparing floats: 0.0 and -0.0
    // would count as different.
    EXPECT_EQ(std::memcmp(one.points.data(), many.points.data(), one.points.size() * sizeof(qor::Point3d)), 0);
}

} // namespace
