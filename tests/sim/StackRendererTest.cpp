/*
 * Checks rendered image stacks against geometry and pattern arithmetic worked out here. Tests
 * start from SmallOptions, change what they need and mostly go through Render, then read the
 * stack's points, lit mask, codes, phase and frames. The frame order is built into many checks:
 * frame 0 is bright, frame 1 dark, frames 2 to 9 carry the gray code, and the shifted fringes
 * start at frame 12. The last test passes the frames on to an image stack and compares what that
 * hands out.
 */
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/Raw12BitConverter.h"
#include "sim/RenderedImageStack.h"
#include "sim/SimulatedCalibration.h"
#include "sim/StackRenderer.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Tests that change nothing else also rely on the defaults of 16 frames and 16-bit pixels.
sim::RenderOptions SmallOptions()
{
    sim::RenderOptions options;
    options.width = 96;
    options.height = 64;
    return options;
}

// Gives the calibration the same size as the images. Each call builds a new renderer, so no state
// passes from one rendering to the next, which the noise test depends on.
sim::RenderedStack Render(const sim::Scene& scene, const sim::RenderOptions& options)
{
    return sim::StackRenderer(sim::SimulatedCalibration(options.width, options.height), options).Render(scene);
}

// Two pixels share three bytes, so a packed row of 96 pixels has 144 columns; packed.cols is
// therefore a byte count, and the pixel width has to be passed separately.
cv::Mat Unpack12(const cv::Mat& packed, int width)
{
    cv::Mat values(packed.rows, width, CV_16U);
    for (int r = 0; r < packed.rows; ++r)
        qor::Raw12BitConverter::Convert12Bit16Bit(packed.ptr<unsigned char>(r), packed.cols,
                                                  values.ptr<std::uint16_t>(r), 1);
    return values;
}

TEST(StackRenderer, PlanePointsLieOnThePlaneAlongTheirViewingRays)
{
    const sim::RenderOptions options = SmallOptions();
    const sim::StackRenderer renderer(sim::SimulatedCalibration(options.width, options.height), options);
    const sim::RenderedStack stack = renderer.Render(sim::Scene::Plane(480.0));
    for (int r = 0; r < options.height; ++r) {
        for (int c = 0; c < options.width; ++c) {
            const cv::Vec3f p = stack.points.at<cv::Vec3f>(r, c);
            // ViewingRay takes the column first, while the matrices are indexed by row first. The
            // ray's depth component is 1, so multiplying by the plane's depth gives the point.
            const cv::Vec3d ray = renderer.ViewingRay(c, r);
            EXPECT_FLOAT_EQ(p[2], 480.0f);
            EXPECT_NEAR(p[0], ray[0] * 480.0, 1e-4);
            EXPECT_NEAR(p[1], ray[1] * 480.0, 1e-4);
        }
    }
    // The whole plane is lit, and the projector coordinate grows along every row.
    EXPECT_EQ(cv::countNonZero(stack.lit), options.width * options.height);
    // Starts at column 1 because each pixel is compared with its left neighbour; the growth must
    // be strict.
    for (int r = 0; r < options.height; ++r)
        for (int c = 1; c < options.width; ++c)
            EXPECT_GT(stack.projectorColumn.at<double>(r, c), stack.projectorColumn.at<double>(r, c - 1));
}

TEST(StackRenderer, TiltedPlaneFollowsItsSlope)
{
    const sim::RenderOptions options = SmallOptions();
    const sim::RenderedStack stack = Render(sim::Scene::TiltedPlane(500.0, 0.3, -0.2), options);
    for (int r = 0; r < options.height; r += 7)
        for (int c = 0; c < options.width; c += 5) {
            // The plane is z = 500 + 0.3x - 0.2y, so a point at x = 10, y = 5 would lie at 500 + 3
            // - 1 = 502.
            const cv::Vec3f p = stack.points.at<cv::Vec3f>(r, c);
            EXPECT_NEAR(p[2], 500.0 + 0.3 * p[0] - 0.2 * p[1], 1e-3);
        }
}

