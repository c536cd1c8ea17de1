/*
 * Checks how a grabber turns the frames of a triggered camera into a stack, and how it ends when
 * frames are missing, late or too many. A scripted camera answers triggers with a set number of
 * frames and records the board commands it gets; the frames carry their position and trigger
 * number in their pixels. A test sets mode and script, starts the grabber, grabs, and then
 * compares the stack, the commands and the statistics. Replaceable clocks let long time-outs pass
 * quickly. Grabbers must be released before the fixture is torn down, because it drops the camera
 * and counts the threads left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "GrabberFixture.h"
#include "core/ImageStackImpl.h"
#include "device/DeviceDummyImpl.h"
#include "device/ImageStackGrabberImpl.h"
#include "settings/SensorSettingsImpl.h"

using qor::ECalibration;
using qor::ImageStackGrabberImpl;
using qor::StackGrabberTiming;
using qortest::ExpectError;
using qortest::ScriptedCamera;
using Script = ScriptedCamera::Script;
using Command = qor::SerialPort::Command;
using Kind = ScriptedCamera::Kind;
using namespace std::chrono_literals;

namespace {

// Waits cut to a millisecond; the frame time-out stays 10 s unless a test steps the clock.
StackGrabberTiming FastTiming()
{
    StackGrabberTiming timing;
    timing.waitSlice = 1ms;
    timing.startPause = 0ms;
    timing.ledPause = 0ms;
    return timing;
}

// A tick clock that starts just before the 32-bit wrap and stands still while the camera
// delivers; once it is idle, every reading moves it on by a second, so a grab without frames
// reaches its time-out after a few slices. Tests move it on per frame with Advance.
struct SteppingTick {
    // Only a reference is kept, so a test that replaces the camera must also build a new tick.
    explicit SteppingTick(ScriptedCamera& camera) : camera(camera) {}
    // fetch_add returns the value before the step, so the second added by one reading shows up in
    // the next. The counter is atomic because frames may advance it on another thread while the
    // grab reads it.
    std::uint32_t operator()() { return camera.Idle() ? now.fetch_add(1000) : now.load(); }
    void Advance(std::uint32_t ms) { now += ms; }
    ScriptedCamera& camera;
    // The start is 4096 ms before the wrap, so the fifth one-second step lands on 904. Elapsed
    // time comes out right only by unsigned subtraction: 904 - 0xFFFFF000 gives 5000.
    std::atomic<std::uint32_t> now{0xFFFFF000u};
};

class StackGrabber : public qortest::GrabberFixture {
protected:
    // The device has to be handed over before Start, which refuses to run without one. Start also
    // looks up the stack mode, so SetMode must be called earlier.
    std::shared_ptr<ImageStackGrabberImpl> Started(ECalibration mode = qor::Normal,
                                                   StackGrabberTiming timing = FastTiming())
    {
        auto grabber = std::make_shared<ImageStackGrabberImpl>(mode, std::move(timing));
        grabber->CaptureDevice(camera);
        grabber->Start();
        return grabber;
    }
    void SetMode(const std::string& mode) { camera->GetSettings()->Set("StackAcquisition:Mode", mode); }
    // Timing whose tick clock is `tick`.
    StackGrabberTiming Stepped()
    {
        StackGrabberTiming timing = FastTiming();
        // The member is looked up at each reading, so the clock follows a tick replaced before the
        // grabber starts.
        timing.tick = [this] { return (*tick)(); };
        return timing;
    }
    void SetUp() override
    {
        // The base creates the camera that the tick refers to, so it must run first.
        GrabberFixture::SetUp();
        tick = std::make_unique<SteppingTick>(*camera);
    }

    std::unique_ptr<SteppingTick> tick;
};

// Every frame of the stack in time-stamp order, all of one trigger.
void ExpectPatternsInOrder(const qor::IImageStack& stack, std::uint32_t trigger, unsigned scale = 16)
{
    // Patterns count from 1, so frame 0 must show 1. The scale is the factor between the camera's
    // 12-bit values and the stored pixels: 16 normally, 1 in HDR mode. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    for (std::uint32_t i = 0; i < stack.Size(); ++i) {
        const cv::Mat mat = stack.GetReadyMat(i);
        ASSERT_EQ(ScriptedCamera::PatternOf(mat, scale), i + 1) << "frame " << i;
        ASSERT_EQ(ScriptedCamera::TriggerOf(mat, scale), trigger) << "frame " << i;
    }
}

// One row of the parameterised test; frames is both the number the script delivers and the number
// the grabber must expect.
struct StackCase {
    ECalibration mode;
    const char* stackMode;
    std::uint32_t frames;
    Command trigger;
};

class StackSizes : public StackGrabber, public ::testing::WithParamInterface<StackCase> {};

} // namespace

TEST_P(StackSizes, TriggerGivesACompleteStackSortedByTimeStamp)
{
    const StackCase& param = GetParam();
    SetMode(param.stackMode);
    camera->SetScript(Script(param.frames));
    auto grabber = Started(param.mode);
    EXPECT_EQ(grabber->ExpectedFrames(), param.frames);
    EXPECT_EQ(camera->startCaptures, 1);

    // The second round shows that nothing of the first stack is carried over: its frames must all
    // bear trigger number 2.
    for (std::uint32_t trigger = 1; trigger <= 2; ++trigger) {
        const qor::IImageStackPtr stack = grabber->Grab(false);
        ASSERT_TRUE(stack);
        ASSERT_EQ(stack->Size(), param.frames);
        EXPECT_EQ(stack->Serial(), ScriptedCamera::kSerial);
        ExpectPatternsInOrder(*stack, trigger);
    }
    // The whole list is compared, so an extra or missing command fails as well. The LED goes off
    // after each stack.
    EXPECT_EQ(camera->boardCommands,
              (std::vector<Command>{param.trigger, Command::SetLEDOff, param.trigger, Command::SetLEDOff}));
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksGrabbed, 2u);
}

// In a calibration the kind sets the stack size, not the mode: Calibration42 with Regular_28
// expects 42 frames. The frame count also names the test, so it must differ from row to row.
INSTANTIATE_TEST_SUITE_P(
    EveryStackKind, StackSizes,
    ::testing::Values(StackCase{qor::Normal, "Regular_16", 16, Command::SetTriggerSoftware},
                      StackCase{qor::Normal, "Regular_28", 28, Command::SetTriggerSoftware},
                      StackCase{qor::Calibration42, "Regular_28", 42, Command::SetCalibrationStart},
                      StackCase{qor::Calibration46, "Regular_16", 46, Command::SetCalibrationStart}),
    [](const ::testing::TestParamInfo<StackCase>& info) { return std::to_string(info.param.frames); });

TEST_F(StackGrabber, RefusesADeviceThatIsNotReady)
{
    ImageStackGrabberImpl grabber(qor::Normal, FastTiming());
    ExpectError([&] { grabber.Start(); }, qor::DeviceIsNull, "Device cannot be NULL");
    ExpectError([&] { grabber.Grab(false); }, qor::DeviceIsNull, "Device cannot be NULL");
    ExpectError([&] { grabber.CaptureDevice(nullptr); }, qor::DeviceIsNull, "Device cannot be NULL");
    // Without a device, Stop fails with a standard cast error and not with the library's own
    // exception.
    EXPECT_THROW(grabber.Stop(), std::bad_cast);

    grabber.CaptureDevice(camera);
    // Taking over a device stops its capture once, before any Start.
    EXPECT_EQ(camera->stopCaptures, 1);
    EXPECT_FALSE(grabber.Grab(false)) << "not started: no stack and nothing sent";
    EXPECT_TRUE(camera->networkCommands.empty());

    SetMode("NoSuchMode");
    EXPECT_THROW(grabber.Start(), qor::ExceptionImpl);
    EXPECT_EQ(camera->startCaptures, 0) << "a mode without a row leaves before the device is armed";
    EXPECT_FALSE(grabber.Grab(false));

    camera->Vanish();
    // The unknown mode is still set, so this error also shows that the connection is checked
    // before the mode.
    ExpectError([&] { grabber.Start(); }, qor::DeviceNotConnected, "Device is not connected");
    ExpectError([&] { grabber.Grab(false); }, qor::DeviceNotConnected, "Device is not connected");
}

TEST_F(StackGrabber, TimeOutCountsTenSecondsFromTheLastFrame)
{
    // Each frame comes half a second after the one before: 14 s for the stack, yet no give-up.
    camera->onDelivered = [this] { tick->Advance(500); };
    auto grabber = Started(qor::Normal, Stepped());
    ASSERT_TRUE(grabber->Grab(false));

    // One frame is missing: after the 27 others the grab waits 10 s, then gives up.
    camera->SetScript(Script(28).Drop(5));
    // Reading the counter directly does not step it, unlike a reading through the call operator.
    const std::uint32_t before = tick->now;
    EXPECT_FALSE(grabber->Grab(true));
    EXPECT_EQ(camera->delivered, 28u + 27u) << "no give-up while frames keep coming";
    // The 27 delivered frames moved the clock by 13500 ms; the rest is the wait after the last
    // one. Unsigned arithmetic keeps this right across the wrap.
    const std::uint32_t waited = tick->now - before - 27 * 500;
    EXPECT_GE(waited, 10000u);
    EXPECT_LE(waited, 12000u) << "given up within a slice of the time-out";
    // Grab(false) sends the software trigger. Grab(true) listens to the external source instead
    // and has to end that before the LED goes off.
    EXPECT_EQ(camera->boardCommands,
              (std::vector<Command>{Command::SetTriggerSoftware, Command::SetLEDOff, Command::SetTriggerSource,
                                    Command::SetTriggerSourceStop, Command::SetLEDOff}));
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksGrabbed, 2u) << "a grab that gave up counts";
}

TEST_F(StackGrabber, FailedStopOfTheExternalTriggerIsReported)
{
    camera->SetScript(Script(0));
    auto grabber = Started(qor::Normal, Stepped());
    camera->failCommand = Command::SetTriggerSourceStop;
    // With no frames at all the grab runs into its time-out and then has to stop the external
    // trigger, which is the command set to fail.
    ExpectError([&] { grabber->Grab(true); }, qor::Generic,
                "Failed to stop listening to external trigger : Error in SerialPortSpin::RunAsyncSocketCommand");
    // The exception leaves the grab before it is counted, unlike a plain time-out.
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksGrabbed, 0u);
}

TEST_F(StackGrabber, FramesOfAGivenUpStackNeverReachTheNext)
{
    // A camera-register sensor: the LED goes on before each trigger.
    camera = std::make_shared<ScriptedCamera>(Kind::FlyCapture, "Grasshopper3 GS3-U3-51S5M");
    // The tick from SetUp refers to the camera just replaced, so it is rebuilt before the grabber
    // gets its clock.
    tick = std::make_unique<SteppingTick>(*camera);
    // The first trigger's last three frames come late, while the next grab switches the LED on.
    camera->SetScript(Script(28).HoldBack(3));
    auto grabber = Started(qor::Normal, Stepped());
    // Only 25 of the 28 frames arrive, so this grab gives up.
    EXPECT_FALSE(grabber->Grab(false));
    EXPECT_EQ(camera->unlocks, 1) << "the unacknowledged trigger no longer holds the send gate";

    camera->SetScript(Script(28));
    // The late frames are pushed through completely while the LED command is handled, so they are
    // certain to arrive inside the second grab but before its trigger.
    camera->onCommand = [this](Command command) {
        if (command == Command::SetLEDOn) {
            camera->DeliverHeldBack();
            ASSERT_TRUE(camera->WaitDelivered());
        }
    };
    const qor::IImageStackPtr stack = grabber->Grab(false);
    ASSERT_TRUE(stack);
    ASSERT_EQ(stack->Size(), 28u);
    ExpectPatternsInOrder(*stack, 2);
    EXPECT_EQ(camera->delivered, 25u + 3u + 28u);
    // This sensor gets no LED-off command, neither after the stack given up nor after the complete
    // one.
    EXPECT_EQ(camera->boardCommands, (std::vector<Command>{Command::SetLEDOn, Command::SetTriggerSoftware,
                                                           Command::SetLEDOn, Command::SetTriggerSoftware}));
}

TEST_F(StackGrabber, FramesBeyondACompleteStackDoNotEndTheNext)
{
    // Each trigger gives two frames more than the stack holds.
    camera->SetScript(Script(30).InOrder());
    auto grabber = Started();
    ASSERT_TRUE(grabber->Grab(false));
    // Frames 29 and 30 may still be on their way when the grab returns; waiting makes sure they
    // are left over before the next grab begins.
    ASSERT_TRUE(camera->WaitDelivered());

    camera->SetScript(Script(28).InOrder());
    const qor::IImageStackPtr stack = grabber->Grab(false);
    ASSERT_TRUE(stack);
    ExpectPatternsInOrder(*stack, 2);
}

TEST_F(StackGrabber, StopWakesAWaitingGrab)
{
    camera->SetScript(Script(0));
    auto grabber = Started();
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    // Stop must meet a grab that is already waiting; called earlier, it would only test a grab
    // that never triggers.
    while (camera->triggers == 0)
        std::this_thread::yield();
    grabber->Stop();
    // This grabber runs on the real clock, so finishing within 5 s can only come from being woken.
    ASSERT_EQ(grab.wait_for(5s), std::future_status::ready) << "the 10 s time-out did not have to pass";
    EXPECT_FALSE(grab.get());
    // An interrupted grab counts, but the refused one further down comes after this check.
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksGrabbed, 1u);
    EXPECT_FALSE(camera->HasFrameListener());
    EXPECT_FALSE(grabber->Grab(false)) << "stopped: nothing is triggered";
    EXPECT_EQ(camera->triggers, 1u);
}

TEST_F(StackGrabber, ADeviceThatVanishesMidStackEndsTheGrabWithAnError)
{
    camera->SetScript(Script(28).DisconnectAfter(10));
    auto grabber = Started();
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    ASSERT_EQ(grab.wait_for(5s), std::future_status::ready) << "the 10 s time-out did not have to pass";
    // The exception arises on the grabbing thread; the future keeps it and get() throws it again
    // here.
    ExpectError([&] { grab.get(); }, qor::DeviceNotConnected, "Device is not connected");
    EXPECT_EQ(camera->delivered, 10u);
    EXPECT_EQ(camera->boardCommands, std::vector<Command>{Command::SetTriggerSoftware})
        << "a board that has gone gets no more commands";
}

TEST_F(StackGrabber, StatisticsGiveStacksPerSecond)
{
    // A quarter of a second passes with every trigger.
    auto clock = std::make_shared<std::atomic<std::int64_t>>(1700000000000);
    StackGrabberTiming timing = FastTiming();
    // The lambda holds its own share of the clock, so the clock lives as long as the timing that
    // uses it.
    timing.now = [clock] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock->load())); };
    camera->onCommand = [clock](Command command) {
        if (command == Command::SetTriggerSoftware)
            *clock += 250;
    };
    auto grabber = Started(qor::Normal, timing);
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksGrabbed, 0u);
    ASSERT_TRUE(grabber->Grab(false));
    ASSERT_TRUE(grabber->Grab(false));
    // Two triggers move the clock by 2 * 250 ms, so 2 stacks / 0.5 s = 4. These values are exact
    // in binary, which allows a plain comparison.
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksPerSecond, 4.0);
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksGrabbed, 2u);

    // A second Start, without a Stop before it, begins the statistics afresh.
    grabber->Start();
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksGrabbed, 0u);
    EXPECT_EQ(grabber->GetGrabbingStatistics().stacksPerSecond, 0.0);
}

TEST_F(StackGrabber, HdrModeKeepsTwelveBitValues)
{
    auto grabber = Started();
    // The mode is set after Start and still applies to the next grab.
    grabber->setHdrMode(true);
    const qor::IImageStackPtr stack = grabber->Grab(false);
    ASSERT_TRUE(stack);
    ExpectPatternsInOrder(*stack, 1, 1);
}

TEST_F(StackGrabber, OfflineDeviceGetsNoBoardCommand)
{
    auto offline = std::make_shared<qortest::LinkedDevice>(Kind::Dummy);
    offline->SetModelName("Oryx ORX-10G-51S5M");
    auto offlineTick = std::make_shared<std::atomic<std::uint32_t>>(0);
    StackGrabberTiming timing = FastTiming();
    // The stepping tick follows the scripted camera, which is not used here. This clock moves 5 s
    // per reading, so the time-out passes after a few readings.
    timing.tick = [offlineTick] { return offlineTick->fetch_add(5000); };
    ImageStackGrabberImpl grabber(qor::Normal, timing);
    grabber.CaptureDevice(offline);
    grabber.Start();
    EXPECT_FALSE(grabber.Grab(true));
    grabber.Stop();
    EXPECT_TRUE(offline->link->sent.empty());
}

TEST_F(StackGrabber, AGrabberThatDiesLeavesItsDevice)
{
    auto grabber = Started();
    // Shows that a listener was registered; otherwise the check after the reset would prove
    // nothing.
    ASSERT_TRUE(camera->HasFrameListener());
    // Drops the last reference without calling Stop, so the destructor has to detach the listener.
    grabber.reset();
    EXPECT_FALSE(camera->HasFrameListener());
    // The camera goes on delivering; nobody receives the frames.
    camera->SendSerialPort(Command::SetTriggerSoftware, "");
    EXPECT_TRUE(camera->WaitDelivered());
    EXPECT_EQ(camera->delivered, 28u);
}
