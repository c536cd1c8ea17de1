/*
 * Renders synthetic scenes with a simulated structured-light sensor, runs the point cloud
 * processor on the resulting image stacks and compares clouds, masks, codes, textures and error
 * texts with what the renderer knows to be true. A test usually takes Options, passes them to
 * Render, wraps the result with Stack and hands that to Process together with settings_. The
 * calibration, the settings and the sensor are fixture state that LoadSensor replaces together, so
 * a test that wants another sensor has to load it before it takes options, renders or changes a
 * setting. One processor serves all calls a test makes through processor_, and several tests rely
 * on this to show that an earlier call leaves no trace in a later one.
 */
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorDB.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"
#include "support/TempDir.h"

namespace {

// The resize tests depend on these sizes. Factors 2 and 4 divide both without remainder, factor 3
// gives 53 by 42, and the height is the smaller side, so 128 is the largest factor that still
// leaves a pixel.
constexpr int WIDTH = 160, HEIGHT = 128;

// A simulated sensor with its database loaded into a settings object, in a working directory
// of its own (the processor reads "offset.txt" from there).
class Processor : public testing::Test {
protected:
    // The old directory has to be read before the change, or TearDown would have nothing to return
    // to. The default sensor is loaded here, so a test without special needs can start with
    // Options.
    void SetUp() override
    {
        previous_ = boost::filesystem::current_path();
        boost::filesystem::current_path(dir_.path());
        LoadSensor(sim::SimSensor{});
    }
    // Runs before the members are destroyed, so the process has already left the directory when
    // dir_ goes away.
    void TearDown() override { boost::filesystem::current_path(previous_); }

    // Writes a database for the sensor, loads it back and makes it the current one. The sensor
    // comes by value because its camera size is forced to WIDTH by HEIGHT whatever the caller
    // chose. A call discards earlier changes to settings_, since it builds a new settings object,
    // and overwrites "sensor.bin", which some tests load again themselves.
    void LoadSensor(sim::SimSensor sensor)
    {
        sensor.cameraWidth = WIDTH;
        sensor.cameraHeight = HEIGHT;
        sensor_ = sensor;
        const sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
        // The calibration is taken from the same content that is written to the file, so the
        // renderer and the processor work from the same numbers.
        calibration_ = *content.calibration;
        const std::string path = dir_.file("sensor.bin");
        sim::WriteSensorDatabase(path, content);
        settings_ = std::make_shared<qor::SensorSettingsImpl>();
        // The CRC check has to be off before Load reads the generated file.
        settings_->SensorDatabase()->setCheckCRC(false);
        // Load reports success as 0. A failed assertion here leaves LoadSensor only; the calling
        // test goes on, already marked as failed.
        ASSERT_EQ(settings_->SensorDatabase()->Load(path, false), 0);
        // The ground-truth checks measure the reconstruction itself, so the filters stay off.
        for (const char* filter : {"Median", "PMedian", "FOutliers", "Mean", "SOR", "MSAL", "MSAL2"})
            settings_->Set(std::string("Processing/") + filter + ":Enabled", "off");
    }

    // Describes a recording that fits the current sensor, so it has to be called after LoadSensor.
    // Noise and fading keep the renderer's defaults until a test sets them on the returned copy.
    sim::RenderOptions Options(int frames = 16, sim::PixelFormat format = sim::PixelFormat::Mono16) const
    {
        sim::RenderOptions options;
        options.width = WIDTH;
        options.height = HEIGHT;
        options.frameCount = frames;
        options.format = format;
        const bool modelSix = sensor_.sensorModel == 6;
        options.patternMode = modelSix ? 3 : 2;
        // Model 6 takes precedence over the serial number. Serial 20000001 with model 10 gives
        // pattern mode 2 and variant 1; the same serial with model 6 gives mode 3 and variant 2.
        options.codeVariant = modelSix ? 2 : sensor_.serial == 15355965 ? 0 : 1;
        // Read from the settings so that the codes are rendered with the offset the processor will
        // use; with two different offsets the code comparisons would be off by the difference.
        options.gcOffset = settings_->GetInt("Test:GCOffset");
        return options;
    }

    // Uses the calibration of the sensor loaded last. The result carries the truth as well as the
    // images: the surface points, the lit mask and the codes, all at camera size.
    sim::RenderedStack Render(const sim::Scene& scene, const sim::RenderOptions& options) const
    {
        return sim::StackRenderer(calibration_, options).Render(scene);
    }

    // The options must be the ones the stack was rendered with. The serial number goes along with
    // the images, and it must be that of the loaded sensor, from which Options chose the code
    // variant.
    std::shared_ptr<qor::ImageStackImpl> Stack(const sim::RenderedStack& rendered, const sim::RenderOptions& options)
    {
        return sim::MakeImageStack(rendered, options, sensor_.serial);
    }

    // Largest |Z error| and RMS of the Z error over every valid point, compared with the truth
    // of the camera pixel each point was taken from; fails for a valid point without a surface.
    void CompareWithTruth(const qor::IPointCloud& cloud, const sim::RenderedStack& truth, unsigned int factor,
                          double& largest, double& rms, long long& valid) const
    {
        largest = 0;
        double sum = 0;
        valid = 0;
        for (std::uint32_t r = 0; r < cloud.GetHeight(); ++r) {
            for (std::uint32_t c = 0; c < cloud.GetWidth(); ++c) {
                // The cloud is addressed by one row-major index; the cast widens the product
                // before it is formed.
                const qor::Point3d p = cloud.GetPoint(static_cast<long long>(r) * cloud.GetWidth() + c);
                // An invalid point is marked by a depth of exactly -1, so the comparison needs no
                // tolerance.
                if (p.z == -1.0f)
                    continue;
                ++valid;
                // Point (r, c) of a resized cloud comes from camera pixel (r * factor, c *
                // factor): at factor 2, point (3, 5) is checked against pixel (6, 10). A failed
                // assertion returns to the caller with the sums unfinished.
                ASSERT_TRUE(truth.lit.at<std::uint8_t>(r * factor, c * factor));
                cv::Vec3d t = truth.points.at<cv::Vec3f>(r * factor, c * factor);
                if (sensor_.sensorModel == 6)
                    t = SensorFrame(t);
                const double error = std::abs(p.z - t[2]);
                // A depth error moves a point along its camera ray and so shifts x too. The bound
                // therefore grows with the depth error instead of reporting the same deviation
                // twice.
                ASSERT_LT(std::abs(p.x - t[0]), 0.05 + error);
                sum += error * error;
                largest = std::max(largest, error);
            }
        }
        // Without a valid point the RMS is 0 rather than a division by zero, so callers must check
        // the number of valid points as well.
        rms = valid ? std::sqrt(sum / valid) : 0;
    }

