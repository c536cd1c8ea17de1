/*
 * Runs the camera device against a simulated camera and board and follows frames from the trigger
 * to their receiver. A listener set before StartCapture gets the frames through a callback;
 * without one, the caller fetches them with RetrieveFrame. The last tests check that disconnecting
 * or destroying the device ends delivery to the listener. Frames arrive while the test goes on
 * running, so the tests wait with Eventually before they compare counts.
 */
#include "FlyCapDeviceFixture.h"
#include "core/FrameFlyCapImpl.h"

using namespace flycaptest;
using Command = qor::SerialPort::Command;

namespace {

// Copies by data size, not by pixel count, because packed 12-bit pixels do not fill whole bytes
// each.
std::vector<std::uint8_t> Pixels(const qor::IFrame& frame)
{
    const auto* data = static_cast<const std::uint8_t*>(frame.GetData());
    return std::vector<std::uint8_t>(data, data + frame.GetDataSize());
}

// Everything the stack grabber sets up before a triggered stack.
void PrepareTriggeredCapture(qor::DeviceFlyCapImpl& device)
{
    device.WriteCameraSettings();
    device.SetImageCounter();
    device.SetTrigger();
    device.SetStrobe();
}

} // namespace

TEST_F(FlyCapDeviceTest, ATriggeredStackReachesTheListenerFrameByFrame)
{
    ConnectWithSettings();
    PrepareTriggeredCapture(*device);
    FrameRecorder frames;
    // Atomic because the callback may run on another thread while the test polls the value.
    std::atomic<unsigned> stacksFinished{0};
    // Must come before StartCapture, which picks the way of capturing by it: "StartCapture
    // callback" in the camera's log with a listener, plain "StartCapture" without.
    device->SetFrameListener(&frames);
    device->SetOnStackFinished([&](unsigned int number) { stacksFinished = number; });
    board->SetStackImages(3);
    // Drops the entries of the set-up, so that the log below shows what the two StartCapture calls
    // did.
    camera->ClearWriteLog();
    device->StartCapture();
    device->StartCapture(); // running already: nothing more
    EXPECT_EQ(CameraLog(), Lines{"StartCapture callback"});

    device->SendSerialPort(Command::SetTriggerSoftware, "");
    ASSERT_TRUE(Eventually([&] { return stacksFinished == 1; }));
    // Read as soon as the stack is reported finished, so the report must not come before the
    // listener has the third frame.
    const auto delivered = frames.Frames();
    ASSERT_EQ(delivered.size(), 3u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        const auto& frame = delivered[i];
        ASSERT_TRUE(dynamic_cast<qor::FrameFlyCapImpl*>(frame.get()));
        EXPECT_EQ(frame->GetWidth(), kWidth);
        EXPECT_EQ(frame->GetHeight(), kHeight);
        EXPECT_EQ(frame->GetBitsPerPixel(), 12u);
        // The first frame has no predecessor. For the others, a counter exactly one higher rules
        // out lost and repeated frames, and different pixels rule out one picture handed out
        // again.
        if (i > 0) {
            EXPECT_EQ(frame->GetTimeStamp(), delivered[i - 1]->GetTimeStamp() + 1) << "the embedded frame counter";
            EXPECT_NE(Pixels(*frame), Pixels(*delivered[0]));
        }
    }

    // An owner that goes clears its listener: the next stack reaches nobody.
    device->ClearFrameListener(&frames);
    device->SendSerialPort(Command::SetTriggerSoftware, "");
    // The end of the stack is still reported without a listener, which shows that the second stack
    // did run while the count stayed at 3.
    ASSERT_TRUE(Eventually([&] { return stacksFinished == 2; }));
    EXPECT_EQ(frames.Count(), 3u);
}

