/*
 * Renders synthetic scenes with known geometry, runs the reconstruction stages on the frames and
 * compares the result pixel by pixel with what the renderer recorded. Each Case is turned into two
 * settings, one for the renderer and one for the stages, and both sides share one calibration. The
 * mask left by the stages decides which pixels are compared, so a separate count check makes sure
 * enough of them survive. Noise-free cases are held to tight limits per pixel, noisy ones to an
 * RMS depth error.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "StagePipeline.h"
#include "sim/SimulatedCalibration.h"

namespace {

constexpr double PI = 3.14159265358979323846;
// Both sizes divide evenly by the resize factors in the table, 1 and 2, so a factor of 2 gives a
// full 80 x 64 grid.
constexpr int WIDTH = 160, HEIGHT = 128;

struct Case {
    std::string name;
    sim::Scene scene;
    int frames;
    sim::PixelFormat format;
    int variant;
    int mode;
    int offset;
    unsigned int factor;
    // Share of full scale: 0.005 is 0.5 %. Exactly 0 switches on the strict checks per pixel.
    double noise;
};

// GoogleTest appends the returned text to the test name, so names in the table must be unique and
// use letters, digits or underscores.
std::string PrintCase(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

sim::RenderOptions OptionsOf(const Case& c)
{
    sim::RenderOptions options;
    options.width = WIDTH;
    options.height = HEIGHT;
    options.frameCount = c.frames;
    options.format = c.format;
    options.codeVariant = c.variant;
    options.patternMode = c.mode;
    options.gcOffset = c.offset;
    options.noise = c.noise;
    return options;
}

// Mode, variant and offset must equal those in OptionsOf, or the stages would decode a different
// pattern from the one rendered. The resize factor goes to the stages alone; the renderer stays at
// full resolution.
qor::StageParameters ParametersOf(const Case& c)
{
    qor::StageParameters parameters;
    parameters.resizeFactor = c.factor;
    parameters.patternMode = c.mode;
    parameters.codeVariant = c.variant;
    parameters.gcOffset = c.offset;
    parameters.threads = 4;
    return parameters;
}

class StageGroundTruth : public testing::TestWithParam<Case> {};

// Every pixel the stages keep lies where the renderer put the surface; noise-free the codes
// and phases match the renderer's too.
TEST_P(StageGroundTruth, PointsMatchTheTruthOverEveryKeptPixel)
{
    const Case& c = GetParam();
    const sim::RenderOptions options = OptionsOf(c);
    // Derived from the same options as the rendering, because the projector centre depends on the
    // coded column range those options produce.
    const qor::CalibrationDataImpl calibration = qortest::CalibrationFor(options);
    const sim::RenderedStack rendered = sim::StackRenderer(calibration, options).Render(c.scene);
    qortest::StageRun run;
    RunStages(qortest::ReadyMats(rendered, options), calibration, ParametersOf(c), run);

    const cv::Mat& mask = run.stages.mask;
    int kept = 0;
    double sumSquares = 0, largest = 0;
    for (int r = 0; r < mask.rows; ++r) {
        for (int col = 0; col < mask.cols; ++col) {
            if (mask.at<std::uint8_t>(r, col) == 0)
                continue;
            ++kept;
            // The truth is stored at full resolution: with factor 2, row 10 of the mask is
            // compared with rendered row 20.
            const int sr = r * c.factor, sc = col * c.factor;
            ASSERT_TRUE(rendered.lit.at<std::uint8_t>(sr, sc)) << "kept a pixel the projector does not light";
            const cv::Vec3f truth = rendered.points.at<cv::Vec3f>(sr, sc);
            const qor::Point3d& p = run.points[r * mask.cols + col];
            const double error = std::abs(p.z - truth[2]);
            sumSquares += error * error;
            largest = std::max(largest, error);
            if (c.noise == 0) {
                ASSERT_LT(error, 0.05) << "at row " << r << " column " << col;
                ASSERT_LT(std::abs(p.x - truth[0]), 0.01);
                ASSERT_LT(std::abs(p.y - truth[1]), 0.01);
                ASSERT_EQ(run.stages.gc.at<std::uint16_t>(r, col), rendered.codes.at<std::uint16_t>(sr, sc));
                // The stages' phase runs opposite to the renderer's and is shifted by pi. Taking
                // the remainder compares angles modulo a full turn, so a difference of 6.28 counts
                // as about -0.003 and passes.
                const double psi = PI - rendered.phase.at<float>(sr, sc);
                ASSERT_NEAR(std::remainder(run.stages.phase.at<float>(r, col) - psi, 2 * PI), 0.0, 0.02);
            }
        }
    }
    // Scales the full-resolution count to the stage grid: with factor 2, four rendered pixels
    // stand for one kept pixel.
    const int lit = cv::countNonZero(rendered.lit) / int(c.factor * c.factor);
    // The loop above checks kept pixels only, so without this bound an empty mask would pass it.
    EXPECT_GT(kept, 0.75 * lit) << "the stages dropped too many lit pixels";
    // The count returned by Triangulate must agree with the mask it leaves behind.
    EXPECT_EQ(run.valid, static_cast<unsigned int>(kept));
    const double rms = std::sqrt(sumSquares / kept);
    // With noise of 0.5 % of full scale the depth scatters by a few hundredths of a millimetre.
    if (c.noise > 0) {
        EXPECT_LT(rms, 0.06) << "largest " << largest;
    }
}

const sim::Scene PLANE = sim::Scene::Plane(500.0);
const sim::Scene TILTED = sim::Scene::TiltedPlane(480.0, 0.25, -0.15);
const sim::Scene SPHERE = sim::Scene::SphereOnPlane(520.0, 6.0, 1.0, -0.5);
constexpr auto M8 = sim::PixelFormat::Mono8;
constexpr auto M12 = sim::PixelFormat::Mono12Packed;
constexpr auto M16 = sim::PixelFormat::Mono16;

// The values after the format are variant, mode, offset, resize factor and noise, in the field
// order of Case; they are positional, so swapping two integers still compiles.
INSTANTIATE_TEST_SUITE_P(Scenes, StageGroundTruth,
                         testing::Values(Case{"Plane16Frames16BitVariant1", PLANE, 16, M16, 1, 2, 52, 1, 0.0},
                                         Case{"Plane28Frames8BitVariant0", PLANE, 28, M8, 0, 2, 0, 1, 0.0},
                                         Case{"Tilted16Frames12BitVariant0", TILTED, 16, M12, 0, 2, 4, 1, 0.0},
                                         Case{"Tilted28Frames16BitVariant2Mode3", TILTED, 28, M16, 2, 3, 0, 1, 0.0},
                                         Case{"Sphere28Frames12BitVariant1", SPHERE, 28, M12, 1, 2, 52, 1, 0.0},
                                         Case{"Sphere16Frames8BitVariant2Mode2", SPHERE, 16, M8, 2, 2, 10, 1, 0.0},
                                         Case{"SphereResize2", SPHERE, 28, M16, 1, 2, 52, 2, 0.0},
                                         Case{"TiltedResize2Variant0Mode3", TILTED, 16, M8, 0, 3, 0, 2, 0.0},
                                         Case{"PlaneNoise16Frames", PLANE, 16, M16, 1, 2, 52, 1, 0.005},
                                         Case{"SphereNoise28Frames12Bit", SPHERE, 28, M12, 0, 2, 0, 1, 0.005},
                                         Case{"TiltedNoise8BitResize2", TILTED, 28, M8, 1, 2, 52, 2, 0.005}),
                         PrintCase);

} // namespace