    // Where a model-6 sensor reports a camera-frame point: R (p - t).
    cv::Vec3d SensorFrame(const cv::Vec3d& p) const
    {
        // R is stored row by row, nine values in all. The translation is subtracted before the
        // rotation; the other order would give a different point.
        const double* R = calibration_.R;
        const cv::Vec3d d = p - cv::Vec3d(calibration_.t[0], calibration_.t[1], calibration_.t[2]);
        return {R[0] * d[0] + R[1] * d[1] + R[2] * d[2], R[3] * d[0] + R[4] * d[1] + R[5] * d[2],
                R[6] * d[0] + R[7] * d[1] + R[8] * d[2]};
    }

    // Declared first, so it is created before and destroyed after the other members.
    qortest::TempDir dir_;
    boost::filesystem::path previous_;
    // The sensor as loaded, with its camera size already replaced; Options, Stack and
    // CompareWithTruth choose by its model or serial number.
    sim::SimSensor sensor_;
    qor::CalibrationDataImpl calibration_;
    std::shared_ptr<qor::SensorSettingsImpl> settings_;
    // New for each test, because the framework builds a fixture object per test, but shared by the
    // calls within one test.
    qor::PointCloudProcessor processor_;
};

// One parameter set of the ground-truth test. The entries of the suite are filled by position, so
// a new field or a new order here means changing all of them.
struct Case {
    // Becomes part of the test's name, so it must be unique and consist of letters and digits
    // only.
    std::string name;
    sim::Scene scene;
    int frames;
    sim::PixelFormat format;
    std::uint32_t serial; // 15355965: code variant 0; others: 1
    std::uint32_t model;  // 6: code variant 2, pattern mode 3
    // Resize factor of the processor. The renderer still works at full camera size, and at factors
    // above 1 the comparison skips the pixels in between.
    unsigned int factor;
    // As a fraction of full scale. Zero selects the strict bound on the largest error and, at
    // factor 1, the comparison of the codes; any larger value selects the RMS bound.
    double noise;
};

class ProcessorGroundTruth : public Processor, public testing::WithParamInterface<Case> {};

// The points of a whole reconstruction match the renderer's truth over every valid point.
TEST_P(ProcessorGroundTruth, PointsMatchTheTruth)
{
    const Case& c = GetParam();
    sim::SimSensor sensor;
    sensor.serial = c.serial;
    sensor.sensorModel = c.model;
    if (c.model == 6)
        sensor.geometry.projectorCentreColumn = 1400;
    // Replaces the default sensor of SetUp. Options and the settings changed below depend on it
    // and so have to follow.
    LoadSensor(sensor);
    sim::RenderOptions options = Options(c.frames, c.format);
    options.noise = c.noise;
    const sim::RenderedStack rendered = Render(c.scene, options);
    settings_->Set("Processing:ResizeFactor", std::to_string(c.factor));
    if (c.noise > 0) {
        // Noise lifts shadowed pixels over the built-in bright-minus-dark threshold of 5; a
        // threshold of 5 % of the internal full scale (twice 255 for 8-bit frames) keeps them out.
        const int fullScale = c.format == sim::PixelFormat::Mono8 ? 510 : 65535;
        // The integer division gives 25 for 8-bit frames and 3276 for the other formats.
        settings_->Set("Processing/GB:Threshold", std::to_string(fullScale / 20));
    }
    const auto cloud = processor_.Process(Stack(rendered, options), settings_);
    ASSERT_EQ(cloud->GetWidth(), WIDTH / c.factor);
    ASSERT_EQ(cloud->GetHeight(), HEIGHT / c.factor);
    double largest = 0, rms = 0;
    long long valid = 0;
    CompareWithTruth(*cloud, rendered, c.factor, largest, rms, valid);
    // The cloud's own counter has to agree with a count made point by point.
    EXPECT_EQ(valid, cloud->GetNumberOfValidPoints());
    // The lit pixels are counted at camera size, while a resized cloud keeps one point per factor
    // by factor block. If all 20480 pixels were lit, factor 2 would require more than 0.75 * 20480
    // / 4 = 3840 points. This keeps a nearly empty cloud from passing on its few good points.
    EXPECT_GT(valid, 0.75 * cv::countNonZero(rendered.lit) / (c.factor * c.factor));
    if (c.noise == 0) {
        EXPECT_LT(largest, 0.05);
    } else {
        // Noise of 0.5 % of full scale scatters the depth by a few hundredths of a millimetre.
        EXPECT_LT(rms, 0.06);
    }
    // Only at factor 1 do the processor's images have the size of the rendered codes, and only
    // without noise can the codes be expected to match exactly.
    if (c.noise == 0 && c.factor == 1) {
        // The read-outs hold the renderer's codes for every measured pixel.
        const cv::Mat mask(HEIGHT, WIDTH, CV_8U), gc(HEIGHT, WIDTH, CV_16U);
        // The const matrices fix the header, not the pixels, so the read-outs can write through
        // data. The last argument, 1 here and 2 below, matches the bytes per pixel of the matrix
        // it fills.
        processor_.GetMaskImageBuf(mask.data, mask.total(), 1);
        processor_.GetGCImageBuf(gc.data, gc.total(), 2);
        for (int i = 0; i < static_cast<int>(mask.total()); ++i) {
            // A pixel outside the mask has no measured code to compare. The single index runs
            // through the matrix row by row.
            if (mask.at<std::uint8_t>(i)) {
                ASSERT_EQ(gc.at<std::uint16_t>(i), rendered.codes.at<std::uint16_t>(i));
            }
        }
    }
}

// The three scenes are shared by the parameter list and the single tests, and are constant so that
// no test can change the truth of another.
const sim::Scene PLANE = sim::Scene::Plane(500.0);
const sim::Scene TILTED = sim::Scene::TiltedPlane(480.0, 0.25, -0.15);
const sim::Scene SPHERE = sim::Scene::SphereOnPlane(520.0, 6.0, 1.0, -0.5);
constexpr auto M8 = sim::PixelFormat::Mono8;
constexpr auto M12 = sim::PixelFormat::Mono12Packed;
constexpr auto M16 = sim::PixelFormat::Mono16;
// VARIANT0 must stay equal to the serial number Options compares with; any other number, such as
// SERIAL, selects variant 1 for models other than 6.
constexpr std::uint32_t SERIAL = 20000001, VARIANT0 = 15355965;

// The values after the scene are frames, format, serial, model, factor and noise. Together the
// cases cover the three scenes, both frame counts, the three pixel formats, the three code
// variants and both resize factors. The function at the end names each test after its case, so a
// failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Scenes, ProcessorGroundTruth,
                         testing::Values(Case{"Plane16Frames16Bit", PLANE, 16, M16, SERIAL, 10, 1, 0.0},
                                         Case{"Plane28Frames8BitVariant0", PLANE, 28, M8, VARIANT0, 10, 1, 0.0},
                                         Case{"Tilted16Frames12Bit", TILTED, 16, M12, SERIAL, 10, 1, 0.0},
                                         Case{"TiltedModel6", TILTED, 28, M16, SERIAL, 6, 1, 0.0},
                                         Case{"Sphere28Frames12BitVariant0", SPHERE, 28, M12, VARIANT0, 10, 1, 0.0},
                                         Case{"SphereResize2", SPHERE, 16, M8, SERIAL, 10, 2, 0.0},
                                         Case{"TiltedResize2Model6", TILTED, 16, M12, SERIAL, 6, 2, 0.0},
                                         Case{"SphereNoise", SPHERE, 28, M16, SERIAL, 10, 1, 0.005},
                                         Case{"PlaneNoise8BitResize2", PLANE, 16, M8, VARIANT0, 10, 2, 0.005}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Every point at resize factor 2 lies where the same camera pixel's point lies at factor 1.
TEST_F(Processor, ResizedPointsKeepTheirCameraPixels)
{
    const sim::RenderOptions options = Options();
    const auto stack = Stack(Render(SPHERE, options), options);
    // This cloud is held while the same processor makes the second one, so the later call must not
    // write into it.
    const auto full = processor_.Process(stack, settings_);
    settings_->Set("Processing:ResizeFactor", "2");
    const auto half = processor_.Process(stack, settings_);
    for (std::uint32_t r = 0; r < half->GetHeight(); ++r)
        for (std::uint32_t c = 0; c < half->GetWidth(); ++c) {
            const qor::Point3d p = half->GetPoint(r * half->GetWidth() + c);
            // Both strides are needed: point (3, 5) of the half-size cloud has index 3 * 80 + 5 =
            // 245 and is compared with index 6 * 160 + 10 = 970 of the full one.
            const qor::Point3d q = full->GetPoint(2 * r * full->GetWidth() + 2 * c);
            // A pixel that is valid in just one of the clouds is passed over; the test is about
            // position, not about which pixels survive.
            if (p.z != -1.0f && q.z != -1.0f) {
                ASSERT_NEAR(p.z, q.z, 1e-3);
            }
        }
}

// Processing works on copies: the stack is unchanged and a second call gives the same cloud.
TEST_F(Processor, ProcessingLeavesTheStackAsItWas)
{
    sim::RenderOptions options = Options(28);
    // Fading and noise give the compensation and the prefilter switched on below something to
    // change, so work done in place on the stack's own images would show.
    options.fading = 0.01;
    options.noise = 0.002;
    const auto stack = Stack(Render(SPHERE, options), options);
    // The clones are essential: copying a cv::Mat shares its pixels, and such copies would change
    // together with the stack and hide the damage.
    std::vector<cv::Mat> before;
    for (std::uint32_t f = 0; f < stack->Size(); ++f)
        before.push_back(stack->GetReadyMat(f).clone());
    settings_->Set("Processing/PhaseImagePrefilter:Enabled", "on");
    settings_->Set("Processing/FadingCompensation:Enabled", "1");
    const auto first = processor_.Process(stack, settings_);
    const auto second = processor_.Process(stack, settings_);
    // The infinity norm is the largest difference of any pixel, so 0 means the frame is identical.
    for (std::uint32_t f = 0; f < stack->Size(); ++f)
        ASSERT_EQ(cv::norm(stack->GetReadyMat(f), before[f], cv::NORM_INF), 0.0) << f;
    ASSERT_EQ(first->GetNumberOfValidPoints(), second->GetNumberOfValidPoints());
    for (long long i = 0; i < WIDTH * HEIGHT; ++i)
        ASSERT_EQ(first->GetPoint(i).z, second->GetPoint(i).z);
}

// One thread and a request for 250, which is limited to 100, have to give the same cloud; a
// request for 0 runs with one thread.
TEST_F(Processor, ResultsDoNotDependOnTheThreadCount)
{
    sim::RenderOptions options = Options(28);
    // Noise makes neighbouring points differ, so a point computed from the wrong row or written to
    // the wrong place does not go unnoticed.
    options.noise = 0.01;
    const auto stack = Stack(Render(TILTED, options), options);
    settings_->Set("Test:NumThreads", "1");
    const auto one = processor_.Process(stack, settings_);
    settings_->Set("Test:NumThreads", "250");
    const auto many = processor_.Process(stack, settings_);
    EXPECT_EQ(processor_.ThreadCount(), 100u);
    for (long long i = 0; i < WIDTH * HEIGHT; ++i) {
        const qor::Point3d a = one->GetPoint(i), b = many->GetPoint(i);
        // Compares the bytes, which is stricter than comparing values: even 0.0 and -0.0 would
        // count as different.
        ASSERT_EQ(std::memcmp(&a, &b, sizeof(qor::Point3d)), 0);
    }
    settings_->Set("Test:NumThreads", "0");
    processor_.Process(stack, settings_);
    EXPECT_EQ(processor_.ThreadCount(), 1u);
}

// "offset.txt" replaces the offset of the settings for as long as it exists.
TEST_F(Processor, OffsetFileOverridesTheSetting)
{
    const sim::RenderOptions options = Options();
    const sim::RenderedStack rendered = Render(PLANE, options);
    const auto stack = Stack(rendered, options);
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // written and closed before Process looks for it. The relative path works because SetUp
    // changed the working directory.
    std::ofstream("offset.txt") << options.gcOffset + 16 << "\n";
    processor_.Process(stack, settings_);
    const auto gc = processor_.GetGCImage();
    const auto mask = processor_.GetMaskImage();
    // Index of the centre pixel in the rendered codes: 64 * 160 + 80 = 10320.
    const int i = (HEIGHT / 2) * WIDTH + WIDTH / 2;
    // The images were rendered with the offset from the settings. Decoding them with an offset
    // larger by 16 raises each code by the same 16.
    EXPECT_EQ(gc->GetPixel(HEIGHT / 2, WIDTH / 2), rendered.codes.at<std::uint16_t>(i) + 16);
    // The same processor has to return to the setting once the file is gone, so it may not
    // remember the offset from the previous call.
    boost::filesystem::remove("offset.txt");
    processor_.Process(stack, settings_);
    EXPECT_EQ(processor_.GetGCImage()->GetPixel(HEIGHT / 2, WIDTH / 2), rendered.codes.at<std::uint16_t>(i));
    (void)mask;
}

// Expects the call to throw the library's own exception with exactly this text and the type
// Generic. An exception of another class is not caught here and fails the test through the
// framework.
void ExpectError(const std::function<void()>& call, const std::string& text)
{
    try {
        call();
        // Reached only if the call returned without throwing.
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const qor::ExceptionImpl& e) {
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(e.type(), qor::Generic);
    }
}

// The texts are compared character for character, spelling included, so rewording a message in the
// processor means changing it here too.
TEST_F(Processor, RefusesWhatItCannotProcess)
{
    const sim::RenderOptions options = Options();
    const auto stack = Stack(Render(PLANE, options), options);
    ExpectError([&] { processor_.Process(nullptr, settings_); }, "Image stack is null");
    // With both stack and mask null, the stack is reported, which fixes the order of the two
    // checks.
    ExpectError([&] { processor_.Process(nullptr, settings_, nullptr); }, "Image stack is null");
    // A null mask passed explicitly is an error, not a request to work without one; that is what
    // the call with two arguments is for.
    ExpectError([&] { processor_.Process(stack, settings_, nullptr); }, "Maks frame is null");
    // This mask has the right type and the wrong size, the next one the right size and the wrong
    // type, so each reaches just one of the two checks.
    ExpectError(
        [&] { processor_.Process(stack, settings_, std::make_shared<qor::FrameCVImpl>(cv::Mat::ones(3, 3, CV_8U))); },
        "Mask dimensions dont match the image stack dimensions");
    ExpectError(
        [&] {
            processor_.Process(stack, settings_,
                               std::make_shared<qor::FrameCVImpl>(cv::Mat::ones(HEIGHT, WIDTH, CV_16U)));
        },
        "Mask must me a 8-bit grayscale image. Use Get8Bit() method");
    ExpectError([&] { processor_.Process(std::make_shared<qor::ImageStackImpl>(), settings_); },
                "Processing error! The image stack is empty.");
    ExpectError([&] { processor_.Process(stack, std::make_shared<qor::SensorSettingsImpl>()); },
                "Processing error! The sensor database is empty.");
    // Null settings end in a standard exception instead of the library's own, so ExpectError
    // cannot be used.
    EXPECT_THROW(processor_.Process(stack, nullptr), std::bad_cast);
}

// Resize factors that cannot size the working images end both entries with the processor's own
// error before any image of the stack is read.
TEST_F(Processor, RefusesResizeFactorsThatLeaveNoImage)
{
    const sim::RenderOptions options = Options();
    const auto stack = Stack(Render(PLANE, options), options);
    const auto maskFrame = std::make_shared<qor::FrameCVImpl>(cv::Mat::ones(HEIGHT, WIDTH, CV_8U));
    const std::string atLeastOne = "Processing error! The resize factor must be at least 1.";
    const std::string noPixel = "Processing error! The resize factor leaves no pixel of the image stack.";
    // The rows refer to the two strings above, which live as long as the table. The working size
    // is a whole-number division: factor 129 gives 128 / 129 = 0 rows but 160 / 129 = 1 column,
    // and one side of 0 is enough for a refusal.
    const struct {
        const char* factor;
        const std::string& text;
    } table[] = {
        {"0", atLeastOne}, {"-3", atLeastOne}, {"1000", noPixel}, {"129", noPixel}, // rows 0, cols 1
        {"161", noPixel},                                                           // neither
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.factor);
        settings_->Set("Processing:ResizeFactor", row.factor);
        ExpectError([&] { processor_.Process(stack, settings_); }, row.text);
        // The mask fits the stack and has the right type, so the resize factor is all this call
        // can be refused for.
        ExpectError([&] { processor_.Process(stack, settings_, maskFrame); }, row.text);
    }
    // The largest factor that is accepted: 128 / 128 and 160 / 128 both give 1. It also shows that
    // the processor still works after the ten refused calls.
    settings_->Set("Processing:ResizeFactor", "128");
    const auto cloud = processor_.Process(stack, settings_);
    EXPECT_EQ(cloud->GetWidth(), 1u);
    EXPECT_EQ(cloud->GetHeight(), 1u);
}

// A setting whose text is not of its type ends Process with the library's own error naming the
// setting and the text, wherever in the call it is read.
TEST_F(Processor, ReportsSettingTextsOfAnotherType)
{
    const sim::RenderOptions options = Options();
    const auto stack = Stack(Render(PLANE, options), options);
    const std::string INTEGER = "an integer", UNSIGNED = "an unsigned integer", NUMBER = "a number",
                      SWITCH = "a switch (on, off, 1 or 0)";
    // The rows touch settings that are read at different stages of the call. The long number
    // consists of digits but exceeds a 32-bit integer, and "yes" is not among the four accepted
    // switch texts.
    const struct {
        const char* path;
        const char* text;
        const std::string& kind;
    } table[] = {
        {"Processing:ResizeFactor", "abc", INTEGER},
        {"Processing:MaskImage", "maybe", SWITCH},
        {"Test:NumThreads", "abc", UNSIGNED},
        {"Processing/PhaseImagePrefilter:KernelSize", "", UNSIGNED},
        {"Processing/GB:Threshold", "abc", INTEGER},
        {"Processing/ContrastComparisonFiltering:MinPhaseContrast", "high", NUMBER},
        {"Test:GCOffset", "99999999999", INTEGER},
        {"Processing/Median:Enabled", "yes", SWITCH},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.path);
        // Each row gets its own copy, so its bad text cannot end the call for the next row. The
        // copy is cast back to the implementation class for access to its sensor database, which
        // is then loaded from the file SetUp wrote.
        auto settings = std::dynamic_pointer_cast<qor::SensorSettingsImpl>(settings_->Copy());
        settings->SensorDatabase()->setCheckCRC(false);
        ASSERT_EQ(settings->SensorDatabase()->Load(dir_.file("sensor.bin"), false), 0);
        settings->Set(row.path, row.text);
        // For the first row the expected text is: The setting value is not an integer:
        // Processing:ResizeFactor = "abc".
        ExpectError([&] { processor_.Process(stack, settings); },
                    "The setting value is not " + row.kind + ": " + row.path + " = \"" + row.text + "\"");
    }
}

