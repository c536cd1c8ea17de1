/*
 * Checks the light model of the simulated sensor from both ends: what a given light does to
 * rendered pixels, and which light the sensor's commands and exposure produce. The first two tests
 * have a renderer build a stack's geometry for a plane and compare either rendered grey values or
 * the stored shading with a formula worked out in the test. The last test needs no renderer: it
 * feeds commands to one light object, whose state carries over from step to step, so its lines
 * depend on their order.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "sim/SensorLight.h"
#include "sim/SimulatedCalibration.h"
#include "sim/StackRenderer.h"

namespace {

sim::RenderOptions SmallOptions()
{
    sim::RenderOptions options;
    options.width = 96;
    options.height = 64;
    return options;
}

// The bright frame (index 0) of a plane facing the camera, unshaded: ambient 0.02 and projector
// 0.8 of full scale, times albedo and brightness, clipped.
TEST(FrameLight, BrightFrameFollowsBrightnessProjectorAndAlbedoAndClipsAtFullScale)
{
    // With the LED at double power on a surface of albedo 0.25, the sum is 0.02 + 2 * 0.8 = 1.62,
    // which gives 0.405. The saturated case would reach 2 * 0.82 = 1.64 and is clipped to 1.
    const struct {
        const char* name;
        sim::FrameLight light;
        double albedo;
        double expected; // fraction of full scale
    } cases[] = {
        {"reference", {1.0, 1.0}, 1.0, 0.82},
        {"half the exposure", {0.5, 1.0}, 1.0, 0.41},
        {"saturated", {2.0, 1.0}, 1.0, 1.0},
        {"led off", {1.0, 0.0}, 1.0, 0.02},
        {"double led power, darker surface", {1.0, 2.0}, 0.25, 0.25 * 1.62},
    };
    const sim::RenderOptions options = SmallOptions();
    const sim::StackRenderer renderer(sim::SimulatedCalibration(options.width, options.height), options);
    for (const auto& c : cases) {
        const sim::RenderedStack geometry = renderer.Geometry(sim::Scene::Plane(500.0).SetAlbedo(c.albedo, 1.0));
        sim::NoiseSource noise(1);
        for (const sim::PixelFormat format : {sim::PixelFormat::Mono16, sim::PixelFormat::Mono8}) {
            const cv::Mat frame = renderer.RenderFrame(geometry, 0, c.light, format, noise);
            const double fullScale = format == sim::PixelFormat::Mono8 ? 255.0 : 65535.0;
            cv::Mat values;
            frame.convertTo(values, CV_64F, 1.0 / fullScale);
            // Pixels outside the lit mask are left out, as the expected value holds only where the
            // projector reaches the plane.
            const cv::Mat lit = geometry.lit != 0;
            ASSERT_GT(cv::countNonZero(lit), options.width * options.height / 4) << c.name;
            double low = 0, high = 0;
            cv::minMaxLoc(values, &low, &high, nullptr, nullptr, lit);
            // Half a grey level is the most that rounding to whole pixel values can add. Checking
            // both extremes proves that every lit pixel has the expected value.
            EXPECT_NEAR(low, c.expected, 0.5 / fullScale) << c.name;
            EXPECT_NEAR(high, c.expected, 0.5 / fullScale) << c.name;
        }
    }
}

// Lambertian shading: a lit point sends back the cosine between its surface normal and the
// direction to the projector, whichever way the plane is tilted.
TEST(FrameLight, ShadingIsTheCosineBetweenNormalAndProjector)
{
    sim::RenderOptions options = SmallOptions();
    options.shading = true;
    const qor::CalibrationDataImpl calibration = sim::SimulatedCalibration(options.width, options.height);
    const double* R = calibration.R;
    const double* t = calibration.t;
    // The projector centre in camera coordinates is -R^T t, the point that R x + t maps to zero. R
    // is stored by rows, so R[0], R[3] and R[6] form its first column.
    const cv::Vec3d projector(-(R[0] * t[0] + R[3] * t[1] + R[6] * t[2]), -(R[1] * t[0] + R[4] * t[1] + R[7] * t[2]),
                              -(R[2] * t[0] + R[5] * t[1] + R[8] * t[2]));
    const sim::StackRenderer renderer(calibration, options);
    for (const double slope : {-0.6, 0.0, 0.6}) {
        const sim::RenderedStack geometry = renderer.Geometry(sim::Scene::TiltedPlane(500.0, slope, 0.2));
        const cv::Vec3d normal = cv::normalize(cv::Vec3d(slope, 0.2, -1.0)); // towards the camera
        int checked = 0;
        for (int r = 0; r < options.height; r += 7) {
            for (int c = 0; c < options.width; c += 7) {
                if (geometry.lit.at<std::uint8_t>(r, c) == 0)
                    continue;
                const cv::Vec3d point(geometry.points.at<cv::Vec3f>(r, c));
                EXPECT_NEAR(geometry.shading.at<float>(r, c), normal.dot(cv::normalize(projector - point)), 1e-5)
                    << slope << " at " << r << ", " << c;
                ++checked;
            }
        }
        // Without a minimum number of samples the test would pass even if no pixel were lit.
        EXPECT_GT(checked, 20) << slope;
    }
}

// The board's LED commands and the camera's exposure as they set a frame's light.
TEST(SensorLight, LedCommandsAndExposureSetTheLight)
{
    sim::SensorLight light;
    EXPECT_DOUBLE_EQ(light.For(false, 0.0, 0.0).brightness, 1.0); // no exposure known: the reference
    EXPECT_DOUBLE_EQ(light.For(false, 5000.0, 0.0).brightness, 0.5);
    // The gain is in decibels of amplitude: 20 log10(3) multiplies the brightness by 3, while an
    // exposure of 10000 is the reference and contributes 1.
    EXPECT_NEAR(light.For(false, 10000.0, 20.0 * std::log10(3.0)).brightness, 3.0, 1e-12);
    EXPECT_DOUBLE_EQ(light.For(false, 0.0, 0.0).projector, 1.0);

    light.OnBoardCommand("SetLED", "0");
    EXPECT_DOUBLE_EQ(light.For(false, 0.0, 0.0).projector, 0.0);
    EXPECT_DOUBLE_EQ(light.For(true, 0.0, 0.0).projector, 1.0); // a stack is projected anyway
    // Power is relative to 16, so 32 doubles the projector light.
    light.OnBoardCommand("SetLEDPower", "32");
    light.OnBoardCommand("SetLED", "1");
    EXPECT_DOUBLE_EQ(light.For(false, 0.0, 0.0).projector, 2.0);

    light.OnRegisterCommand({0x10, 0xFF, 0x02});
    EXPECT_DOUBLE_EQ(light.For(false, 0.0, 0.0).projector, 0.0);
    // Register commands change the same state as the text commands: power 8 replaces the earlier
    // 32 and gives 8 / 16 = 0.5 once the LED is on again.
    light.OnRegisterCommand({0xA0, 0x00, 0x08});
    light.OnRegisterCommand({0x10, 0xFF, 0x01});
    EXPECT_DOUBLE_EQ(light.For(false, 0.0, 0.0).projector, 0.5);
    light.OnRegisterCommand({0x10, 0xFF, 0xFE}); // a trigger changes nothing
    EXPECT_DOUBLE_EQ(light.For(false, 0.0, 0.0).projector, 0.5);
}

} // namespace