TEST(StackRenderer, SphereRisesFromThePlane)
{
    const sim::RenderOptions options = SmallOptions();
    const sim::RenderedStack stack = Render(sim::Scene::SphereOnPlane(500.0, 4.0, 0.0, 0.0), options);
    const cv::Vec3f top = stack.points.at<cv::Vec3f>(options.height / 2, options.width / 2);
    // The sphere of radius 4 rests on the plane, and depth shrinks towards the camera: 500 - 2 * 4
    // = 492. The tolerance allows for the pixel's ray missing the very top. The corner pixel lies
    // beside the sphere and must still show the plane.
    EXPECT_NEAR(top[2], 492.0, 0.05);
    EXPECT_FLOAT_EQ(stack.points.at<cv::Vec3f>(0, 0)[2], 500.0f);
}

TEST(StackRenderer, StepCastsAProjectorShadowBesideItsWall)
{
    sim::RenderOptions options = SmallOptions();
    const sim::RenderedStack stack = Render(sim::Scene::Step(500.0, 0.0, 10.0), options);
    const int row = options.height / 2;
    int shadowed = 0;
    for (int c = 0; c < options.width; ++c) {
        const cv::Vec3f p = stack.points.at<cv::Vec3f>(row, c);
        // Shadow means that the projector's light is blocked, not the camera's view, so even a
        // shadowed pixel must have a surface point.
        ASSERT_FALSE(std::isnan(p[2]));
        if (stack.lit.at<std::uint8_t>(row, c) == 0) {
            ++shadowed;
            EXPECT_FLOAT_EQ(p[2], 500.0f) << "only the low side lies in the shadow";
            // A shadowed pixel sees ambient light alone in every frame.
            EXPECT_EQ(stack.frames[0].at<std::uint16_t>(row, c), stack.frames[1].at<std::uint16_t>(row, c));
        }
    }
    // Without this the test would pass when no pixel is shadowed, as the checks inside the loop
    // would never run.
    EXPECT_GT(shadowed, 0);
}

// The last field is counted in matrix columns for two pixels. At width 96 the packed format gives
// 96 / 2 * 3 = 144 byte columns, while Mono16 gives 96 / 2 * 2 = 96 columns of 16-bit values.
struct FormatCase {
    sim::PixelFormat format;
    int type;
    int columnsPerPixel2; // bytes per two pixels in a row
};

TEST(StackRenderer, FramesComeInTheCamerasPixelFormats)
{
    const FormatCase cases[] = {{sim::PixelFormat::Mono8, CV_8U, 2},
                                {sim::PixelFormat::Mono12Packed, CV_8U, 3},
                                {sim::PixelFormat::Mono16, CV_16U, 2}};
    for (const FormatCase& test : cases) {
        for (int frames : {16, 28}) {
            sim::RenderOptions options = SmallOptions();
            options.format = test.format;
            options.frameCount = frames;
            const sim::RenderedStack stack = Render(sim::Scene::Plane(500.0), options);
            ASSERT_EQ(stack.frames.size(), static_cast<std::size_t>(frames));
            for (const cv::Mat& frame : stack.frames) {
                EXPECT_EQ(frame.type(), test.type);
                EXPECT_EQ(frame.rows, options.height);
                EXPECT_EQ(frame.cols, options.width / 2 * test.columnsPerPixel2);
            }
        }
    }
}

TEST(StackRenderer, PackedFramesHoldThe12BitValues)
{
    sim::RenderOptions options = SmallOptions();
    options.format = sim::PixelFormat::Mono12Packed;
    const sim::RenderedStack packed = Render(sim::Scene::Plane(500.0), options);
    options.format = sim::PixelFormat::Mono16;
    const sim::RenderedStack wide = Render(sim::Scene::Plane(500.0), options);
    for (std::size_t f = 0; f < packed.frames.size(); ++f) {
        // One 12-bit step equals 65535 / 4095, about 16.004 steps of the 16-bit range. The
        // tolerance of 16.1 thus lets the two formats differ by a single 12-bit step through
        // rounding.
        const cv::Mat values = Unpack12(packed.frames[f], options.width);
        for (int i = 0; i < static_cast<int>(values.total()); ++i)
            ASSERT_NEAR(values.at<std::uint16_t>(i) * 65535.0 / 4095.0, wide.frames[f].at<std::uint16_t>(i), 16.1);
    }
}