// Pixels outside the caller's mask stay invalid, while most of those inside are still measured.
TEST_F(Processor, MaskFrameLimitsTheMeasuredPixels)
{
    const sim::RenderOptions options = Options();
    const auto stack = Stack(Render(PLANE, options), options);
    cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8U);
    // Covers columns 40 to 99 and rows 30 to 79, which makes 3000 pixels. The value 1 is enough to
    // let a pixel through; it need not be 255.
    mask(cv::Rect(40, 30, 60, 50)).setTo(1);
    const auto cloud = processor_.Process(stack, settings_, std::make_shared<qor::FrameCVImpl>(mask));
    for (int r = 0; r < HEIGHT; ++r)
        for (int c = 0; c < WIDTH; ++c)
            if (!mask.at<std::uint8_t>(r, c)) {
                ASSERT_EQ(cloud->GetPoint(r * WIDTH + c).z, -1.0f);
            }
    // At least 2501 of the 3000 pixels must be valid, so a processor that rejects everything does
    // not pass.
    EXPECT_GT(cloud->GetNumberOfValidPoints(), 50 * 50);
}

// A mask image loaded at half the camera's size and switched on by "Processing:MaskImage" limits
// the measured pixels. It is resized to the working size bilinearly: its lit half, columns 0 to
// 39, covers columns 0 to 79 and, partly, column 80.
TEST_F(Processor, MaskImageLimitsTheMeasuredPixels)
{
    cv::Mat image = cv::Mat::zeros(HEIGHT / 2, WIDTH / 2, CV_8U);
    image.colRange(0, WIDTH / 4).setTo(255);
    const std::string path = dir_.file("mask.png");
    ASSERT_TRUE(cv::imwrite(path, image));
    settings_->Set("Processing:AvoidNegativeSlopes", "off");
    const sim::RenderOptions options = Options();
    const auto stack = Stack(Render(PLANE, options), options);
    // Valid points of each column.
    const auto columnCounts = [&](qor::PointCloudProcessor& processor) {
        const auto cloud = processor.Process(stack, settings_);
        std::vector<int> counts(WIDTH);
        for (int r = 0; r < HEIGHT; ++r)
            for (int c = 0; c < WIDTH; ++c)
                counts[c] += cloud->GetPoint(r * WIDTH + c).z != -1.0f;
        return counts;
    };

    qor::PointCloudProcessor wrongSize;
    wrongSize.LoadMaskImage(path, WIDTH / 2, HEIGHT / 2 + 1);
    settings_->Set("Processing:MaskImage", "on");
    // Column 100 lies in the dark half of the image. Valid points there show that the mask of 64
    // rows, announced as 65, was not applied even though masking is on.
    EXPECT_GT(columnCounts(wrongSize)[100], HEIGHT / 2) << "an image of another size is not loaded";

    processor_.LoadMaskImage(path, WIDTH / 2, HEIGHT / 2);
    const std::vector<int> masked = columnCounts(processor_);
    // Column 80 maps to source position 80.5 / 2 - 0.5 = 39.75, so a quarter of its value comes
    // from lit column 39, about 64 of 255, and that is enough to be measured. Column 81 maps to
    // 40.25 and gets nothing.
    EXPECT_GT(masked[80], HEIGHT / 2);
    for (int c = 81; c < WIDTH; ++c)
        ASSERT_EQ(masked[c], 0) << c;

    settings_->Set("Processing:MaskImage", "off");
    EXPECT_GT(columnCounts(processor_)[100], HEIGHT / 2) << "the loaded image is used only while switched on";
}

