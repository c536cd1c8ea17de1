/*
 * Drives a single-frame grabber against a scripted camera and checks its refusals, the frame it
 * returns, the ways its wait ends and its release of the camera. The tests hand the grabber a
 * device, start it and then grab, since each step refuses to run before the one ahead of it. Grabs
 * that must be fed, stopped or cut off run through std::async while the test thread acts on the
 * camera or the grabber. Frames are pushed in directly with DeliverFrame, so the camera's own
 * script and delivery thread play no part.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "GrabberFixture.h"
#include "device/DeviceDummyImpl.h"
#include "device/SingleFrameGrabberImpl.h"

using qor::SingleFrameGrabberImpl;
using qortest::ExpectError;
using qortest::ScriptedCamera;
using Command = qor::SerialPort::Command;
using namespace std::chrono_literals;

namespace {

class SingleGrabber : public qortest::GrabberFixture {
protected:
    // A grabber that waits at most `bound` for a frame, looking at the device every millisecond.
    std::shared_ptr<SingleFrameGrabberImpl> Started(std::chrono::milliseconds bound = 10s)
    {
        auto grabber = std::make_shared<SingleFrameGrabberImpl>(bound, 1ms);
        grabber->CaptureDevice(camera);
        grabber->Start();
        return grabber;
    }
};

// Waits (at most 5 s) for a grab running on another thread; true when it ended.
template <class T> bool Ended(std::future<T>& grab)
{
    // The 5 s here is shorter than the default 10 s bound of Started, so a grab that ended only by
    // running out its bound would fail the check.
    return grab.wait_for(5s) == std::future_status::ready;
}

} // namespace

TEST_F(SingleGrabber, RefusesWhatIsNotReady)
{
    SingleFrameGrabberImpl grabber;
    ExpectError([&] { grabber.CaptureDevice(nullptr); }, qor::DeviceIsNull, "Device cannot be NULL");
    ExpectError([&] { grabber.Grab(); }, qor::DeviceIsNull, "Device cannot be NULL");
    ExpectError([&] { grabber.Start(); }, qor::DeviceIsNull, "Device cannot be NULL");
    ExpectError([&] { grabber.Stop(); }, qor::DeviceIsNull, "Device cannot be NULL");

    grabber.CaptureDevice(camera);
    EXPECT_EQ(camera->stopCaptures, 1);
    ExpectError([&] { grabber.Grab(); }, qor::GrabbingNotStarted, "Grabbing is not started");

    // Started first, so that the next Grab gets past the "not started" refusal and fails on the
    // lost connection.
    grabber.Start();
    camera->Vanish();
    ExpectError([&] { grabber.Grab(); }, qor::DeviceNotConnected, "Device is not connected");
    ExpectError([&] { grabber.Stop(); }, qor::DeviceNotConnected, "Device is not connected");
    ExpectError([&] { grabber.Start(); }, qor::DeviceNotConnected, "Device is not connected");
}

TEST_F(SingleGrabber, GrabGivesTheNextFrame)
{
    auto grabber = Started();
    EXPECT_EQ(camera->boardCommands, std::vector<Command>{Command::SetAcquisitionStart});
    EXPECT_EQ(camera->startCaptures, 1);
    camera->DeliverFrame(ScriptedCamera::MakeFrame(0, 1)); // before the grab: not the one asked for

    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(); });
    // The test cannot see when Grab begins to wait, and a frame delivered too early does not
    // count, so the same frame is offered about every millisecond until the grab ends.
    for (int i = 0; i < 5000 && grab.wait_for(1ms) != std::future_status::ready; ++i)
        camera->DeliverFrame(ScriptedCamera::MakeFrame(1, 1));
    ASSERT_TRUE(Ended(grab));
    const qor::IFramePtr frame = grab.get();
    ASSERT_TRUE(frame);
    // MakeFrame stamps trigger * 1000 + pattern: 1 * 1000 + 1 = 1001, while the frame delivered
    // before the grab carries 1000.
    EXPECT_EQ(frame->GetTimeStamp(), 1001u);

    grabber->Stop();
    EXPECT_EQ(camera->boardCommands, (std::vector<Command>{Command::SetAcquisitionStart, Command::SetAcquisitionStop}));
    EXPECT_FALSE(camera->HasFrameListener());
    ExpectError([&] { grabber->Grab(); }, qor::GrabbingNotStarted, "Grabbing is not started");
}

TEST_F(SingleGrabber, GrabWaitsWithABound)
{
    EXPECT_FALSE(Started(20ms)->Grab()) << "no frame within the bound";

    auto grabber = Started();
    // Read before the grab launches, so that both further queries come from the grab and Stop
    // meets it already waiting.
    const int queries = camera->connectedQueries;
    auto stopped = std::async(std::launch::async, [&] { return grabber->Grab(); });
    // The grab asks whether the device is connected before it waits and in every slice.
    while (camera->connectedQueries < queries + 2 && stopped.wait_for(0ms) != std::future_status::ready)
        std::this_thread::yield();
    grabber->Stop();
    ASSERT_TRUE(Ended(stopped));
    EXPECT_FALSE(stopped.get()) << "a Stop ends the wait";
}

TEST_F(SingleGrabber, ADeviceThatVanishesEndsTheGrabWithAnError)
{
    auto grabber = Started();
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(); });
    // Vanish may land before the grab's first connection check or during its wait; the same error
    // is expected either way.
    camera->Vanish();
    ASSERT_TRUE(Ended(grab));
    // The exception thrown on the grab's thread is stored in the future and rethrown by get().
    ExpectError([&] { grab.get(); }, qor::DeviceNotConnected, "Device is not connected");
}

TEST_F(SingleGrabber, OfflineDeviceGivesNoFrameAtOnce)
{
    SingleFrameGrabberImpl grabber(10s, 1ms);
    grabber.CaptureDevice(std::make_shared<qor::DeviceDummyImpl>());
    grabber.Start();
    auto grab = std::async(std::launch::async, [&] { return grabber.Grab(); });
    ASSERT_TRUE(Ended(grab));
    EXPECT_FALSE(grab.get());
}

TEST_F(SingleGrabber, AGrabberThatDiesLeavesItsDevice)
{
    auto grabber = Started();
    ASSERT_TRUE(camera->HasFrameListener());
    // This is the only owner, so reset() runs the destructor with no Stop before it.
    grabber.reset();
    EXPECT_FALSE(camera->HasFrameListener());
}
