#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "ScannerFixture.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"
#include "qor/IContinuousFrameGrabber.h"
#include "qor/IImageStackGrabber.h"
#include "reconstruction/PointCloudImpl.h"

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
    static bool StackMode(const DeviceInterface& scanner) { return scanner.stackMode_ == 1; }
    static bool AcquisitionRunning(const DeviceInterface& scanner) { return scanner.acquisitionRunning_; }
};

// In a namespace of their own: other scanner tests have scripted cameras of the same names.
namespace qortest::periphery {

using Access = DeviceInterfacePeripheryAccess;

// A cloud of width x height points: point i at (i, -i / 2, 10 i) unless listed as invalid, with a
// 16-bit texture of 100 + i and confidences of i / 4.
inline std::shared_ptr<qor::PointCloudImpl> MakeCloud(std::uint32_t width, std::uint32_t height,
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

inline std::shared_ptr<qor::IImageStack> OneFrameStack(int width, int height)
{
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->SetFramesRequired(1);
    stack->Push(std::make_shared<qor::FrameCVImpl>(cv::Mat(height, width, CV_8U, cv::Scalar(9))));
    return stack;
}

// A frame with a time stamp in nanoseconds, kept by its copies.
class StampedFrame : public qor::FrameCVImpl {
public:
    StampedFrame(const cv::Mat& image, std::uint64_t stamp) : FrameCVImpl(image), stamp_(stamp) {}
    std::uint64_t GetTimeStamp() const override { return stamp_; }
    qor::IFramePtr Clone() const override { return std::make_shared<StampedFrame>(GetMat(false), stamp_); }

private:
    std::uint64_t stamp_;
};

// A live camera over a scripted scene, as the scanner's continuous grabber: each pixel is its
// scene value (16-bit counts per microsecond of exposure, with the LED on or off) x exposure (us)
// x gain, rounded and clipped to 16 bits. It renders with the exposure and gain the scanner last
// wrote and the LED as the board last set it, a frame every 2 ms from Start to Stop.
class SceneCamera : public qor::IContinuousFrameGrabber {
public:
    struct Scene {
        cv::Mat ledOn;  // CV_32F
        cv::Mat ledOff; // CV_32F, of the same size
    };

    // 128 x 128 pixels in 128 rows of reflectance 0.1 to 1.0 (times scale), the same with the LED
    // on or off.
    static Scene Ramp(double scale = 1.0)
    {
        cv::Mat rows(128, 128, CV_32F);
        for (int row = 0; row < 128; ++row)
            rows.row(row).setTo(cv::Scalar(Reflectance(row) * 7.37 * scale));
        return {rows, rows};
    }
    static double Reflectance(int row) { return 0.1 + 0.9 * row / 127.0; }

    ~SceneCamera() override { Stop(); }

    // Before the scanner starts the camera.
    void SetScene(Scene scene) { scene_ = std::move(scene); }

    // The image the camera delivers with this exposure, gain and LED state.
    cv::Mat Image(double exposureUs, double gainDb, bool led) const
    {
        cv::Mat image;
        (led ? scene_.ledOn : scene_.ledOff).convertTo(image, CV_16U, exposureUs * std::pow(10.0, gainDb / 20));
        return image;
    }

    void CaptureDevice(const std::shared_ptr<qor::IDevice>& device) override
    {
        settings_ = device->GetSettings();
        device_ = std::dynamic_pointer_cast<OnlineDevice>(device);
    }
    bool Grabbing() const override { return running_; }
    void SetFrameListener(qor::IFrameReadyEventListener* listener) override { listener_ = listener; }
    void Start() override
    {
        Stop();
        ++starts;
        startedWith.push_back({settings_->GetUserSetting("settings:ledpower", "current", false), LedOn()});
        if (startFails)
            throw std::runtime_error("camera start failed");
        running_ = true;
        if (!delivers)
            return;
        {
            const std::lock_guard<std::mutex> lock(exposuresMutex_);
            exposures_.clear();
        }
        thread_ = std::thread([this] {
            while (running_) {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                qor::IFrameReadyEventListener* listener = listener_;
                const bool led = LedOn();
                if (listener && (led || deliversWithLedOff))
                    listener->OnFrameReady(std::make_shared<StampedFrame>(
                        Render(led), std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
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

    // The exposures the frames since the last Start were taken with, each once, in order.
    std::vector<double> Exposures() const
    {
        const std::lock_guard<std::mutex> lock(exposuresMutex_);
        return exposures_;
    }

    struct StartState {
        std::string ledPower;
        bool ledOn;
        bool operator==(const StartState& other) const { return ledPower == other.ledPower && ledOn == other.ledOn; }
    };
    // The LED power setting and LED state at each Start (called on the scanner's worker thread).
    std::vector<StartState> startedWith;
    // Faults: no frames at all, none while the LED is off, a Start that throws.
    bool delivers = true;
    bool deliversWithLedOff = true;
    bool startFails = false;
    std::atomic<int> starts{0};

private:
    bool LedOn() const { return !device_ || device_->ledOn; }
    cv::Mat Render(bool led)
    {
        const double exposure = std::stod(settings_->GetUserSetting("settings:exposuretime", "current", false));
        const double gain = std::stod(settings_->GetUserSetting("settings:gain", "current", false));
        {
            const std::lock_guard<std::mutex> lock(exposuresMutex_);
            if (exposures_.empty() || exposures_.back() != exposure)
                exposures_.push_back(exposure);
        }
        return Image(exposure, gain, led);
    }

    Scene scene_ = Ramp();
    std::shared_ptr<qor::ISettings> settings_;
    std::shared_ptr<OnlineDevice> device_;
    std::atomic<qor::IFrameReadyEventListener*> listener_{nullptr};
    std::atomic<bool> running_{false};
    mutable std::mutex exposuresMutex_;
    std::vector<double> exposures_;
    std::thread thread_;
};

// A stack grabber that only remembers whether it runs.
class IdleStackGrabber : public qor::IImageStackGrabber {
public:
    void CaptureDevice(const std::shared_ptr<qor::IDevice>&) override {}
    void Start() override
    {
        running = true;
        ++starts;
    }
    void Stop() override { running = false; }
    qor::IImageStackPtr Grab(bool) override { return nullptr; }
    const qor::StackGrabberStatistics& GetGrabbingStatistics() override { return statistics_; }
    void setHdrMode(bool) override {}

    std::atomic<bool> running{false};
    std::atomic<int> starts{0};

private:
    qor::StackGrabberStatistics statistics_;
};

class LiveBackend : public FakeBackend {
public:
    std::shared_ptr<qor::IContinuousFrameGrabber> CreateContinuousFrameGrabber() override { return camera; }
    std::shared_ptr<qor::IImageStackGrabber> CreateImageStackGrabber(const qor::StackGrabberTiming&) override
    {
        return stackGrabber;
    }

    const std::shared_ptr<SceneCamera> camera = std::make_shared<SceneCamera>();
    const std::shared_ptr<IdleStackGrabber> stackGrabber = std::make_shared<IdleStackGrabber>();
};

// An online scanner over the scripted camera, with short settling delays and frame waits.
class LiveScannerTest : public ScannerTest {
protected:
    LiveScannerTest()
    {
        backend = live;
        handle = ConnectOnline();
        settings = device->GetSettings();
        FramesWithin(kFramesArrive);
    }
    ~LiveScannerTest() override { camera->Stop(); }

    // How long a run waits for each frame. Runs that get their frames wait long enough for any
    // load on the machine; runs that are to time out (the camera delivers none) use a short wait.
    static constexpr int kFramesArrive = 20000;
    static constexpr int kNoFrames = 100;
    void FramesWithin(int frameWaitMs)
    {
        DeviceInterface::PeripheryTiming timing;
        timing.settlingDelayMs = 20;
        timing.frameWaitMs = frameWaitMs;
        Access::SetTiming(*scanner, timing);
    }

    double Current(const std::string& path) { return std::stod(settings->GetUserSetting(path, "current", false)); }

    const std::shared_ptr<LiveBackend> live = std::make_shared<LiveBackend>();
    SceneCamera* const camera = live->camera.get();
    void* handle = nullptr;
    std::shared_ptr<qor::ISettings> settings;
    TempDir dir;
};

} // namespace qortest::periphery