// While "Processing/L2Optimization:Enabled" is on, the database's volumetric correction moves
// every point by its table values: x by dx, y by dy and z by -dz.
TEST_F(Processor, VolumetricCorrectionMovesThePoints)
{
    const sim::RenderOptions options = Options();
    const auto stack = Stack(Render(TILTED, options), options);
    // The reference is made with the default sensor, before LoadSensor below replaces the
    // settings.
    const auto measured = processor_.Process(stack, settings_);
    sim::SimSensor sensor;
    sensor.correction = {0.75, -0.5, 1.25};
    // The sensor differs from the default only in its correction, so the stack rendered earlier
    // still fits it.
    LoadSensor(sensor);
    // Off comes after on with the same processor, so a correction carried over from the previous
    // call would show.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        settings_->Set("Processing/L2Optimization:Enabled", on ? "on" : "off");
        const auto corrected = processor_.Process(stack, settings_);
        // Without this, two empty clouds would agree and prove nothing.
        ASSERT_GT(measured->GetNumberOfValidPoints(), WIDTH * HEIGHT / 2);
        ASSERT_EQ(corrected->GetNumberOfValidPoints(), measured->GetNumberOfValidPoints());
        for (long long i = 0; i < WIDTH * HEIGHT; ++i) {
            const qor::Point3d p = measured->GetPoint(i), q = corrected->GetPoint(i);
            // The invalid mark must not be moved: subtracting 1.25 from it would give -2.25, which
            // would no longer be recognised as invalid.
            if (p.z == -1.0f) {
                ASSERT_EQ(q.z, -1.0f) << i;
                continue;
            }
            ASSERT_NEAR(q.x, p.x + (on ? 0.75 : 0.0), 1e-4) << i;
            ASSERT_NEAR(q.y, p.y + (on ? -0.5 : 0.0), 1e-4) << i;
            ASSERT_NEAR(q.z, p.z - (on ? 1.25 : 0.0), 1e-4) << i;
        }
    }
}

