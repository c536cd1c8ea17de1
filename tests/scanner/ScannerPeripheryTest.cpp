#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>

#include "Mirelta3D.h"
#include "ScannerFixture.h"
#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "sim/FakeNetworkBoard.h"
#include "support/ScopedEnvironment.h"

// The scanner's periphery state, set and read directly by the tests.
class DeviceInterfacePeripheryAccess {
public:
    static void SetPointCloud(DeviceInterface& scanner, std::shared_ptr<qor::IPointCloud> cloud)
    {
        scanner.pointCloud_.Set(std::move(cloud));
    }
    static void SetFormat(DeviceInterface& scanner, const std::string& format)
    {
        scanner.pointCloudFormat_.Set(format);
    }
    static void SetCameraImage(DeviceInterface& scanner, const cv::Mat& image) { scanner.cameraImage_.Set(image); }
    static void SetLoadedStack(DeviceInterface& scanner, std::shared_ptr<qor::IImageStack> stack)
    {
        scanner.loadedStack_.Set(std::move(stack));
    }
    static void SetCalibration(DeviceInterface& scanner, const cv::Mat& cameraMatrix, const cv::Mat& distortion)
    {
        const std::lock_guard<std::mutex> lock(scanner.calibrationMutex_);
        scanner.cameraMatrix_ = cameraMatrix;
        scanner.distortion_ = distortion;
    }
    static void SetTiming(DeviceInterface& scanner, DeviceInterface::PeripheryTiming timing)
    {
        scanner.peripheryTiming_ = timing;
    }
    static void SetFadingPath(DeviceInterface& scanner, const std::string& path) { scanner.fadingAnalysisPath_ = path; }
    static void SaveContainer(DeviceInterface& scanner, const std::string& directory)
    {
        scanner.saveImageStackContainer(directory);
    }
};

using Access = DeviceInterfacePeripheryAccess;

namespace qortest {
namespace {

// A frame with a time stamp in nanoseconds, kept by its copies.
class StampedFrame : public qor::FrameCVImpl {
public:
    StampedFrame(const cv::Mat& image, std::uint64_t stamp) : FrameCVImpl(image), stamp_(stamp) {}
    std::uint64_t GetTimeStamp() const override { return stamp_; }
    qor::IFramePtr Clone() const override { return std::make_shared<StampedFrame>(GetMat(false), stamp_); }

private:
    std::uint64_t stamp_;
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// A cloud of width x height points: point i at (i, -i / 2, 10 i) unless listed as invalid, with a
// 16-bit texture of 100 + i and confidences of i / 4.
std::shared_ptr<qor::PointCloudImpl> MakeCloud(std::uint32_t width, std::uint32_t height,
                                               const std::vector<int>& invalid = {})
{
    cv::Mat texture(int(height), int(width), CV_16U);
    cv::Mat confidence(int(height), int(width), CV_32F);
    for (int i = 0; i < int(width * height); ++i) {
        texture.at<std::uint16_t>(i) = std::uint16_t(100 + i);
        confidence.at<float>(i) = float(i) / 4;
    }
    auto cloud =
        std::make_shared<qor::PointCloudImpl>(width, height, std::make_shared<qor::FrameCVImpl>(texture), false);
    for (int i = 0; i < int(width * height); ++i)
        if (std::find(invalid.begin(), invalid.end(), i) == invalid.end())
            cloud->PushPoint({float(i), -float(i) / 2, 10.0f * i, 0.0f}, i);
    cloud->SetConfidence(confidence);
    return cloud;
}

std::shared_ptr<qor::IImageStack> OneFrameStack(int width, int height)
{
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->SetFramesRequired(1);
    stack->Push(std::make_shared<qor::FrameCVImpl>(cv::Mat(height, width, CV_8U, cv::Scalar(9))));
    return stack;
}

class ScannerFilesTest : public ScannerTest {
protected:
    ScannerFilesTest() { handle = ConnectOffline(); }

    int SavePointCloud(const std::string& format, const std::string& path)
    {
        Access::SetFormat(*scanner, format);
        return Write(handle, "SavePointCloud=" + path);
    }

