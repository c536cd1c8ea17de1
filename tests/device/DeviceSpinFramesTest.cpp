/*
 * Checks how images get from the simulated camera to the caller, either pushed to a listener as
 * frames or fetched one at a time. The fixture connects the device and applies its camera
 * settings, so a test just picks a listener or not and starts capturing. Incomplete images must
 * not come out as frames on either path, and after a stop or disconnect no further image may reach
 * the listener. Stream statistics are checked against the images and counter values the tests set
 * up.
 */
#include "DeviceSpinFixture.h"
#include "device/FrameRecorder.h"

#include <mutex>

#include "core/FrameSpinnImpl.h"
#include "qor/IFrameReadyEventListener.h"

namespace spintest {
namespace {

namespace f = simcam::feature;

using qortest::FrameRecorder;

class DeviceSpinFramesTest : public DeviceSpinTest {
public:
    void SetUp() override
    {
        DeviceSpinTest::SetUp();
        ConnectDevice();
        // This follows the connect because the board check loads the settings; writing them
        // afterwards brings the change to the camera.
        Settings().Set("CameraSettings:BW_Limit_Enabled", "off");
        device->WriteCameraSettings();
    }

    // True when the camera keeps its images for retrieval, that is no image event handler is left.
    bool CameraHasNoEventHandler()
    {
        // The device may have deinitialised the camera, so it is brought up again here. An image
        // event handler still registered makes the direct fetch throw, which gives false. Either
        // way the camera stays initialised, and the caller has to deinitialise it.
        camera->Init();
        camera->BeginAcquisition();
        try {
            camera->GetNextImage(2000)->Release();
        } catch (const Spinnaker::Exception&) {
            return false;
        }
        return true;
    }

    FrameRecorder recorder;
};

TEST_F(DeviceSpinFramesTest, CompleteImagesReachTheListenerAsFramesWithTheCamerasTimeStamps)
{
    simulated->MakeFramesIncomplete(2);
    device->SetFrameListener(&recorder);
    device->StartCapture();
    device->StartCapture(); // a second start changes nothing
    ASSERT_TRUE(Eventually([&] { return recorder.Count() >= 3; }));
    device->StopCapture();
    device->StopCapture();
    // The count is taken after the stop; the frame list read later must have the same size, so
    // nothing arrived in between.
    const std::size_t delivered = recorder.Count();
    EXPECT_FALSE(camera->IsStreaming());

    const auto frames = recorder.Frames();
    EXPECT_EQ(frames.size(), delivered);
    std::uint64_t previous = 0;
    for (const auto& frame : frames) {
        ASSERT_NE(dynamic_cast<const qor::FrameSpinnImpl*>(frame.get()), nullptr);
        EXPECT_EQ(frame->GetWidth(), kWidth);
        EXPECT_EQ(frame->GetHeight(), kHeight);
        EXPECT_EQ(frame->GetBitsPerPixel(), 12u);
        // Starting from 0, the strict comparison demands a non-zero first stamp and rules out
        // repeated or reordered frames.
        EXPECT_GT(frame->GetTimeStamp(), previous);
        previous = frame->GetTimeStamp();
    }
    // The simulated camera stamps frame n with (n + 1) x 10 ms; the first two arrived incomplete.
    EXPECT_EQ(frames.front()->GetTimeStamp(), 30000000u);

    qor::SpinStreamBufferDiagnostics statistics;
    device->GetStreamBufferStatistics(statistics);
    EXPECT_GT(statistics.TotalPacketCount, 0u);
    EXPECT_EQ(statistics.FailedBufferCount, 2u);
}

TEST_F(DeviceSpinFramesTest, MissingTriggersAreTheCountersDifference)
{
    // The selector decides which counter the next value belongs to, so the order of these writes
    // matters: counter 0 gets 10, counter 1 gets 7, and the difference is 3.
    simulated->Nodes().Put(f::CounterSelector, std::int64_t{0});
    simulated->Nodes().Put(f::CounterValue, std::int64_t{10});
    simulated->Nodes().Put(f::CounterSelector, std::int64_t{1});
    simulated->Nodes().Put(f::CounterValue, std::int64_t{7});
    qor::SpinStreamBufferDiagnostics statistics;
    device->GetStreamBufferStatistics(statistics);
    EXPECT_EQ(statistics.MissingTriggers, 3u);
}

TEST_F(DeviceSpinFramesTest, NoImageEventReachesADeviceOnceStopOrDisconnectReturned)
{
    const std::function<void()> ends[] = {
        // The listener is cleared while capturing; the event handler must still go at the stop.
        [&] {
            device->SetFrameListener(nullptr);
            device->StopCapture();
        },
        [&] { device->Disconnect(); },
    };
    for (const auto& end : ends) {
        device->SetFrameListener(&recorder);
        device->StartCapture();
        ASSERT_TRUE(Eventually([&] { return recorder.Count() > 0; }));
        end();
        const std::size_t delivered = recorder.Count();
        // With the device gone, the camera delivers one more image in the check below; the
        // recorder's count must not move.
        device.reset();
        EXPECT_TRUE(CameraHasNoEventHandler());
        EXPECT_EQ(recorder.Count(), delivered);
        // Undoes the initialisation made by the check above, so that the new device starts with an
        // idle camera.
        camera->DeInit();
        device = MakeDevice();
        ConnectDevice();
    }
}

TEST_F(DeviceSpinFramesTest, RetrieveFrameCopiesCompleteImagesAndGivesTheirBuffersBack)
{
    device->StartCapture();
    // More images than the camera has stream buffers: each one was given back.
    for (unsigned i = 0; i < Spinnaker::Camera::kStreamBufferCount + 2; ++i) {
        const qor::IFramePtr frame = device->RetrieveFrame();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->GetWidth(), kWidth);
    }
    simulated->MakeFramesIncomplete(1);
    qor::IFramePtr frame;
    // Complete images may already be waiting when the fault is set, so up to 20 are fetched until
    // the incomplete one comes back as an empty frame.
    for (int i = 0; i < 20 && (frame = device->RetrieveFrame()); ++i) {
    }
    EXPECT_FALSE(frame);
    device->StopCapture();
}

TEST_F(DeviceSpinFramesTest, RetrieveFrameWaitsNoLongerThanTheFrameTimeOut)
{
    // With the trigger set and none fired, no image arrives, so the fetch can end only through its
    // time-out, here 50 ms where the fixture sets 300 ms.
    device->SetTrigger();
    device->SetFrameTimeout(50ms);
    device->StartCapture();
    try {
        device->RetrieveFrame();
        ADD_FAILURE() << "an image without a trigger";
    } catch (const Spinnaker::Exception& error) {
        EXPECT_EQ(error.GetError(), Spinnaker::SPINNAKER_ERR_TIMEOUT);
    }
    device->StopCapture();
}

} // namespace
} // namespace spintest