// The cloud's texture is the bright frame as the internal stack holds it (8-bit frames doubled);
// "Processing:NormalizeTexture" stretches it from its lowest value to 0 and its highest to 65535.
TEST_F(Processor, TextureIsTheBrightFrame)
{
    const sim::RenderOptions options = Options(16, sim::PixelFormat::Mono8);
    const auto stack = Stack(Render(SPHERE, options), options);
    // Returns a copy of the pixels, since the cloud is let go as soon as its texture has been
    // fetched. The matrix is created with the frame's size so that the copy fills it exactly.
    const auto texture = [&](const char* normalize) {
        settings_->Set("Processing:NormalizeTexture", normalize);
        const qor::IFramePtr frame = processor_.Process(stack, settings_)->GetTexture();
        EXPECT_EQ(frame->GetBitsPerPixel(), 16u);
        cv::Mat pixels(int(frame->GetHeight()), int(frame->GetWidth()), CV_16U);
        frame->GetDataBufferCopy(pixels.data);
        return pixels;
    };

    const cv::Mat plain = texture("off");
    cv::Mat doubled;
    // A full-scale 8-bit pixel of 255 becomes 510, which is why the target needs 16 bits.
    stack->GetReadyMat(0).convertTo(doubled, CV_16U, 2.0);
    ASSERT_EQ(plain.size(), doubled.size());
    EXPECT_EQ(cv::norm(plain, doubled, cv::NORM_INF), 0.0);

    double lowest = 0, highest = 0;
    cv::minMaxIdx(plain, &lowest, &highest);
    // The stretch divides by this range, so a flat image could not be checked.
    ASSERT_LT(lowest, highest);
    const cv::Mat stretched = texture("on");
    for (int i = 0; i < int(plain.total()); ++i) {
        // The scale is 65536 and the limit 65535, so the highest value would come out one too
        // large and is cut. With values from 10 to 510, a pixel of 260 becomes 250 * 65536 / 500 =
        // 32768.
        const double expected = std::min(65535.0, (plain.at<std::uint16_t>(i) - lowest) * 65536.0 / (highest - lowest));
        ASSERT_NEAR(stretched.at<std::uint16_t>(i), expected, 0.5) << i;
    }
}

