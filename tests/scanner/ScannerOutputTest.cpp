#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../reconstruction/PointCloudTestSupport.h"
#include "FlyCapture2Image.h"
#include "Mirelta3D.h"
#include "ScannerFixture.h"
#include "ScannerOutputAccess.h"
#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "qor/IPointCloudProcessor.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "scanner/ScannerRegistry.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"

namespace qortest {
namespace {

using Access = DeviceInterfaceOutputAccess;

// A processor that answers every call with the cloud the test prepared, or throws.
class CannedProcessor : public qor::IPointCloudProcessor {
public:
    std::shared_ptr<qor::IFrame> GetGCImage() override { return nullptr; }
    void GetGCImageBuf(void*, unsigned long, unsigned int) const override {}
    std::shared_ptr<qor::IFrame> GetMaskImage() override { return nullptr; }
    void GetMaskImageBuf(void*, unsigned long, unsigned int) const override {}
    void LoadMaskImage(const std::string&, int, int) override {}
    void SetConfidenceComputation(bool enabled) override { confidence = enabled; }
    std::shared_ptr<qor::IFrame> GetPhaseImage() override { return nullptr; }
    void GetPhaseImageBuf(void*, unsigned long, unsigned int) const override {}
    std::shared_ptr<qor::IPointCloud> Process(std::shared_ptr<qor::IImageStack> stack,
                                              std::shared_ptr<qor::ISettings>) override
    {
        processed.push_back(stack);
        if (fail)
            throw std::runtime_error("decode failed");
        return cloud;
    }
    std::shared_ptr<qor::IPointCloud> Process(std::shared_ptr<qor::IImageStack> stack,
                                              std::shared_ptr<qor::ISettings> settings,
                                              std::shared_ptr<qor::IFrame>) override
    {
        return Process(stack, settings);
    }

    std::shared_ptr<qor::IPointCloud> cloud;
    std::vector<std::shared_ptr<qor::IImageStack>> processed;
    bool confidence = false;
    bool fail = false;
};

// A continuous grabber that only records the listener it is given.
class ListenerGrabber : public qor::IContinuousFrameGrabber {
public:
    void CaptureDevice(const std::shared_ptr<qor::IDevice>&) override {}
    bool Grabbing() const override { return false; }
    void SetFrameListener(qor::IFrameReadyEventListener* given) override { listener = given; }
    void Start() override {}
    void Stop() override {}
    qor::ContinuousGrabberStatistics GetStatistics() const override { return {}; }

    qor::IFrameReadyEventListener* listener = nullptr;
};

class OutputBackend : public FakeBackend {
public:
    std::shared_ptr<qor::IContinuousFrameGrabber> CreateContinuousFrameGrabber() override { return grabber; }
    std::shared_ptr<qor::IPointCloudProcessor> CreatePointCloudProcessor() override { return processor; }

    std::shared_ptr<qor::IContinuousFrameGrabber> grabber = std::make_shared<ListenerGrabber>();
    std::shared_ptr<qor::IPointCloudProcessor> processor;
};

// A cloud of width x height points (i, 2i, 3i), with texture value 100 + i and confidence i / 8
// at full-grid pixel i; reduced by factor, it keeps the full-size texture and confidences, as a
// filter's reduction does.
std::shared_ptr<qor::PointCloudImpl> MakeTestCloud(std::uint32_t width, std::uint32_t height, unsigned factor = 1)
{
    const std::uint32_t fullWidth = width * factor, fullHeight = height * factor;
    cv::Mat texture(int(fullHeight), int(fullWidth), CV_16U);
    cv::Mat confidence(int(fullHeight), int(fullWidth), CV_32F);
    std::vector<qor::Point3d> points;
    for (std::uint32_t i = 0; i < fullWidth * fullHeight; ++i) {
        texture.at<std::uint16_t>(int(i)) = static_cast<std::uint16_t>(100 + i);
        confidence.at<float>(int(i)) = static_cast<float>(i) / 8;
        const float z = i % 5 == 4 ? -2.0f : 3.0f * i; // every fifth point unmeasured
        points.push_back({float(i), 2.0f * i, z, 0.0f});
    }
    std::shared_ptr<qor::PointCloudImpl> cloud = MakeCloud(fullWidth, fullHeight, points);
    cloud->SetTexture(std::make_shared<qor::FrameCVImpl>(texture));
    cloud->SetConfidence(confidence);
    if (factor > 1)
        cloud->Reduce(factor);
    return cloud;
}

// The caller's buffers for a number of points, each exactly as large as the points need, so a
// copy past one is caught by the address sanitizer.
struct Buffers {
    Buffers(std::size_t points, bool withIntensity, bool withConfidence)
        : xyz(points * 3, 7.0), intensity(withIntensity ? points : 0, 7), confidence(withConfidence ? points : 0, 7.0f)
    {
        record = {xyz.data(), withIntensity ? intensity.data() : nullptr, withConfidence ? confidence.data() : nullptr};
    }
    std::vector<double> xyz;
    std::vector<unsigned short> intensity;
    std::vector<float> confidence;
    PointCloudBuffers record{};
};

// A scanner over the canned processor with a simulated sensor database loaded by command.
class Output : public ScannerTest {
protected:
    void SetUp() override
    {
        sim::SimSensor sensor;
        sensor.cameraWidth = 32;
        sensor.cameraHeight = 24;
        sim::WriteSensorDatabase(database, sim::SimSensorDatabase(sensor));
        outputBackend->processor = processor;
        backend = outputBackend;
    }

