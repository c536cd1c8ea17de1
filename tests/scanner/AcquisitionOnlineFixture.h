#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScannerFixture.h"
#include "device/ContinuousFrameGrabberImpl.h"
#include "device/DeviceSpinFixture.h"
#include "device/ImageStackGrabberImpl.h"
#include "support/TempDir.h"

namespace qortest {

// The scanner's waits for tests: no pause after a grabber's start, frames looked for often.
inline DeviceInterface::Timing AcquisitionTiming()
{
    DeviceInterface::Timing timing;
    timing.pollInterval = std::chrono::milliseconds(1);
    timing.stackGrabber.startPause = std::chrono::milliseconds(0);
    timing.stackGrabber.waitSlice = std::chrono::milliseconds(5);
    timing.stackGrabber.frameTimeout = std::chrono::milliseconds(5000);
    return timing;
}

// Devices of the test with the library's own grabbers; the grabbers stay reachable.
class GrabberBackend : public FakeBackend {
public:
    std::shared_ptr<qor::IContinuousFrameGrabber> CreateContinuousFrameGrabber() override
    {
        frameGrabber = std::make_shared<qor::ContinuousFrameGrabberImpl>();
        return frameGrabber;
    }
    std::shared_ptr<qor::IImageStackGrabber> CreateImageStackGrabber(const qor::StackGrabberTiming& timing) override
    {
        stackGrabber = std::make_shared<qor::ImageStackGrabberImpl>(qor::Normal, timing);
        return stackGrabber;
    }

    std::shared_ptr<qor::ContinuousFrameGrabberImpl> frameGrabber;
    std::shared_ptr<qor::ImageStackGrabberImpl> stackGrabber;
};

} // namespace qortest

namespace spintest {

using qortest::AcquisitionTiming;
using qortest::GrabberBackend;

// The scanner over a simulated Spinnaker camera and the fake network board: each software trigger
// on the board makes the camera deliver one stack. Mode 2 allows at most 3 ms of exposure, the
// others 7 ms.
class AcquisitionOnlineTest : public DeviceSpinTest {
protected:
    void AdjustBoardSettings(qor::SensorSettingsImpl& texts) override
    {
        texts.SetUserSetting("factory:stackacquisitionmode:mode2", "maxexposuretime", "3000", true);
    }

    void SetUp() override
    {
        DeviceSpinTest::SetUp();
        DeviceInterface::SetDebugControlDirectory(controlDir.path());
        board.SetCommandObserver([this](const std::string& name, const std::string&) {
            if (name != "SetTriggerSoftware")
                return;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                triggerStatus.push_back(scanner->Status());
                triggerExposures.push_back(NodeValue<double>("ExposureTime"));
                triggerGains.push_back(NodeValue<double>("Gain"));
            }
            simulated->TriggerFrames(backend->stackGrabber->ExpectedFrames());
        });
        backend->devices = {device};
        scanner = std::make_unique<DeviceInterface>(backend, AcquisitionTiming());
        handle = scanner->Connect("127.0.0.1", Port(), 500);
        ASSERT_NE(handle, nullptr);
        // The small sensor needs less than the camera's least throughput limit.
        ASSERT_EQ(Write("SetBandwidthLimitEnabled=0"), 0);
    }

    void TearDown() override
    {
        board.SetCommandObserver({});
        scanner.reset();
        backend.reset();
        DeviceInterface::SetDebugControlDirectory({});
        DeviceSpinTest::TearDown();
    }

    int Write(const std::string& text) { return scanner->WriteData(handle, text); }
    std::string Read(const std::string& text)
    {
        std::string answer;
        EXPECT_EQ(scanner->ReadData(handle, text, answer), 0) << text;
        return answer;
    }
    std::size_t Triggers() const { return BoardReceivedCount("SetTriggerSoftware"); }

    qortest::TempDir controlDir;
    std::shared_ptr<GrabberBackend> backend = std::make_shared<GrabberBackend>();
    std::unique_ptr<DeviceInterface> scanner;
    void* handle = nullptr;
    std::mutex mutex;
    std::vector<std::uint32_t> triggerStatus;
    std::vector<double> triggerExposures;
    std::vector<double> triggerGains;
};

} // namespace spintest
