#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "PeripheryFixture.h"
#include "sim/Scene.h"
#include "sim/SimulatedCalibration.h"
#include "sim/StackRenderer.h"

namespace qortest::periphery {
namespace {

constexpr double kMinExposure = 1000, kMaxExposure = 20000, kMaxGain = 18; // the default limits
constexpr double kBrightValue = 3277 * 16;                                 // first value of the bright bins
constexpr double kSaturatedValue = 4091 * 16;                              // first value of the saturated bins

// The share of the pixels (of those where mask is set, when given) at or above value.
double FractionAtLeast(const cv::Mat& image, double value, const cv::Mat& mask = cv::Mat())
{
    const cv::Mat counted = mask.empty() ? cv::Mat(image.size(), CV_8U, cv::Scalar(1)) : mask;
    const cv::Mat atLeast = (image >= value) & (counted != 0);
    return double(cv::countNonZero(atLeast)) / cv::countNonZero(counted);
}

using BoardCommands = std::vector<std::pair<qor::SerialPort::Command, std::string>>;

int Count(const BoardCommands& commands, qor::SerialPort::Command command)
{
    int count = 0;
    for (const auto& each : commands)
        count += each.first == command ? 1 : 0;
    return count;
}

bool SentLed(const BoardCommands& commands)
{
    return Count(commands, qor::SerialPort::Command::SetLEDOff) + Count(commands, qor::SerialPort::Command::SetLEDOn) >
           0;
}

class AutoExposureTest : public LiveScannerTest {
protected:
    void SetHardware(const std::string& version)
    {
        settings->SetUserSetting("general:hardwareversion", "general", version, true);
    }
    // Runs the automatic exposure from this exposure and gain.
    int Run(const std::string& exposure, const std::string& gain = "6")
    {
        EXPECT_EQ(Write(handle, "SetExposureTime=" + exposure), 0);
        EXPECT_EQ(Write(handle, "SetGain=" + gain), 0);
        device->networkCommands.clear();
        return Write(handle, "SetAutoExposure");
    }
    // What the camera delivers with the exposure and gain the run left.
    cv::Mat Delivered() { return camera->Image(Current("settings:exposuretime"), Current("settings:gain"), true); }