    void* handle = nullptr;
    TempDir dir;
};

TEST_F(ScannerFilesTest, PointCloudTextHasOneTabEndedFieldPerFormatLetter)
{
    Access::SetPointCloud(*scanner, MakeCloud(3, 1, {1}));
    const struct {
        std::string format;
        std::string expected;
    } cases[] = {
        {"XYZ", "0.0000\t-0.0000\t0.0000\t\n0.0000\t0.0000\t-1.0000\t\n2.0000\t-1.0000\t20.0000\t\n"},
        {"XYZNN", "0.0000\t-0.0000\t0.0000\t\t\t\n2.0000\t-1.0000\t20.0000\t\t\t\n"}, // z 0 stays, z -1 goes
        {"ZI", "0.0000\t100\t\n-1.0000\t101\t\n20.0000\t102\t\n"},
        {"ZC", "0.0000\t0.0000\t\n-1.0000\t0.2500\t\n20.0000\t0.5000\t\n"},
        {"", "\n\n\n"},
    };
    for (const auto& each : cases) {
        const std::string path = dir.file("cloud.txt");
        ASSERT_EQ(SavePointCloud(each.format, path), 0);
        EXPECT_EQ(ReadText(path), each.expected) << each.format;
    }
}

TEST_F(ScannerFilesTest, IntensityAndConfidenceColumnsStayEmptyWithoutDataOfTheCloudsSize)
{
    auto cloud = std::make_shared<qor::PointCloudImpl>(2, 1, nullptr, false);
    cv::Mat tooSmall(1, 1, CV_32F, cv::Scalar(3));
    cloud->SetConfidence(tooSmall);
    Access::SetPointCloud(*scanner, cloud);
    ASSERT_EQ(SavePointCloud("IC", dir.file("cloud.txt")), 0);
    EXPECT_EQ(ReadText(dir.file("cloud.txt")), "\t\t\n\t\t\n");
}

TEST_F(ScannerFilesTest, MissingSourcesWriteNothingAndAnswerSuccess)
{
    for (const std::string command : {"SavePointCloud", "SaveTIFF", "SaveZMap", "SaveCameraImage"}) {
        EXPECT_EQ(Write(handle, command + "=" + dir.file(command + ".png")), 0) << command;
        EXPECT_FALSE(Exists(dir.file(command + ".png"))) << command;
    }
}

TEST_F(ScannerFilesTest, TiffHoldsXYAndZSlicesOfTheCloud)
{
    Access::SetPointCloud(*scanner, MakeCloud(3, 2, {4}));
    const std::string path = dir.file("cloud"); // used as given, no extension added
    ASSERT_EQ(Write(handle, "SaveTIFF=" + path), 0);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::vector<std::vector<float>> slices;
    do {
        std::uint32_t width = 0, height = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        ASSERT_EQ(width, 3u);
        ASSERT_EQ(height, 2u);
        ASSERT_EQ(TIFFScanlineSize(tiff), tmsize_t(3 * sizeof(float)));
        std::vector<float> slice(6);
        for (std::uint32_t row = 0; row < height; ++row)
            ASSERT_EQ(TIFFReadScanline(tiff, slice.data() + row * 3, row), 1);
        slices.push_back(slice);
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices[0], (std::vector<float>{0, 1, 2, 3, 0, 5}));
    EXPECT_EQ(slices[1], (std::vector<float>{0, -0.5f, -1, -1.5f, 0, -2.5f}));
    EXPECT_EQ(slices[2], (std::vector<float>{0, 10, 20, 30, 0, 50}));
}

TEST_F(ScannerFilesTest, ZMapIsTheUndistortedDepthIn16Bits)
{
    const int width = 8, height = 6;
    Access::SetLoadedStack(*scanner, OneFrameStack(width, height));
    auto cloud = std::make_shared<qor::PointCloudImpl>(width, height, nullptr, false);
    for (int i = 0; i < width * height; ++i)
        cloud->PushPoint({0, 0, i == 5 ? -1.0f : i == 7 ? 70000.0f : 10.4f * i, 0}, i);
    Access::SetPointCloud(*scanner, cloud);
    Access::SetCalibration(*scanner, (cv::Mat_<float>(3, 3) << 100, 0, 4, 0, 100, 3, 0, 0, 1),
                           cv::Mat::zeros(4, 1, CV_32F));
    const std::string path = dir.file("zmap.png");
    ASSERT_EQ(Write(handle, "SaveZMap=" + path), 0);
    const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.type(), CV_16U);
    ASSERT_EQ(image.size(), cv::Size(width, height));
    EXPECT_EQ(image.at<std::uint16_t>(0, 2), 21);    // 20.8 rounded
    EXPECT_EQ(image.at<std::uint16_t>(0, 5), 0);     // no measurement
    EXPECT_EQ(image.at<std::uint16_t>(0, 7), 65535); // clamped
    EXPECT_EQ(image.at<std::uint16_t>(4, 3), 364);   // point 35
}

TEST_F(ScannerFilesTest, ZMapWithoutCalibrationFailsWithoutAFile)
{
    Access::SetLoadedStack(*scanner, OneFrameStack(2, 2));
    Access::SetPointCloud(*scanner, MakeCloud(2, 2));
    EXPECT_EQ(Write(handle, "SaveZMap=" + dir.file("zmap.png")), -1000);
    EXPECT_FALSE(Exists(dir.file("zmap.png")));
}

TEST_F(ScannerFilesTest, CameraImageIsTheLastImageHandedOut)
{
    cv::Mat image(4, 5, CV_8U);
    for (int i = 0; i < 20; ++i)
        image.at<std::uint8_t>(i) = std::uint8_t(i * 12 + 1);
    Access::SetCameraImage(*scanner, image);
    const std::string path = dir.file("camera.png");
    ASSERT_EQ(Write(handle, "SaveCameraImage=" + path), 0);
    const cv::Mat read = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), CV_8U);
    EXPECT_EQ(cv::countNonZero(read != image), 0);
}