TEST_F(FlyCapDeviceTest, WithoutAListenerFramesAreRetrievedOneByOne)
{
    ConnectWithSettings();
    PrepareTriggeredCapture(*device);
    board->SetStackImages(2);
    camera->ClearWriteLog();
    device->StartCapture();
    EXPECT_EQ(CameraLog(), Lines{"StartCapture"});
    EXPECT_FALSE(device->RetrieveFrame()) << "no trigger, no frame within the wait";

    // Set before the trigger so that it hits the first of the two frames. That one comes back as
    // an empty pointer, like a timeout, and the next call still gets the good frame.
    camera->MakeFramesIncomplete(1);
    device->SendSerialPort(Command::SetTriggerSoftware, "");
    EXPECT_FALSE(device->RetrieveFrame()) << "the incomplete first frame";
    const qor::IFramePtr frame = device->RetrieveFrame();
    ASSERT_TRUE(frame);
    // Two 12-bit pixels share three bytes: 4 pixels take 4 * 3 / 2 = 6 bytes.
    EXPECT_EQ(frame->GetDataSize(), kWidth * kHeight * 3 / 2);

    device->StopCapture();
    EXPECT_FALSE(camera->Capturing());
    // After StopCapture the call throws instead of returning an empty pointer, so a caller can
    // tell a stopped capture from a frame that has not come.
    EXPECT_EQ(CodeOf([&] { device->RetrieveFrame(); }), qor::CommunicationError);
}

TEST_F(FlyCapDeviceTest, ACaptureTheCameraAlreadyRunsIsRestartedOnce)
{
    ConnectWithSettings();
    // Started directly on the camera, so the device object has not seen it. It has to stop this
    // capture and start its own, or its callback would never be installed.
    ASSERT_EQ(camera->StartCapture(nullptr), simcam::Status::Ok);
    camera->ClearWriteLog();
    FrameRecorder frames;
    device->SetFrameListener(&frames);
    device->StartCapture();
    EXPECT_EQ(CameraLog(), (Lines{"StopCapture", "StartCapture callback"}));
    EXPECT_TRUE(Eventually([&] { return frames.Count() > 0; }));
    // The device belongs to the fixture and outlives `frames`, and the camera is still running, so
    // the listener must be removed before this scope ends.
    device->ClearFrameListener(&frames);
}

TEST_F(FlyCapDeviceTest, NoFrameReachesTheListenerAfterDisconnectReturned)
{
    ConnectWithSettings();
    FrameRecorder frames;
    StartDelivering(frames);

    // The camera refuses to stop or to disconnect, so it goes on delivering.
    camera->FailNext(simcam::Operation::StopCapture, 2);
    camera->FailNext(simcam::Operation::Disconnect, 1);
    EXPECT_EQ(CodeOf([&] { device->Disconnect(); }), qor::CommunicationError);
    const std::size_t delivered = frames.Count();
    // Waiting for more than 5 further frames, from 40 to at least 46 for instance, proves that the
    // camera keeps producing. Without that, an unchanged count would say nothing.
    const std::uint64_t counter = camera->FrameCounter();
    ASSERT_TRUE(camera->Capturing());
    ASSERT_TRUE(Eventually([&] { return camera->FrameCounter() > counter + 5; }));
    EXPECT_EQ(frames.Count(), delivered);

    // The refusals asked for above are used up, so the destructor's own attempt to stop and
    // disconnect gets through.
    device.reset();
    EXPECT_FALSE(camera->Capturing());
    EXPECT_FALSE(camera->Connected());
}

TEST_F(FlyCapDeviceTest, DestroyingACapturingDeviceStopsAndDisconnectsTheCamera)
{
    ConnectWithSettings();
    FrameRecorder frames;
    StartDelivering(frames);
    // With streaming on, the destructor has to stop the board as well as the camera, hence the
    // stop command after the start in the board's list.
    device->SetStreaming(true);
    device.reset();
    EXPECT_FALSE(camera->Capturing());
    EXPECT_FALSE(camera->Connected());
    EXPECT_EQ(board->Commands(), (std::vector<Bytes>{kAcquisitionStart, kAcquisitionStop}));
    // The settings object outlives the device and must no longer lead to it.
    EXPECT_FALSE(settings->GetDevice());
}