    // Converged: the brightest percent reaches full scale (a little more may clip, as sparse bins
    // of the histogram's tail are left out up to hardware 3.5.2) and at least a tenth of the
    // pixels are bright.
    void ExpectConverged(const cv::Mat& mask, const std::string& label)
    {
        const cv::Mat image = Delivered();
        EXPECT_LE(FractionAtLeast(image, 65535, mask), 0.03) << label << " saturated";
        EXPECT_GE(FractionAtLeast(image, kSaturatedValue, mask), 0.005) << label << " short of full scale";
        EXPECT_GE(FractionAtLeast(image, kBrightValue, mask), 0.1) << label << " too dark";
    }
};

TEST_F(AutoExposureTest, ConvergesOnARampFromTooDarkAndTooBright)
{
    for (const std::string start : {"1000", "20000", "5000"}) {
        ASSERT_EQ(Run(start), 0) << start;
        const double exposure = Current("settings:exposuretime");
        EXPECT_GE(exposure, kMinExposure) << start;
        EXPECT_LE(exposure, kMaxExposure) << start;
        EXPECT_EQ(Current("settings:gain"), 0) << start; // no gain needed within the exposure range
        ExpectConverged(cv::Mat(), start);
        EXPECT_FALSE(SentLed(device->networkCommands)) << start; // hardware 1.0.1: whole image
        // Started for the run only: stopped again afterwards.
        EXPECT_FALSE(camera->Grabbing()) << start;
        EXPECT_EQ(scanner->Status() & DeviceInterface::StatusAcquiring, 0u) << start;
    }
}

// A sphere on a plane as the simulator renders it, lit by the projector: with the LED on the
// bright frame of the stack, with the LED off its dark frame; noise spreads the histogram.
TEST_F(AutoExposureTest, ConvergesOnARenderedSceneFromTooDarkAndTooBright)
{
    sim::RenderOptions options;
    options.width = 160;
    options.height = 128;
    options.noise = 0.03;
    const sim::RenderedStack rendered =
        sim::StackRenderer(sim::SimulatedCalibration(options.width, options.height), options)
            .Render(sim::Scene::SphereOnPlane(500, 40, 0, 0));
    ASSERT_GT(cv::countNonZero(rendered.lit), int(rendered.lit.total() / 4));
    SceneCamera::Scene scene;
    // Counts per microsecond: full scale near 6 ms of exposure.
    rendered.frames[0].convertTo(scene.ledOn, CV_32F, 12.3 / 65535);
    rendered.frames[1].convertTo(scene.ledOff, CV_32F, 12.3 / 65535);
    camera->SetScene(scene);
    for (const std::string hardware : {"3.5.3", "3.5.2"}) {
        SetHardware(hardware);
        for (const std::string start : {"1000", "20000"}) {
            const std::string label = hardware + " from " + start;
            ASSERT_EQ(Run(start), 0) << label;
            EXPECT_EQ(Current("settings:gain"), 0) << label;
            ExpectConverged(hardware == "3.5.3" ? rendered.lit : cv::Mat(), label);
            EXPECT_EQ(SentLed(device->networkCommands), hardware == "3.5.3") << label;
            EXPECT_TRUE(device->ledOn) << label;
        }
    }
}

// Above hardware 3.5.2 only the pixels the LED lights count: a dim object lit by the LED before a
// background that is bright without it. Measured alone the object asks for more exposure; the
// whole image, whose background saturates, for less.
TEST_F(AutoExposureTest, TheLedDifferenceMaskSelectsTheLitPixels)
{
    const struct {
        const char* hardware;
        int litRows; // of 128
        bool masked;
        int ledOffs; // one per mask made: a mask is kept from step to step, a discarded one made again
    } cases[] = {
        {"3.5.3", 32, true, 1},
        {"3.5.2", 32, false, 0},
        {"3.5.3", 6, false, 2}, // a mask under 5 % of the pixels is discarded
    };
    for (const auto& each : cases) {
        const std::string label = std::string(each.hardware) + " with " + std::to_string(each.litRows) + " lit rows";
        SceneCamera::Scene scene{cv::Mat(128, 128, CV_32F, cv::Scalar(20.0)),
                                 cv::Mat(128, 128, CV_32F, cv::Scalar(20.0))};
        for (int row = 0; row < each.litRows; ++row) {
            scene.ledOn.row(row).setTo(cv::Scalar(2.0 * SceneCamera::Reflectance(row * 127 / each.litRows)));
            scene.ledOff.row(row).setTo(cv::Scalar(0.0));
        }
        camera->SetScene(scene);
        SetHardware(each.hardware);
        ASSERT_EQ(Run("5000", "0"), 0) << label;
        EXPECT_EQ(Count(device->networkCommands, qor::SerialPort::Command::SetLEDOff), each.ledOffs) << label;
        const double exposure = Current("settings:exposuretime");
        if (each.masked) {
            // The object's brightest percent, at a tenth of full scale, is lifted to full scale.
            EXPECT_EQ(exposure, kMaxExposure) << label;
            EXPECT_GT(Current("settings:gain"), 0) << label;
            const cv::Mat lit = scene.ledOff == 0;
            EXPECT_GE(FractionAtLeast(Delivered(), kBrightValue, lit), 0.1) << label;
        } else {
            EXPECT_LT(exposure, 5000) << label;
            EXPECT_LE(FractionAtLeast(Delivered(), 65535), 0.02) << label;
        }
        EXPECT_TRUE(device->ledOn) << label;
    }
}

// The mask is kept from one correction step to the next: an object first overexposed is measured
// twice with one mask.
TEST_F(AutoExposureTest, OneMaskServesEveryStepOfARun)
{
    SceneCamera::Scene scene{cv::Mat(128, 128, CV_32F, cv::Scalar(0.0)), cv::Mat(128, 128, CV_32F, cv::Scalar(0.0))};
    SceneCamera::Scene object = SceneCamera::Ramp(4.0);
    object.ledOn.rowRange(0, 64).copyTo(scene.ledOn.rowRange(0, 64));
    camera->SetScene(scene);
    SetHardware("3.5.3");
    ASSERT_EQ(Run("20000", "0"), 0);
    // Measured at two steps (a frame of the final correction may follow before the camera stops).
    const std::vector<double> exposures = camera->Exposures();
    ASSERT_GE(exposures.size(), 2u);
    EXPECT_EQ(std::vector<double>(exposures.begin(), exposures.begin() + 2),
              (std::vector<double>{20000, kMinExposure}));
    EXPECT_EQ(Count(device->networkCommands, qor::SerialPort::Command::SetLEDOff), 1);
    ExpectConverged(scene.ledOn > 0, "object");
}

// Up to hardware 3.5.2 bins of 25 counts or fewer are left out: a sparse tail of hot pixels, one
// per bin, does not hold the exposure of the rest down. Above 3.5.2 (no LED difference here, so the
// mask is discarded) every bin counts.
TEST_F(AutoExposureTest, SparseBinsAreLeftOutUpToHardware352)
{
    SceneCamera::Scene scene = SceneCamera::Ramp(0.4446); // the ramp's top at a quarter of full scale
    for (int pixel = 0; pixel < 256; ++pixel)
        scene.ledOn.at<float>(pixel / 128, pixel % 128) = float((20000 + 176 * pixel) / 5000.0);
    scene.ledOff = scene.ledOn;
    camera->SetScene(scene);
    cv::Mat ramp(128, 128, CV_8U, cv::Scalar(1));
    ramp.rowRange(0, 2).setTo(cv::Scalar(0));
    for (const std::string hardware : {"3.5.2", "3.5.3"}) {
        SetHardware(hardware);
        ASSERT_EQ(Run("5000", "0"), 0) << hardware;
        const double topOfRamp = FractionAtLeast(Delivered(), kSaturatedValue, ramp);
        if (hardware == "3.5.2")
            EXPECT_GT(topOfRamp, 0) << hardware;
        else
            EXPECT_EQ(topOfRamp, 0) << hardware;
    }
}

// A scene too dark for the longest exposure: the remaining factor goes into the gain, up to its
// maximum.
TEST_F(AutoExposureTest, TheGainMakesUpWhatTheLongestExposureCannot)
{
    for (const double scale : {0.1, 0.01}) {
        camera->SetScene(SceneCamera::Ramp(scale));
        ASSERT_EQ(Run("5000"), 0) << scale;
        EXPECT_EQ(Current("settings:exposuretime"), kMaxExposure) << scale;
        const double gain = Current("settings:gain");
        if (scale == 0.1) {
            EXPECT_GT(gain, 0) << scale;
            EXPECT_LT(gain, kMaxGain) << scale;
            ExpectConverged(cv::Mat(), "scale 0.1");
        } else {
            EXPECT_EQ(gain, kMaxGain) << scale;
        }
    }
}

// A lamp that stays saturated at any exposure before a dark scene: the share of bright pixels
// decides the step (0.9, 0.3 or straight to the least exposure). Overexposure is corrected by at
// most twelve steps: with 0.9 each time the thirteenth measurement gives up.
TEST_F(AutoExposureTest, OverexposureIsCorrectedStepByStepAtMostTwelveTimes)
{
    const struct {
        int lampRows; // of 128
        std::vector<double> exposures;
        int result;
    } cases[] = {
        {32, {20000, 1000}, 0},             // a quarter bright: factor 0
        {20, {20000, 6000, 1800, 1000}, 0}, // 16 %: factor 0.3, down to the least exposure
        {15, {}, -1000},                    // 12 %: factor 0.9
    };
    for (const auto& each : cases) {
        SceneCamera::Scene scene = SceneCamera::Ramp(0.01);
        scene.ledOn.rowRange(0, each.lampRows).setTo(cv::Scalar(1e4));
        scene.ledOff = scene.ledOn;
        camera->SetScene(scene);
        EXPECT_EQ(Run("20000"), each.result) << each.lampRows;
        const std::vector<double> exposures = camera->Exposures();
        if (!each.exposures.empty()) {
            EXPECT_EQ(exposures, each.exposures) << each.lampRows;
        } else {
            EXPECT_EQ(exposures.size(), 13u) << each.lampRows;
            EXPECT_NEAR(Current("settings:exposuretime"), 20000 * std::pow(0.9, 12), 20);
        }
    }
}

TEST_F(AutoExposureTest, TimesOutWithoutFramesAndSwitchesTheLedBackOn)
{
    FramesWithin(kNoFrames);
    camera->delivers = false;
    EXPECT_EQ(Run("5000"), -6);
    camera->delivers = true;
    camera->deliversWithLedOff = false;
    SetHardware("3.5.3");
    EXPECT_EQ(Run("5000"), -6);
    EXPECT_TRUE(SentLed(device->networkCommands));
    EXPECT_TRUE(device->ledOn);
    EXPECT_FALSE(camera->Grabbing());
}

// Started in stack mode, the run measures in camera-image mode and returns to stack mode with
// acquisition as it was, also after a time-out or an exception.
TEST_F(AutoExposureTest, StackModeAndAcquisitionAreRestored)
{
    const struct {
        const char* label;
        bool running;
        bool delivers;
        const char* hardware; // a version that is no number raises an exception
        bool startFails;
        int result;
    } cases[] = {
        {"running", true, true, "1.0.1", false, 0},
        {"stopped", false, true, "1.0.1", false, 0},
        {"time-out", true, false, "1.0.1", false, -6},
        {"exception", true, true, "x", false, -1000},
        {"stopped time-out", false, false, "1.0.1", false, -6},
        {"camera start fails", true, true, "1.0.1", true, -1000},
    };
    ASSERT_EQ(Write(handle, "SetCameraMode=1"), 0);
    for (const auto& each : cases) {
        if (each.running) {
            ASSERT_EQ(Write(handle, "SetAcquisitionStart=1"), 0) << each.label;
        }
        camera->delivers = each.delivers;
        FramesWithin(each.delivers ? kFramesArrive : kNoFrames);
        camera->startFails = each.startFails;
        SetHardware(each.hardware);
        const int starts = live->stackGrabber->starts;
        EXPECT_EQ(Run("5000"), each.result) << each.label;
        EXPECT_TRUE(Access::StackMode(*scanner)) << each.label;
        EXPECT_EQ(Access::AcquisitionRunning(*scanner), each.running) << each.label;
        EXPECT_EQ(live->stackGrabber->running, each.running) << each.label;
        EXPECT_EQ(live->stackGrabber->starts, starts + (each.running ? 1 : 0)) << each.label;
        EXPECT_EQ((scanner->Status() & DeviceInterface::StatusAcquiring) != 0, each.running) << each.label;
        EXPECT_FALSE(camera->Grabbing()) << each.label;
        EXPECT_GE(camera->starts, 1) << each.label; // measured on the live camera
        if (each.running) {
            ASSERT_EQ(Write(handle, "SetAcquisitionStart=0"), 0) << each.label;
        }
    }
}

} // namespace
} // namespace qortest::periphery