    void* Offline(bool loadDatabase = true)
    {
        void* handle = ConnectOffline();
        if (loadDatabase) {
            EXPECT_EQ(Write(handle, "SetLoadSdb=" + database), 0);
        }
        Access::SetStackMode(*scanner, true);
        return handle;
    }

    void* Online()
    {
        void* handle = ConnectOnline();
        EXPECT_EQ(Write(handle, "SetLoadSdbExpert=" + database), 0);
        Access::SetStackMode(*scanner, true);
        return handle;
    }

    int Cloud(void* handle, Buffers& buffers, int size, const std::string& mode = "XYZI")
    {
        return scanner->GetPointcloud(handle, &buffers.record, size, mode);
    }

    // A ready-made stack to hand to the processor.
    static std::shared_ptr<qor::IImageStack> Stack() { return std::make_shared<qor::ImageStackImpl>(); }

    TempDir files;
    const std::string database = files.file("sensor.bin");
    std::shared_ptr<OutputBackend> outputBackend = std::make_shared<OutputBackend>();
    std::shared_ptr<CannedProcessor> processor = std::make_shared<CannedProcessor>();
};

// Coordinates, intensities and confidences of the cloud, point by point in row order.
void ExpectCopied(const Buffers& buffers, const qor::IPointCloud& cloud, unsigned factor, bool withConfidence)
{
    const std::uint32_t width = cloud.GetWidth();
    for (std::uint32_t i = 0; i < width * cloud.GetHeight(); ++i) {
        const qor::Point3d p = cloud.GetPoint(i);
        const bool measured = p.z >= -1.0f;
        ASSERT_EQ(buffers.xyz[3 * i], measured ? p.x : 0.0) << i;
        ASSERT_EQ(buffers.xyz[3 * i + 2], measured ? p.z : -1.0) << i;
        // The full-grid pixel the point was taken from.
        const std::uint32_t pixel = (i / width) * factor * width * factor + (i % width) * factor;
        if (!buffers.intensity.empty()) {
            ASSERT_EQ(buffers.intensity[i], 100 + pixel) << i;
        }
        if (!buffers.confidence.empty()) {
            ASSERT_EQ(buffers.confidence[i], withConfidence ? pixel / 8.0f : 7.0f) << i;
        }
    }
}

struct SizeCase {
    const char* mode;
    bool intensity;
    bool confidence;
    int bytesPerPoint;
};

// The bytes each mode and set of buffers needs: an exact fit succeeds, one byte less answers -13.
TEST_F(Output, BuffersOfTheRightSizeGetTheCloudAndOneByteLessIsRefused)
{
    const SizeCase cases[] = {{"", true, true, 30},      {"XYZI", true, false, 26}, {"XYZI", true, true, 26},
                              {"C", true, true, 30},     {"C", false, true, 28},    {"XYZI ", true, false, 26},
                              {"xyzi", false, false, 24}};
    void* handle = Offline();
    Access::SetLoadedStack(*scanner, Stack());
    processor->cloud = MakeTestCloud(5, 4);
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string("mode '") + c.mode + "'");
        const bool confidenceMode = std::string(c.mode) != "XYZI";
        const int exact = 20 * c.bytesPerPoint;
        Buffers tight(20, c.intensity, c.confidence);
        EXPECT_EQ(Cloud(handle, tight, exact - 1, c.mode), -13);
        EXPECT_EQ(tight.xyz[0], 7.0); // nothing copied
        Buffers fit(20, c.intensity, c.confidence);
        ASSERT_EQ(Cloud(handle, fit, exact, c.mode), 0);
        EXPECT_EQ(Access::OutputMode(*scanner), confidenceMode ? 2u : 1u);
        EXPECT_EQ(processor->confidence, confidenceMode);
        ExpectCopied(fit, *processor->cloud, 1, confidenceMode);
    }
}

