/*
 * Runs the continuous grabber against a scripted camera and a clock the test controls, so that
 * rates come out as exact numbers. Started ties camera, listener and clock to a grabber and starts
 * it; frames then pass from the camera through the grabber to the recording listener while the
 * grabber counts them. The tests read back the statistics, the commands the board received and how
 * often capture was started and stopped. Binding the camera already stops its capture once, so the
 * expected stop counts include that one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "GrabberFixture.h"
#include "core/FrameCVImpl.h"
#include "device/ContinuousFrameGrabberImpl.h"
#include "device/FrameRecorder.h"

using qor::ContinuousFrameGrabberImpl;
using qortest::ExpectError;
using qortest::ScriptedCamera;
using Command = qor::SerialPort::Command;
using Script = ScriptedCamera::Script;

namespace {

// A steady clock at a set time, moved on by `step` ms at every reading.
struct TestClock {
    qor::utils::Clock::time_point operator()()
    {
        // fetch_add returns the value before the step: with step 50 the readings are 1000, 1050,
        // 1100 and so on. With step 0 time stands still until a test adds to `ms`.
        return qor::utils::Clock::time_point(boost::chrono::milliseconds(ms.fetch_add(step)));
    }
    // Atomic, so that the test can move the time while a delivering thread reads it.
    std::atomic<std::int64_t> ms{1000};
    // A plain integer, unlike `ms`, so set it before the grabber starts.
    std::int64_t step = 0;
};


class ContinuousGrabber : public qortest::GrabberFixture {
protected:
    std::shared_ptr<ContinuousFrameGrabberImpl> Started()
    {
        // The lambda reaches the clock through the fixture, so the grabber must not outlive the
        // test that made it.
        auto grabber = std::make_shared<ContinuousFrameGrabberImpl>([this] { return (*clock)(); });
        grabber->CaptureDevice(camera);
        // The listener is set before Start because a scripted camera may deliver its first frames
        // as soon as acquisition starts.
        grabber->SetFrameListener(&listener);
        grabber->Start();
        return grabber;
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    qortest::FrameRecorder listener;
};

} // namespace

TEST_F(ContinuousGrabber, StatisticsCloseWindowsOfTwoHundredMilliseconds)
{
    auto grabber = Started();
    // 1000 x 1000 pixels of one byte make 1000000 bytes per frame.
    const auto frame = std::make_shared<qor::FrameCVImpl>(1000, 1000, nullptr, CV_8U);
    clock->ms += 150;
    camera->DeliverFrame(frame);
    EXPECT_EQ(grabber->GetStatistics().frames, 0u) << "the window stays open below 200 ms";
    // 150 + 100 = 250 ms have now passed, so this frame closes the window and is still counted in
    // it: 2 frames in 0.25 s give a rate of 8 and 2000000 bytes. The expected bytesPerRate of
    // 250000 is 2000000 / 8.
    clock->ms += 100;
    camera->DeliverFrame(frame);

    const qor::ContinuousGrabberStatistics statistics = grabber->GetStatistics();
    EXPECT_EQ(statistics.frames, 2u);
    EXPECT_EQ(statistics.bytes, 2000000u);
    EXPECT_EQ(statistics.frameRate, 8.0);
    EXPECT_EQ(statistics.bytesPerRate, 250000.0);
    EXPECT_EQ(listener.Frames().size(), 2u);
}

TEST_F(ContinuousGrabber, StreamsTheCamerasFramesWithTheirRate)
{
    // 20 frames, 50 ms apart on the grabber's clock.
    camera->SetScript(Script(20).InOrder().StreamOnAcquisitionStart());
    // One frame every 50 ms is 1000 / 50 = 20 frames per second.
    clock->step = 50;
    auto grabber = Started();
    // The script must have run to its end before frames and statistics are compared.
    ASSERT_TRUE(camera->WaitDelivered());
    EXPECT_TRUE(grabber->Grabbing());

    const std::vector<qor::IFramePtr> frames = listener.Frames();
    ASSERT_EQ(frames.size(), 20u);
    for (std::uint32_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i]->GetTimeStamp(), 1000u + i) << "handed on as delivered";
    const qor::ContinuousGrabberStatistics statistics = grabber->GetStatistics();
    EXPECT_EQ(statistics.frames, 20u);
    EXPECT_EQ(statistics.frameRate, 20.0);
    EXPECT_EQ(statistics.bytes, 20u * frames[0]->GetDataSize());

    // A second Start restarts: streaming off and capture stopped, then on again, statistics zero.
    camera->SetScript(Script(0).StreamOnAcquisitionStart());
    grabber->Start();
    EXPECT_EQ(grabber->GetStatistics().frames, 0u);
    grabber->Stop();
    // A repeated Stop neither throws nor sends another command, as the command list below shows.
    grabber->Stop();
    EXPECT_FALSE(grabber->Grabbing());
    EXPECT_EQ(camera->boardCommands, (std::vector<Command>{Command::SetAcquisitionStart, Command::SetAcquisitionStop,
                                                           Command::SetAcquisitionStart, Command::SetAcquisitionStop}));
    EXPECT_EQ(camera->startCaptures, 2);
    EXPECT_EQ(camera->stopCaptures, 1 + 2) << "capture, restart, stop";
}

TEST_F(ContinuousGrabber, RefusesADeviceThatIsNotReady)
{
    ContinuousFrameGrabberImpl grabber;
    ExpectError([&] { grabber.Start(); }, qor::DeviceIsNull, "Device cannot be NULL");
    ExpectError([&] { grabber.CaptureDevice(nullptr); }, qor::DeviceIsNull, "Device cannot be NULL");
    // Unlike Start, Stop without a device is not an error.
    grabber.Stop();
    grabber.CaptureDevice(camera);
    // The camera goes away after it was bound, so Start has to check the connection again instead
    // of relying on CaptureDevice.
    camera->Vanish();
    ExpectError([&] { grabber.Start(); }, qor::DeviceNotConnected, "Device is not connected");
    EXPECT_FALSE(grabber.Grabbing());
}

// A stop that fails, on a device gone or on a board that refuses the stop, leaves the grabber
// grabbing; a second stop, once the device answers again, stops the camera.
TEST_F(ContinuousGrabber, AFailedStopLeavesTheGrabberGrabbingUntilAStopSucceeds)
{
    auto grabber = Started();
    camera->Vanish();
    ExpectError([&] { grabber->Stop(); }, qor::DeviceNotConnected, "Device is not connected");
    EXPECT_TRUE(grabber->Grabbing());
    EXPECT_EQ(camera->boardCommands, std::vector<Command>{Command::SetAcquisitionStart});

    camera->Reappear();
    // Now the device is there but the board rejects the stop. The command goes out before the
    // camera's capture is stopped, so a refusal leaves the capture running.
    camera->failCommand = Command::SetAcquisitionStop;
    EXPECT_THROW(grabber->Stop(), qor::ExceptionImpl);
    EXPECT_TRUE(grabber->Grabbing());
    EXPECT_EQ(camera->stopCaptures, 1) << "only CaptureDevice stopped the camera: it still delivers";

    // Naming a different command lifts the refusal of the stop.
    camera->failCommand = Command::Reserved42;
    grabber->Stop();
    EXPECT_FALSE(grabber->Grabbing());
    EXPECT_EQ(camera->stopCaptures, 2);
}

TEST_F(ContinuousGrabber, AGrabberThatDiesStopsAndLeavesItsDevice)
{
    auto grabber = Started();
    // Drops the last reference, so the destructor has to stop the stream. The camera lives on, and
    // a listener still registered with it could be called after its owner is gone.
    grabber.reset();
    EXPECT_EQ(camera->boardCommands, (std::vector<Command>{Command::SetAcquisitionStart, Command::SetAcquisitionStop}));
    EXPECT_FALSE(camera->HasFrameListener());
}