// A cloud its caller has let go lends its texture's pixels to the next call, which fills them
// with its own bright frame; a cloud still held keeps its texture through later calls.
TEST_F(Processor, ReusedTextureHoldsTheNewBrightFrame)
{
    const sim::RenderOptions options = Options();
    const auto plane = Stack(Render(PLANE, options), options);
    const auto sphere = Stack(Render(SPHERE, options), options);
    // Counts the pixels in which a cloud's texture differs from the first frame of a stack; the
    // comparison of two matrices marks each differing pixel with 255.
    const auto differences = [](const qor::IPointCloud& cloud, const qor::ImageStackImpl& stack) {
        const qor::IFramePtr frame = cloud.GetTexture();
        cv::Mat pixels(int(frame->GetHeight()), int(frame->GetWidth()), CV_16U);
        frame->GetDataBufferCopy(pixels.data);
        return cv::countNonZero(pixels != stack.GetReadyMat(0));
    };
    // If the two bright frames were equal, a texture left over from the other stack would not be
    // noticed.
    ASSERT_GT(cv::countNonZero(plane->GetReadyMat(0) != sphere->GetReadyMat(0)), 0);
    settings_->Set("Processing:NormalizeTexture", "off");

    // The returned cloud is a temporary and is destroyed at the end of this statement, which frees
    // its texture for the next call.
    processor_.Process(plane, settings_); // let go at once
    const auto held = processor_.Process(sphere, settings_);
    EXPECT_EQ(differences(*held, *sphere), 0);
    // This call runs while the sphere's cloud is still held, so it must not take over that cloud's
    // pixels; the check after it repeats the comparison for the held one.
    EXPECT_EQ(differences(*processor_.Process(plane, settings_), *plane), 0);
    EXPECT_EQ(differences(*held, *sphere), 0);
}