// Independent reading of the recorded patterns: every gray-code frame is lit or dark against
// the mean of bright and dark, and the fringes' phase comes out of the shifted frames.
TEST(StackRenderer, PatternsCarryTheStripesAndThePhase)
{
    for (int frames : {16, 28}) {
        sim::RenderOptions options = SmallOptions();
        options.frameCount = frames;
        options.codeVariant = 0;
        const sim::RenderedStack stack = Render(sim::Scene::TiltedPlane(500.0, 0.2, 0.1), options);
        // Twelve frames come before the fringes, which leaves 4 shifts in a stack of 16 and 16
        // shifts in a stack of 28.
        const int n = frames - 12;
        for (int i = 0; i < static_cast<int>(stack.lit.total()); ++i) {
            // An unlit pixel would carry no pattern to decode, so the test stops at the first one.
            ASSERT_TRUE(stack.lit.at<std::uint8_t>(i));
            const double bright = stack.frames[0].at<std::uint16_t>(i), dark = stack.frames[1].at<std::uint16_t>(i);
            std::uint32_t gray = 0;
            // The first gray-code frame supplies the highest of the eight bits, so the loop shifts
            // left before adding each new one.
            for (int p = 2; p < 10; ++p)
                gray = gray << 1 | (stack.frames[p].at<std::uint16_t>(i) >= (bright + dark) / 2 ? 1 : 0);
            // Turns gray code into a plain number by combining all its right shifts with XOR. For
            // gray 110 this is 110 ^ 011 ^ 001 = 100, so the stripe is 4 and its expected code 16;
            // stripe 5 would give 23.
            std::uint32_t stripe = 0;
            for (std::uint32_t g = gray; g != 0; g >>= 1)
                stripe ^= g;
            // Variant 0 without offset: stripe b decodes as 4b, or 4b + 3 for an odd b.
            EXPECT_EQ(stack.codes.at<std::uint16_t>(i), 4 * stripe + (stripe & 1 ? 3 : 0));
            // Projects the samples onto one sine and one cosine period. Constant light cancels
            // because both sum to zero over the full period, and brightness scales y and x alike,
            // so neither changes the angle. With n = 4 this comes down to y = v1 - v3 and x = v0 -
            // v2.
            double y = 0, x = 0;
            for (int k = 0; k < n; ++k) {
                const double v = stack.frames[12 + k].at<std::uint16_t>(i);
                y += v * std::sin(2 * PI * k / n);
                x += v * std::cos(2 * PI * k / n);
            }
            // Angles that differ by a full turn are equal. For 3.1415 and -3.1415 the plain
            // difference is 6.283, but the remainder is about -0.0002.
            EXPECT_NEAR(std::remainder(std::atan2(y, x) - stack.phase.at<float>(i), 2 * PI), 0.0, 1e-3);
        }
    }
}