// A cloud that a filter reduced keeps full-size texture and confidences: the copies take the
// pixel each point came from and stop at the cloud's own size.
TEST_F(Output, IntensityAndConfidenceFollowAReducedCloudsGrid)
{
    void* handle = Offline();
    Access::SetLoadedStack(*scanner, Stack());
    processor->cloud = MakeTestCloud(4, 3, 2);
    Buffers buffers(12, true, true);
    ASSERT_EQ(Cloud(handle, buffers, 12 * 30, "C"), 0);
    ExpectCopied(buffers, *processor->cloud, 2, true);

    // Without a texture the intensities are 0.
    auto bare = MakeTestCloud(4, 3);
    bare->SetTexture(nullptr);
    processor->cloud = bare;
    ASSERT_EQ(Cloud(handle, buffers, 12 * 30, "C"), 0);
    EXPECT_EQ(buffers.intensity, std::vector<unsigned short>(12, 0));
}

// The first call that passes the checks, and the first after a new resize factor, fills the
// buffers over the camera region with invalid points, even when it then finds no stack; later
// calls leave what the cloud does not cover.
TEST_F(Output, FirstCallResetsTheBuffersOverTheCameraRegion)
{
    void* handle = Offline();
    ASSERT_EQ(Write(handle, "SetRoi1Width=8"), 0);
    ASSERT_EQ(Write(handle, "SetRoi1Height=4"), 0);
    Buffers buffers(32, true, true);
    EXPECT_EQ(Cloud(handle, buffers, 32 * 30), -102);
    for (std::size_t i = 0; i < 32; ++i) {
        ASSERT_EQ(buffers.xyz[3 * i + 2], -1.0);
        ASSERT_EQ(buffers.intensity[i], 0);
        ASSERT_EQ(buffers.confidence[i], 0.0f); // normal mode: zeroed because it fits
    }
    Access::SetLoadedStack(*scanner, Stack());
    processor->cloud = MakeTestCloud(2, 2);
    buffers.xyz.assign(buffers.xyz.size(), 7.0);
    ASSERT_EQ(Cloud(handle, buffers, 32 * 30), 0);
    EXPECT_EQ(buffers.xyz[3 * 4 + 2], 7.0);
    EXPECT_EQ(buffers.confidence[0], 0.0f); // normal mode never copies confidences

    // A new resize factor changes the cloud's size: the next call clears the buffers again.
    ASSERT_EQ(Write(handle, "SetSDKResizeFactorValue=2"), 0);
    ASSERT_EQ(Cloud(handle, buffers, 32 * 30), 0);
    EXPECT_EQ(buffers.xyz[3 * 4 + 2], -1.0);
    buffers.xyz.assign(buffers.xyz.size(), 7.0);
    ASSERT_EQ(Cloud(handle, buffers, 32 * 30), 0);
    EXPECT_EQ(buffers.xyz[3 * 4 + 2], 7.0);
}

// Offline the last stack and, with multi-exposure, the HDR stack are processed on every call;
// online each call consumes the oldest queued stack, even when its processing fails.
TEST_F(Output, StackChoiceOfflineOnlineAndMultiExposure)
{
    processor->cloud = MakeTestCloud(2, 2);
    Buffers buffers(4, false, false);
    {
        void* handle = Offline();
        const auto last = Stack();
        Access::SetLoadedStack(*scanner, last);
        EXPECT_EQ(Cloud(handle, buffers, 96), 0);
        EXPECT_EQ(Cloud(handle, buffers, 96), 0);
        EXPECT_EQ(processor->processed, (std::vector<std::shared_ptr<qor::IImageStack>>{last, last}));

        const auto hdr = std::make_shared<qor::HdrImageStackImpl>();
        scanner->Device()->GetSettings()->Set("CameraSettings:MultiExposureEnabled", "on");
        EXPECT_EQ(Cloud(handle, buffers, 96), -102);
        Access::SetHdrStack(*scanner, hdr);
        EXPECT_EQ(Cloud(handle, buffers, 96), 0);
        EXPECT_EQ(processor->processed.back(), hdr);
    }
    processor->processed.clear();
    void* handle = Online();
    const auto first = Stack(), second = Stack();
    Access::Enqueue(*scanner, first);
    Access::Enqueue(*scanner, second);
    processor->fail = true;
    EXPECT_EQ(Cloud(handle, buffers, 96), -1000);
    processor->fail = false;
    const auto previous = Access::PointCloud(*scanner);
    EXPECT_EQ(Cloud(handle, buffers, 95), -13); // still consumed, and the new cloud is current
    EXPECT_EQ(Access::PointCloud(*scanner), processor->cloud);
    EXPECT_EQ(processor->processed, (std::vector<std::shared_ptr<qor::IImageStack>>{first, second}));
    processor->cloud = MakeTestCloud(1, 1);
    EXPECT_EQ(Cloud(handle, buffers, 96), -102);
    EXPECT_NE(Access::PointCloud(*scanner), processor->cloud);
    EXPECT_EQ(Access::QueueSize(*scanner), 0u);
    (void)previous;
}