// A multi-exposure stack has no frames to hand out: the mask is checked against the stack's size.
TEST_F(Processor, MaskFrameFitsAMultiExposureStack)
{
    const sim::RenderOptions options = Options();
    auto hdr = std::make_shared<qor::HdrImageStackImpl>();
    // One exposure with one gain is all this stack waits for, so the single push below completes
    // it.
    hdr->SetStacksRequired(1);
    std::vector<std::string> exposures{"1000"}, gains{"0"};
    hdr->setAcquisitionParams(exposures, gains);
    hdr->PushStack(Stack(Render(PLANE, options), options));
    // States the precondition of the test: with a frame available, the mask could be checked
    // against that instead.
    ASSERT_FALSE(hdr->Frame(0));

    ExpectError(
        [&] { processor_.Process(hdr, settings_, std::make_shared<qor::FrameCVImpl>(cv::Mat::ones(3, 3, CV_8U))); },
        "Mask dimensions dont match the image stack dimensions");
    cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8U);
    mask(cv::Rect(40, 30, 60, 50)).setTo(1);
    const auto cloud = processor_.Process(hdr, settings_, std::make_shared<qor::FrameCVImpl>(mask));
    ASSERT_EQ(cloud->GetWidth(), std::uint32_t(WIDTH));
    ASSERT_EQ(cloud->GetHeight(), std::uint32_t(HEIGHT));
    // The first pixel lies outside the mask's rectangle, so the mask was applied and not just
    // checked.
    EXPECT_EQ(cloud->GetPoint(0).z, -1.0f);
}

// A filter that is named in the order and switched on runs; the built-in ones are the real filters.
TEST_F(Processor, FilterChainRunsTheSwitchedOnFiltersInOrder)
{
    const sim::RenderOptions options = Options();
    const auto stack = Stack(Render(PLANE, options), options);
    // The registered functions keep a reference to this list, so no call of processor_ may run
    // them after the list is gone.
    std::vector<std::string> ran;
    // A filter registered in place of FOutliers runs, also with the built-in PMedian next to it.
    for (const char* name : {"Median", "MSAL2", "FOutliers"})
        processor_.RegisterFilter(name,
                                  [&ran, name](qor::PointCloudImpl&, const std::map<std::string, std::string>& p) {
                                      // Records the name with the value of the first parameter in
                                      // key order, which shows that each filter receives its own
                                      // parameters.
                                      ran.push_back(std::string(name) + ":" + p.begin()->second);
                                  });
    // Both slashes separate names and an empty name between two of them is kept, which makes eight
    // entries.
    settings_->Set("Processing:FilterOrder", "MSAL2/Median//median\\Median/Mean/FOutliers/PMedian");
    settings_->Set("Processing/Median:Enabled", "on");
    settings_->Set("Processing/MSAL2:Enabled", "1");
    settings_->Set("Processing/FOutliers:Enabled", "1");
    settings_->Set("Processing/PMedian:Enabled", "1");
    processor_.Process(stack, settings_);
    // Median is listed twice and runs twice. The entry in lower case does not run, Mean is
    // switched off, and PMedian runs as the built-in filter, which does not write to the list.
    EXPECT_EQ(ran, (std::vector<std::string>{"MSAL2:3", "Median:3", "Median:3", "FOutliers:5"}));
    EXPECT_EQ(processor_.FilterOrder().size(), 8u);

    // A new processor has none of the functions registered above, so its Mean is the real filter,
    // and the error shows that it was called and read its kernel size.
    qor::PointCloudProcessor builtIn;
    settings_->Set("Processing/Mean:Enabled", "on");
    settings_->Set("Processing/Mean:KernelSize", "three");
    ExpectError([&] { builtIn.Process(stack, settings_); }, "MeanFilter: Invalid parameter!");
}

// Copies the processor's current mask into a matrix of its own, so that a mask fetched after one
// call can be compared with the results of later ones.
cv::Mat MaskImage(qor::PointCloudProcessor& processor)
{
    const auto frame = processor.GetMaskImage();
    cv::Mat mask(int(frame->GetHeight()), int(frame->GetWidth()), CV_8U);
    frame->GetDataBufferCopy(mask.data);
    return mask;
}