TEST(StackRenderer, NoiseIsSeeded)
{
    sim::RenderOptions options = SmallOptions();
    const cv::Mat clean = Render(sim::Scene::Plane(500.0), options).frames[12];
    options.noise = 0.01;
    const cv::Mat first = Render(sim::Scene::Plane(500.0), options).frames[12];
    // Same options and same seed as the rendering before, so every pixel must match; a different
    // seed has to change at least one.
    const cv::Mat again = Render(sim::Scene::Plane(500.0), options).frames[12];
    options.seed = 2;
    const cv::Mat other = Render(sim::Scene::Plane(500.0), options).frames[12];
    EXPECT_EQ(cv::norm(first, again, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(first, other, cv::NORM_INF), 0.0);
    cv::Mat difference;
    // The difference is computed in floating point because unsigned 16-bit subtraction would clip
    // negative noise to zero and distort the deviation.
    cv::subtract(first, clean, difference, cv::noArray(), CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(difference, mean, deviation);
    // The noise option is a fraction of the full range: 0.01 * 65535 is about 655 gray levels, and
    // the measured deviation may be off by a tenth of that.
    EXPECT_NEAR(deviation[0], 0.01 * 65535, 0.1 * 0.01 * 65535);
}

TEST(StackRenderer, LedFadingDimsLaterFrames)
{
    sim::RenderOptions options = SmallOptions();
    // Without ambient light a frame's sum holds projector light alone, so dividing by the fading
    // factor restores it.
    options.ambient = 0.0;
    options.fading = 0.01;
    options.frameCount = 28;
    const sim::RenderedStack stack = Render(sim::Scene::Plane(500.0), options);
    // Over 16 shifts every pixel sees the whole fringe once: undoing each frame's loss of light
    // gives half the bright frame's light on average.
    const double bright = cv::sum(stack.frames[0])[0];
    // Each frame keeps 0.99 of the light of the one before, counted from frame 0. Frame 12 is
    // therefore down to about 0.886 and frame 27 to about 0.762, and the division undoes this
    // before averaging.
    double sum = 0;
    for (int k = 0; k < 16; ++k)
        sum += cv::sum(stack.frames[12 + k])[0] / std::pow(0.99, 12 + k);
    EXPECT_NEAR(sum / 16, bright / 2, 1e-3 * bright);
    EXPECT_LT(cv::sum(stack.frames[27])[0], cv::sum(stack.frames[12])[0]);
}

TEST(StackRenderer, RefusesWhatNoSensorRecords)
{
    const qor::CalibrationDataImpl calibration = sim::SimulatedCalibration(96, 64);
    // Applies one change to options that are otherwise valid, so that a refusal can be traced to
    // that change.
    auto with = [](auto change) {
        sim::RenderOptions options = SmallOptions();
        change(options);
        return options;
    };
    // The frame counts rendered elsewhere in these tests are 16 and 28.
    EXPECT_THROW(sim::StackRenderer(calibration, with([](auto& o) { o.frameCount = 20; })), std::invalid_argument);
    EXPECT_THROW(sim::StackRenderer(calibration, with([](auto& o) { o.patternMode = 4; })), std::invalid_argument);
    EXPECT_THROW(sim::StackRenderer(calibration, with([](auto& o) { o.codeVariant = 3; })), std::invalid_argument);
    EXPECT_THROW(sim::StackRenderer(calibration, with([](auto& o) { o.gcOffset = 3; })), std::invalid_argument);
    EXPECT_THROW(sim::StackRenderer(calibration, with([](auto& o) {
                                        o.format = sim::PixelFormat::Mono12Packed;
                                        // Packed pixels come in pairs, and 95 would leave one
                                        // without a partner.
                                        o.width = 95;
                                    })),
                 std::invalid_argument);
}

} // namespace

namespace {

// A stack filled with the rendered frames hands out the camera's values (12-bit data times 16).
TEST(RenderedImageStack, HoldsTheRenderedFrames)
{
    for (sim::PixelFormat format :
         {sim::PixelFormat::Mono8, sim::PixelFormat::Mono12Packed, sim::PixelFormat::Mono16}) {
        sim::RenderOptions options = SmallOptions();
        options.format = format;
        const sim::RenderedStack rendered = Render(sim::Scene::Plane(500.0), options);
        const auto stack = sim::MakeImageStack(rendered, options, 42);
        ASSERT_EQ(stack->Size(), 16u);
        EXPECT_EQ(stack->Width(), 96u);
        for (std::uint32_t f = 0; f < 16; ++f) {
            const cv::Mat ready = stack->GetReadyMat(f);
            cv::Mat expected = rendered.frames[f];
            // The stack hands out unpacked values, so the expected image is unpacked too. Times 16
            // moves the 12 bits to the top of the 16: 4095 becomes 65520, which still fits and is
            // not stretched to 65535 as in the renderer's own 16-bit frames.
            if (format == sim::PixelFormat::Mono12Packed)
                expected = Unpack12(expected, options.width) * 16;
            ASSERT_EQ(cv::norm(ready, expected, cv::NORM_INF), 0.0);
        }
    }
}

} // namespace