TEST_F(ScannerFilesTest, ContainerNameRefusesNumbersThatLeaveTheDirectory)
{
    Access::SetLoadedStack(*scanner, OneFrameStack(2, 2));
    const auto settings = scanner->Device()->GetSettings();
    settings->SetUserSetting("general", "serialnumber", "12", true);
    for (const std::string order : {"../up", "a/b"}) {
        settings->SetUserSetting("general", "ordernumber", order, true);
        EXPECT_THROW(Access::SaveContainer(*scanner, dir.path().string()), qor::ExceptionImpl) << order;
    }
    settings->SetUserSetting("general", "ordernumber", "QX7", true);
    Access::SaveContainer(*scanner, dir.path().string());
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path().string())) {
        EXPECT_EQ(entry.path().filename().string().rfind("QX7_12_Container_", 0), 0u) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// A live camera over a scripted scene, as the scanner's continuous grabber: 128 rows of
// reflectance 0.1 to 1.0, each pixel reflectance x exposure (us) x gain x kSceneScale, clipped to
// 16 bits, rendered with the exposure and gain the scanner last wrote, a frame every 2 ms from
// Start to Stop. A camera that does not deliver streams no frames at all.
class ScriptedCamera : public qor::IContinuousFrameGrabber {
public:
    static constexpr double kSceneScale = 7.37;

    ~ScriptedCamera() override { Stop(); }

    void CaptureDevice(const std::shared_ptr<qor::IDevice>& device) override { settings_ = device->GetSettings(); }
    bool Grabbing() const override { return running_; }
    void SetFrameListener(qor::IFrameReadyEventListener* listener) override { listener_ = listener; }
    void Start() override
    {
        Stop();
        ++starts;
        running_ = true;
        if (!delivers)
            return;
        thread_ = std::thread([this] {
            while (running_) {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                if (qor::IFrameReadyEventListener* listener = listener_)
                    listener->OnFrameReady(std::make_shared<StampedFrame>(
                        Render(), std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void Stop() override
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    qor::ContinuousGrabberStatistics GetStatistics() const override { return {}; }

    static double Reflectance(int row) { return 0.1 + 0.9 * row / 127.0; }
    // The fraction of pixels at or above value with this exposure and gain.
    static double FractionAtLeast(double value, double exposure, double gain)
    {
        int rows = 0;
        for (int row = 0; row < 128; ++row)
            rows += Brightness(row, exposure, gain) >= value ? 1 : 0;
        return rows / 128.0;
    }
    static double Brightness(int row, double exposure, double gain)
    {
        return std::min(65535.0, Reflectance(row) * exposure * kSceneScale * std::pow(10.0, gain / 20));
    }

    bool delivers = true;
    int starts = 0;

private:
    cv::Mat Render() const
    {
        const double exposure = std::stod(settings_->GetUserSetting("settings:exposuretime", "current", false));
        const double gain = std::stod(settings_->GetUserSetting("settings:gain", "current", false));
        cv::Mat image(128, 128, CV_16U);
        for (int row = 0; row < 128; ++row)
            image.row(row).setTo(cv::Scalar(Brightness(row, exposure, gain)));
        return image;
    }

    std::shared_ptr<qor::ISettings> settings_;
    std::atomic<qor::IFrameReadyEventListener*> listener_{nullptr};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class LiveBackend : public FakeBackend {
public:
    std::shared_ptr<qor::IContinuousFrameGrabber> CreateContinuousFrameGrabber() override { return camera; }

    const std::shared_ptr<ScriptedCamera> camera = std::make_shared<ScriptedCamera>();
};

class LiveScannerTest : public ScannerTest {
protected:
    LiveScannerTest()
    {
        backend = live;
        handle = ConnectOnline();
        settings = device->GetSettings();
        DeviceInterface::PeripheryTiming timing;
        timing.settlingDelayMs = 20;
        timing.frameWaitMs = 500;
        Access::SetTiming(*scanner, timing);
    }
    ~LiveScannerTest() override { camera->Stop(); }

    double Current(const std::string& path) { return std::stod(settings->GetUserSetting(path, "current", false)); }

    const std::shared_ptr<LiveBackend> live = std::make_shared<LiveBackend>();
    ScriptedCamera* const camera = live->camera.get();
    void* handle = nullptr;
    std::shared_ptr<qor::ISettings> settings;
    TempDir dir;
};

TEST_F(LiveScannerTest, AutoExposureConvergesFromTooDarkAndTooBright)
{
    for (const std::string start : {"1000", "20000", "5000"}) {
        ASSERT_EQ(Write(handle, "SetExposureTime=" + start), 0);
        ASSERT_EQ(Write(handle, "SetGain=6"), 0);
        ASSERT_EQ(Write(handle, "SetAutoExposure"), 0) << start;
        const double exposure = Current("settings:exposuretime");
        const double gain = Current("settings:gain");
        EXPECT_GE(exposure, 1000) << start;
        EXPECT_LE(exposure, 20000) << start;
        EXPECT_EQ(gain, 0) << start; // no gain needed within the exposure range
        // The correction lifts the brightest percent to full scale: at most two of the 128 rows clip.
        EXPECT_LE(ScriptedCamera::FractionAtLeast(65535, exposure, gain), 2 / 128.0) << start << " saturated";
        EXPECT_GE(ScriptedCamera::FractionAtLeast(3277 * 16, exposure, gain), 0.1) << start << " too dark";
        // Started for the run only: stopped again afterwards.
        EXPECT_FALSE(camera->Grabbing()) << start;
        EXPECT_EQ(scanner->Status() & DeviceInterface::StatusAcquiring, 0u) << start;
    }
}

TEST_F(LiveScannerTest, AutoExposureTimesOutWithoutFrames)
{
    camera->delivers = false;
    ASSERT_EQ(Write(handle, "SetAutoExposure"), -6);
}

TEST_F(LiveScannerTest, FadingAnalysisAppendsOneBlockPerLedPowerLevel)
{
    const std::string path = dir.file("FadingAnalysis.txt");
    Access::SetFadingPath(*scanner, path);
    settings->SetUserSetting("settings:ledpower", "min", "10", false);
    settings->SetUserSetting("settings:ledpower", "max", "15", false);
    ASSERT_EQ(Write(handle, "SetExposureTime=1000"), 0);
    ASSERT_EQ(Write(handle, "AnalyzeFading"), 0);
    ASSERT_EQ(Write(handle, "AnalyzeFading"), 0);
    EXPECT_EQ(camera->starts, 6); // once per level
    EXPECT_FALSE(camera->Grabbing());
    std::istringstream lines(ReadText(path));
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    ASSERT_EQ(all.size(), 2u * 3 * 82);
    double mean = 0;
    for (int row = 0; row < 128; ++row)
        mean += std::round(ScriptedCamera::Brightness(row, 1000, 0)) / 128;
    for (int block = 0; block < 6; ++block) {
        const std::size_t first = std::size_t(block) * 82;
        EXPECT_EQ(all[first], "LED Power: " + std::to_string(15 - 2 * (block % 3)));
        EXPECT_EQ(all[first + 1], "time \t avgIntensity: ");
        long previous = -1;
        for (std::size_t line = first + 2; line < first + 82; ++line) {
            const auto tab = all[line].find('\t');
            ASSERT_NE(tab, std::string::npos) << all[line];
            const long time = std::stol(all[line].substr(0, tab));
            EXPECT_GE(time, previous);
            previous = time;
            EXPECT_NEAR(std::stod(all[line].substr(tab + 1)), mean, 0.01);
        }
    }
}

TEST_F(LiveScannerTest, FadingAnalysisTimesOutWithoutFrames)
{
    const std::string path = dir.file("FadingAnalysis.txt");
    Access::SetFadingPath(*scanner, path);
    camera->delivers = false;
    EXPECT_EQ(Write(handle, "AnalyzeFading"), -6);
    EXPECT_FALSE(Exists(path));
}

using qortest::ScopedEnvironment;

// Two fake boards, each answering the discovery of one of two loopback addresses.
class ListDevicesTest : public ::testing::Test {
protected:
    ListDevicesTest()
    {
        first.SetDiscoveryPeer("127.0.0.1");
        second.SetDiscoveryPeer("127.0.0.2");
        first.SetDiscoveryAnswers({firstAnswer});
        second.SetDiscoveryAnswers({secondAnswer});
        environment.Set("QOR_BOARD_BROADCAST", "127.0.0.1");
        environment.Set("QOR_BOARD_DISCOVERY_PORT", std::to_string(first.DiscoveryPort()));
        environment.Set("QOR_BOARD_MORE_DISCOVERY_TARGETS", "127.0.0.1:" + std::to_string(second.DiscoveryPort()));
        environment.Set("QOR_BOARD_LOCAL_DISCOVERY_PORT", "0");
        environment.Set("QOR_BOARD_LOCAL_ADDRESSES", "127.0.0.1,127.0.0.2");
        environment.Set("QOR_BOARD_LISTING_TIMEOUT_MS", "3000"); // returns as soon as a board answers
    }

    int List(const std::string& command, std::string& answer, int size = 4096)
    {
        std::vector<char> buffer(std::size_t(size) + 1, '#');
        const int result = Mirelta3D_ReadData(nullptr, command.c_str(), buffer.data(), size);
        answer = result == 0 ? std::string(buffer.data()) : std::string();
        EXPECT_EQ(buffer[std::size_t(size)], '#') << "written past the buffer";
        return result;
    }

    const std::string firstAnswer = sim::FakeNetworkBoard::DiscoveryAnswer("11111", "127.0.0.1", "4001");
    const std::string secondAnswer = sim::FakeNetworkBoard::DiscoveryAnswer("22222", "127.0.0.1", "4002");
    sim::FakeNetworkBoard first;
    sim::FakeNetworkBoard second;
    ScopedEnvironment environment;
};

TEST_F(ListDevicesTest, ListsTheBoardsOfEveryLocalAddressInOrder)
{
    std::string answer;
    ASSERT_EQ(List("ListDevices", answer), 0);
    EXPECT_EQ(answer, firstAnswer + secondAnswer);
    ASSERT_EQ(List("ListDevices=127.0.0.2", answer), 0);
    EXPECT_EQ(answer, secondAnswer);
}

TEST_F(ListDevicesTest, AnswersThatDoNotFitTheBufferAreNotCopied)
{
    std::string answer;
    const int exact = int(firstAnswer.size() + secondAnswer.size() + 1);
    EXPECT_EQ(List("ListDevices", answer, exact - 1), -13);
    ASSERT_EQ(List("ListDevices", answer, exact), 0);
    EXPECT_EQ(answer, firstAnswer + secondAnswer);
}

TEST_F(ListDevicesTest, TheConfiguredTimeOutBoundsASilentAddress)
{
    first.SetDiscoveryAnswers({});
    environment.Set("QOR_BOARD_LISTING_TIMEOUT_MS", "20");
    second.SetDiscoveryDelay(std::chrono::milliseconds(500));
    std::string answer;
    ASSERT_EQ(List("ListDevices", answer), 0);
    EXPECT_EQ(answer, "");
}

} // namespace
} // namespace qortest