// A smoothing filter that decimates the cloud takes the mask along, so that every depth-map filter
// after it, in any order, finds one mask pixel per point.
TEST_F(Processor, DepthMapFiltersRunAfterADecimatingSmoothingFilter)
{
    const sim::RenderOptions options = Options();
    const sim::RenderedStack rendered = Render(SPHERE, options);
    const auto stack = Stack(rendered, options);
    settings_->Set("Processing:FilterOrder", "");
    processor_.Process(stack, settings_);
    // Taken before any filter is switched on: the mask of the measurement itself, at camera size.
    const cv::Mat fullMask = MaskImage(processor_);

    // All of them are switched on for the whole test; the order given in each row decides which
    // ones run.
    for (const char* filter : {"Median", "PMedian", "FOutliers", "Mean", "MSAL", "MSAL2"})
        settings_->Set(std::string("Processing/") + filter + ":Enabled", "on");
    settings_->Set("Processing/MSAL:it", "1");
    settings_->Set("Processing/MSAL:nb", "8");
    settings_->Set("Processing/MSAL2:it", "1");
    settings_->Set("Processing/MSAL2:masksize", "3");
    settings_->Set("Processing/FOutliers:Substitute", "0");
    // The factor is the product of the decimations in the row: MSAL and MSAL2 with rf 2 each leave
    // every fourth row and column, a cloud of 40 by 32 points. With rf 3 the cloud has 53 by 42.
    const struct {
        const char* order;
        const char* rf; // MSAL, MSAL2
        std::uint32_t factor;
    } table[] = {
        {"MSAL/Median", "2", 2},
        {"MSAL2/Median", "2", 2},
        {"MSAL/PMedian", "2", 2},
        {"MSAL2/Mean", "3", 3},
        {"MSAL/FOutliers", "2", 2},
        {"Median/MSAL2/PMedian", "2", 2},
        {"MSAL/MSAL2/Mean/Median", "2", 4},
        {"Mean/MSAL2", "2", 2},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.order) + " rf " + row.rf);
        settings_->Set("Processing:FilterOrder", row.order);
        settings_->Set("Processing/MSAL:rf", row.rf);
        settings_->Set("Processing/MSAL2:rf", row.rf);
        // The framework allows one capture at a time, so it has to be ended on both ways out of
        // the try block; otherwise the next row would abort the test program.
        testing::internal::CaptureStdout();
        std::shared_ptr<qor::IPointCloud> cloud;
        // An exception is caught here so that the failure is reported for its row and the
        // remaining rows still run.
        try {
            cloud = processor_.Process(stack, settings_);
        } catch (const std::exception& e) {
            testing::internal::GetCapturedStdout();
            ADD_FAILURE() << e.what();
            continue;
        }
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(cloud->GetWidth(), WIDTH / row.factor);
        ASSERT_EQ(cloud->GetHeight(), HEIGHT / row.factor);
        const cv::Mat mask = MaskImage(processor_);
        // A mask that kept its old size would make the next depth-map filter read the wrong pixel
        // for each point.
        ASSERT_EQ(mask.size(), cv::Size(int(cloud->GetWidth()), int(cloud->GetHeight())));
        long long valid = 0;
        for (int r = 0; r < mask.rows; ++r)
            for (int c = 0; c < mask.cols; ++c) {
                const qor::Point3d p = cloud->GetPoint(static_cast<long long>(r) * mask.cols + c);
                if (p.z > 0.0f) {
                    ++valid;
                    // Only camera pixels measured before the filters keep a point.
                    ASSERT_TRUE(fullMask.at<std::uint8_t>(r * int(row.factor), c * int(row.factor))) << r << "," << c;
                }
                // Checked in one direction only: a pixel outside the mask must have no point, but
                // one inside the mask may have lost its point to a filter.
                if (!mask.at<std::uint8_t>(r, c)) {
                    ASSERT_EQ(p.z, -1.0f) << r << "," << c;
                }
            }
        EXPECT_GT(valid, 0);
        EXPECT_EQ(valid, cloud->GetNumberOfValidPoints());
    }
}

// The filters the sensor's own settings switch on run on every call and keep a plane on its truth.
TEST_F(Processor, SensorSettingsFiltersKeepAPlaneOnItsTruth)
{
    // A separate settings object, because LoadSensor switches the filters of settings_ off; this
    // one keeps the state the database gives it.
    auto settings = std::make_shared<qor::SensorSettingsImpl>();
    settings->SensorDatabase()->setCheckCRC(false);
    ASSERT_EQ(settings->SensorDatabase()->Load(dir_.file("sensor.bin"), false), 0);
    // Makes sure that at least one filter is on, or the test would repeat the unfiltered
    // comparison.
    ASSERT_TRUE(settings->GetBool("Processing/FOutliers:Enabled"));
    const sim::RenderOptions options = Options();
    const sim::RenderedStack rendered = Render(PLANE, options);
    const auto cloud = processor_.Process(Stack(rendered, options), settings);
    double largest = 0, rms = 0;
    long long valid = 0;
    CompareWithTruth(*cloud, rendered, 1, largest, rms, valid);
    EXPECT_GT(valid, WIDTH * HEIGHT / 2);
    EXPECT_EQ(valid, cloud->GetNumberOfValidPoints());
    EXPECT_LT(largest, 0.05);
}

// Before the first call the processor reports default modes and empty images, and a read-out into
// a buffer writes nothing.
TEST_F(Processor, ConstructionState)
{
    EXPECT_EQ(processor_.PatternMode(), 2u);
    EXPECT_EQ(processor_.CodeVariant(), 1u);
    EXPECT_EQ(processor_.GetGCImage()->GetWidth(), 0u);
    EXPECT_EQ(processor_.GetPhaseImage()->GetWidth(), 0u);
    char untouched = 'x';
    processor_.GetMaskImageBuf(&untouched, 1, 1);
    EXPECT_EQ(untouched, 'x');
}

TEST_F(Processor, ReadOutsAndConfidences)
{
    const sim::RenderOptions options = Options(28);
    const auto stack = Stack(Render(PLANE, options), options);
    // Has to be requested before Process, which computes the confidences along with the cloud.
    processor_.SetConfidenceComputation(true);
    const auto cloud = processor_.Process(stack, settings_);
    const cv::Mat confidence = cloud->GetConfidences();
    ASSERT_EQ(confidence.size(), cv::Size(WIDTH, HEIGHT));
    // The fringes' modulation: amplitude 0.8 half-swing over 0.02 ambient plus 0.4 mean.
    EXPECT_NEAR(confidence.at<float>(HEIGHT / 2, WIDTH / 2), 0.4 / 0.42, 0.01);
    const auto phase = processor_.GetPhaseImage();
    std::uint16_t largest = 0;
    for (std::uint32_t r = 0; r < phase->GetHeight(); ++r)
        for (std::uint32_t c = 0; c < phase->GetWidth(); ++c)
            largest = std::max(largest, phase->GetPixel(r, c));
    // The phase image uses the whole 16-bit range, so somewhere in the picture the highest value
    // has to occur.
    EXPECT_EQ(largest, 65535);
    EXPECT_EQ(processor_.GetGCImage()->GetBitsPerPixel(), 16u);
}

} // namespace