// The refusals in their order; a refused call still switches the output mode.
TEST_F(Output, RefusalsComeInOrderAndStillSwitchTheMode)
{
    Buffers buffers(4, false, false);
    void* handle = Offline(false);
    EXPECT_EQ(Cloud(handle, buffers, 96), -105);
    EXPECT_EQ(scanner->GetPointcloud(handle, nullptr, 96, ""), -105);
    ASSERT_EQ(Write(handle, "SetLoadSdb=" + database), 0);
    EXPECT_EQ(scanner->GetPointcloud(handle, nullptr, 96, ""), -11);
    int other = 0;
    EXPECT_EQ(Cloud(&other, buffers, 96), -2);
    Access::SetStackMode(*scanner, false);
    EXPECT_EQ(Cloud(handle, buffers, 96), -32);

    handle = Online();
    device->overheated = true;
    ASSERT_TRUE(WaitForStatus([](std::uint32_t s) { return (s & DeviceInterface::StatusOverheated) != 0; }));
    EXPECT_EQ(Cloud(handle, buffers, 96), -5);
    device->connected = false;
    ASSERT_TRUE(WaitForStatus([](std::uint32_t s) { return (s & DeviceInterface::StatusConnected) == 0; }));
    EXPECT_EQ(Cloud(handle, buffers, 96, "C"), -4);
    EXPECT_EQ(Access::OutputMode(*scanner), 2u);
    EXPECT_TRUE(processor->confidence);
}

// A rendered scene through the C API offline: the database loaded by command, the stack as the
// last stack, the sensor's own processing settings; every measured point lies on the truth.
TEST_F(Output, RenderedSceneMatchesItsTruthThroughTheCApi)
{
    const boost::filesystem::path previous = boost::filesystem::current_path();
    boost::filesystem::current_path(files.path()); // the processor reads "offset.txt" from here
    sim::SimSensor sensor;
    sensor.cameraWidth = 160;
    sensor.cameraHeight = 128;
    const sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
    sim::WriteSensorDatabase(database, content);
    outputBackend->processor = std::make_shared<qor::PointCloudProcessor>();
    std::shared_ptr<DeviceInterface> made;
    ScannerRegistry::Instance().SetFactories(
        [&](std::shared_ptr<ScannerBackend> b) { return made = std::make_shared<DeviceInterface>(std::move(b)); },
        [&] { return outputBackend; });
    void* handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Mirelta3D_WriteData(handle, ("SetLoadSdb=" + database).c_str()), 0);

    sim::RenderOptions options;
    options.width = sensor.cameraWidth;
    options.height = sensor.cameraHeight;
    options.frameCount = 16;
    options.format = sim::PixelFormat::Mono16;
    options.gcOffset = std::stoi(made->Device()->GetSettings()->Get("Test:GCOffset"));
    const sim::RenderedStack rendered =
        sim::StackRenderer(*content.calibration, options).Render(sim::Scene::TiltedPlane(480.0, 0.25, -0.15));
    Access::SetLoadedStack(*made, sim::MakeImageStack(rendered, options, sensor.serial));
    Access::SetStackMode(*made, true);

    const std::size_t points = std::size_t(options.width) * options.height;
    Buffers buffers(points, true, true);
    const int size = int(points * 30);
    EXPECT_EQ(Mirelta3D_GetPointCloud(handle, &buffers.record, size - 1, "C", 0), -13);
    ASSERT_EQ(Mirelta3D_GetPointCloud(handle, &buffers.record, size, "C", 0), 0);
    std::size_t measured = 0;
    for (std::size_t i = 0; i < points; ++i) {
        if (buffers.xyz[3 * i + 2] == -1.0)
            continue;
        ++measured;
        ASSERT_TRUE(rendered.lit.at<std::uint8_t>(int(i)));
        const cv::Vec3f truth = rendered.points.at<cv::Vec3f>(int(i));
        ASSERT_NEAR(buffers.xyz[3 * i], truth[0], 0.1) << i;
        ASSERT_NEAR(buffers.xyz[3 * i + 2], truth[2], 0.1) << i;
        ASSERT_GT(buffers.confidence[i], 0.0f) << i;
    }
    EXPECT_GT(measured, points / 2);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
    ScannerRegistry::Instance().SetFactories({}, {});
    boost::filesystem::current_path(previous);
}

// ---- camera images and the frame keeper

qor::IFramePtr Frame8(int width, int height, std::uint8_t first)
{
    cv::Mat pixels(height, width, CV_8U);
    for (int i = 0; i < width * height; ++i)
        pixels.at<std::uint8_t>(i) = static_cast<std::uint8_t>(first + i);
    return std::make_shared<qor::FrameCVImpl>(pixels);
}

// A FlyCapture2 frame whose camera embedded the cycle time of the given millisecond.
qor::IFramePtr FlyCapFrameAt(std::uint32_t ms)
{
    FlyCapture2::Image image(2, 2, FlyCapture2::PIXEL_FORMAT_MONO8);
    FlyCapture2::ImageMetadata metadata;
    metadata.embeddedTimeStamp = ((ms / 1000) << 25) | ((ms % 1000 * 8) << 12) | 77u;
    metadata.embeddedFrameCounter = 5;
    image.SetMetadata(metadata);
    return std::make_shared<qor::FrameFlyCapImpl>(image, false);
}

TEST(FrameGetter, KeepsTheNewestFrameAndHandsEachOutOnceAsACopy)
{
    FrameGetter keeper;
    qor::IFramePtr out;
    EXPECT_FALSE(keeper.getData(out));
    EXPECT_EQ(keeper.getLastFrameTimestamp(), 0u);
    const auto older = Frame8(2, 2, 1), newer = Frame8(2, 2, 9);
    keeper.OnFrameReady(older);
    keeper.OnFrameReady(newer);
    keeper.OnFrameReady(nullptr);
    ASSERT_TRUE(keeper.getData(out));
    EXPECT_NE(out, newer);
    EXPECT_EQ(*static_cast<const std::uint8_t*>(out->GetData()), 9);
    EXPECT_FALSE(keeper.getData(out));
    keeper.OnFrameReady(FlyCapFrameAt(3500));
    EXPECT_EQ(keeper.getLastFrameTimestamp(), 5u); // the frame's own stamp: its counter
    EXPECT_EQ(keeper.getLastFrameTimeMs(), 3500u); // its own clock in milliseconds
    keeper.resetFrame();
    EXPECT_FALSE(keeper.getData(out));
}

TEST(FrameGetter, FlyCaptureFramesCountMillisecondsByTheirCycleTime)
{
    for (const std::uint32_t ms : {0u, 999u, 1000u, 127999u})
        EXPECT_EQ(FrameGetter::FrameTimeMs(*FlyCapFrameAt(ms)), ms);
    EXPECT_EQ(FrameGetter::FrameTimeMs(*Frame8(2, 2, 0)), 0u);
}

class CameraImage : public Output {
protected:
    void* OnlineCameraMode()
    {
        void* handle = ConnectOnline();
        Access::SetFrameWait(*scanner, std::chrono::milliseconds(20));
        return handle;
    }
    // Delivers a frame the way the continuous grabber does.
    void Deliver(const qor::IFramePtr& frame)
    {
        auto* listener = static_cast<ListenerGrabber&>(*outputBackend->grabber).listener;
        ASSERT_EQ(listener, &Access::Keeper(*scanner));
        listener->OnFrameReady(frame);
    }
};

TEST_F(CameraImage, NewestFrameIntoAnExactBufferOnceAndRefusals)
{
    void* handle = OnlineCameraMode();
    std::vector<std::uint8_t> buffer(12, 0);
    Deliver(Frame8(4, 3, 1));
    Deliver(Frame8(4, 3, 50));
    EXPECT_EQ(scanner->GetCameraImage(handle, buffer.data(), 11, ""), -13);
    EXPECT_EQ(buffer[0], 0);
    Deliver(Frame8(4, 3, 50));
    ASSERT_EQ(scanner->GetCameraImage(handle, buffer.data(), 12, "any"), 0);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(buffer[i], 50 + i);
    const cv::Mat last = Access::CameraImage(*scanner);
    EXPECT_EQ(std::vector<std::uint8_t>(last.data, last.data + last.total()), buffer);
    EXPECT_EQ(scanner->GetCameraImage(handle, buffer.data(), 12, ""), -6); // the frame went once

    Deliver(Frame8(4, 3, 0));
    Access::SetDistortionMode(*scanner, 1); // no database: no camera matrix
    EXPECT_EQ(scanner->GetCameraImage(handle, buffer.data(), 12, ""), -1000);
    EXPECT_EQ(scanner->GetCameraImage(nullptr, buffer.data(), 12, ""), -2);
    Access::SetStackMode(*scanner, true);
    EXPECT_EQ(scanner->GetCameraImage(handle, buffer.data(), 12, ""), -32);
}

TEST_F(CameraImage, StoppingTheAcquisitionDropsTheWaitingFrame)
{
    void* handle = OnlineCameraMode();
    std::vector<std::uint8_t> buffer(12, 0);
    ASSERT_EQ(scanner->WriteData(handle, "SetAcquisitionStart=1"), 0);
    Deliver(Frame8(4, 3, 7));
    ASSERT_EQ(scanner->WriteData(handle, "SetAcquisitionStop"), 0);
    ASSERT_EQ(scanner->WriteData(handle, "SetAcquisitionStart=1"), 0);
    EXPECT_EQ(scanner->GetCameraImage(handle, buffer.data(), 12, ""), -6);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(CameraImage, UndistortedWithTheDatabasesCameraMatrix)
{
    void* handle = Online();
    Access::SetStackMode(*scanner, false);
    Access::SetDistortionMode(*scanner, 1);
    std::vector<std::uint8_t> buffer(32 * 24);
    cv::Mat flat(24, 32, CV_8U, cv::Scalar(200));
    Deliver(std::make_shared<qor::FrameCVImpl>(flat));
    ASSERT_EQ(scanner->GetCameraImage(handle, buffer.data(), int(buffer.size()), ""), 0);
    // A flat image stays flat around the principal point after the remap.
    EXPECT_EQ(buffer[12 * 32 + 16], 200);
}

TEST_F(CameraImage, OfflineCyclesThroughTheLastStacksFrames)
{
    void* handle = Offline(false);
    Access::SetStackMode(*scanner, false);
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->SetFramesRequired(3);
    for (std::uint8_t k = 0; k < 3; ++k)
        stack->Push(Frame8(2, 1, std::uint8_t(10 * k)));
    Access::SetLoadedStack(*scanner, stack);
    std::uint8_t pixels[2] = {};
    std::vector<int> seen;
    for (int call = 0; call < 4; ++call) {
        ASSERT_EQ(scanner->GetCameraImage(handle, pixels, 2, ""), 0);
        seen.push_back(pixels[0]);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 0}));
    auto shorter = std::make_shared<qor::ImageStackImpl>();
    shorter->SetFramesRequired(1);
    shorter->Push(Frame8(2, 1, 99));
    ASSERT_EQ(scanner->GetCameraImage(handle, pixels, 2, ""), 0); // counter at 2
    Access::SetLoadedStack(*scanner, shorter);
    ASSERT_EQ(scanner->GetCameraImage(handle, pixels, 2, ""), 0);
    EXPECT_EQ(pixels[0], 99);
}

TEST_F(CameraImage, NextFrameWaitsForAFrameNewEnough)
{
    OnlineCameraMode();
    qor::IFramePtr frame;
    unsigned long timeMs = 0;
    Deliver(FlyCapFrameAt(1020));
    EXPECT_EQ(Access::NextFrame(*scanner, 30, 50, 1000, frame, timeMs), -6); // too early: dropped
    EXPECT_EQ(timeMs, 1020u);
    Deliver(FlyCapFrameAt(1100));
    EXPECT_EQ(Access::NextFrame(*scanner, 30, 50, 1000, frame, timeMs), 0);
    EXPECT_EQ(timeMs, 1100u);
    Deliver(FlyCapFrameAt(2000));
    EXPECT_EQ(Access::NextFrame(*scanner, 5, 0, 0, frame, timeMs), -6);
}

} // namespace
} // namespace qortest
