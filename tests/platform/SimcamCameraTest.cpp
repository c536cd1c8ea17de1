/*
 * Exercises the simulated camera and its bus directly, without an SDK layer on top. Connected adds
 * a camera to the bus and connects it with a short frame period; Triggered goes on to start
 * capture in trigger mode, so that a test decides how many frames exist before it retrieves them.
 * The tests that run freely pass a callback instead and hand results to the test thread through a
 * promise. Faults, blocking retrieval and the write log are checked through return codes, frame
 * counters and exact log text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "SimcamFixture.h"
#include "simcam/SerialRegisterBoard.h"

using namespace simcam;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kLongWait{5000};

class SimcamCameraTest : public SimcamFixture {
protected:
    std::shared_ptr<Camera> Connected(CameraSpec spec)
    {
        auto camera = Bus::Instance().Add(std::move(spec));
        EXPECT_EQ(camera->Connect(), Status::Ok);
        camera->SetFramePeriod(milliseconds(1));
        return camera;
    }

    // Starts capture in triggered mode so that frames come only when asked for.
    std::shared_ptr<Camera> Triggered(CameraSpec spec)
    {
        auto camera = Connected(std::move(spec));
        TriggerState trigger;
        // The trigger is switched on before capture starts, otherwise free-running frames could
        // arrive ahead of the first requested one. The null callback leaves the frames to be
        // fetched with Retrieve.
        trigger.on = true;
        EXPECT_EQ(camera->SetTrigger(trigger), Status::Ok);
        EXPECT_EQ(camera->StartCapture(nullptr), Status::Ok);
        return camera;
    }
};

TEST_F(SimcamCameraTest, BusListsCamerasPerSdkAndRefusesDuplicateSerials)
{
    AddCamera(1, Sdk::FlyCapture2);
    AddCamera(2, Sdk::Spinnaker);
    AddCamera(3, Sdk::Both);
    auto& bus = Bus::Instance();
    // Serial 2 is taken by a Spinnaker camera while this call asks for a FlyCapture2 one, so
    // serials are unique across the whole bus and not per SDK.
    EXPECT_THROW(AddCamera(2), std::invalid_argument);

    auto serials = [&](Sdk sdk) {
        std::vector<std::uint32_t> result;
        for (const auto& camera : bus.Cameras(sdk))
            result.push_back(camera->Spec().serial);
        return result;
    };
    EXPECT_EQ(serials(Sdk::FlyCapture2), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(serials(Sdk::Spinnaker), (std::vector<std::uint32_t>{2, 3}));
    // Only cameras the FlyCapture2 SDK sees have the register board behind them.
    EXPECT_NE(bus.Find(3)->Board(), nullptr);
    EXPECT_EQ(bus.Find(2)->Board(), nullptr);

    // The shared pointer keeps the removed camera alive, which lets the test check that it reports
    // itself absent and cannot be connected any more.
    const auto removed = bus.Find(1);
    EXPECT_TRUE(bus.Remove(1));
    EXPECT_FALSE(bus.Remove(1));
    EXPECT_FALSE(removed->Present());
    EXPECT_EQ(removed->Connect(), Status::NotConnected);
    EXPECT_EQ(serials(Sdk::FlyCapture2), (std::vector<std::uint32_t>{3}));
}

TEST_F(SimcamCameraTest, TriggeredFramesComeFromTheSourceWithRisingCountersThenReportDone)
{
    CameraSpec spec = Spec(7);
    spec.source = [](const FrameRequest& request) {
        // Every pixel of frame n is 100 + n, so the three frames start with 100, 101 and 102 and a
        // mix-up would show.
        std::vector<std::uint8_t> pixels(std::size_t(request.region.width) * request.region.height,
                                         static_cast<std::uint8_t>(100 + request.index));
        return pixels;
    };
    auto camera = Triggered(spec);
    ASSERT_EQ(camera->SetImageFormat(Region{4, 2, 8, 4}, PixelFormat::Mono8), Status::InvalidArgument)
        << "the format cannot change while capturing";

    std::promise<void> done;
    camera->TriggerFrames(3, [&done] { done.set_value(); });
    for (std::uint64_t index = 0; index < 3; ++index) {
        FramePtr frame;
        ASSERT_EQ(camera->Retrieve(kLongWait, frame), Status::Ok);
        EXPECT_EQ(frame->counter, index);
        // Still the full 64 by 32 sensor: the refused format change had no effect on the region.
        EXPECT_EQ(frame->pixels.size(), 64u * 32u);
        EXPECT_EQ(frame->pixels.front(), 100 + index);
    }
    EXPECT_EQ(done.get_future().wait_for(kLongWait), std::future_status::ready);
    FramePtr none;
    EXPECT_EQ(camera->Retrieve(milliseconds(1), none), Status::Timeout) << "no frame without a trigger";
}

TEST_F(SimcamCameraTest, FreeRunningFramesGoToTheCallbackInTheConfiguredRegionAndFormat)
{
    auto camera = Connected(Spec(7));
    ASSERT_EQ(camera->SetImageFormat(Region{4, 2, 8, 4}, PixelFormat::Mono12Packed), Status::Ok);
    // Offset 60 plus width 8 reaches column 68 of a sensor 64 pixels wide. The refusal keeps the
    // format set just before, as the delivered frame shows.
    ASSERT_EQ(camera->SetImageFormat(Region{60, 0, 8, 4}, PixelFormat::Mono8), Status::InvalidArgument);
    std::promise<FramePtr> delivered;
    std::atomic<bool> first{true};
    ASSERT_EQ(camera->StartCapture([&](const FramePtr& frame) {
        // Frames keep coming, and a second set_value on the promise would throw, so only the first
        // frame is passed on.
        if (first.exchange(false))
            delivered.set_value(frame);
    }),
              Status::Ok);
    auto future = delivered.get_future();
    ASSERT_EQ(future.wait_for(kLongWait), std::future_status::ready);
    const FramePtr frame = future.get();
    EXPECT_EQ(frame->region.offsetX, 4u);
    EXPECT_EQ(frame->format, PixelFormat::Mono12Packed);
    // At twelve bits per pixel, 8 pixels take 12 bytes a row, which makes 48 bytes for 4 rows.
    EXPECT_EQ(frame->pixels.size(), 8u * 12 / 8 * 4);
    EXPECT_NE(frame->pixels.front(), 0);
    EXPECT_EQ(camera->StopCapture(), Status::Ok);
    EXPECT_EQ(camera->StopCapture(), Status::NotCapturing);
}

TEST_F(SimcamCameraTest, BlockingRetrievalReturnsWhenCaptureStopsOrTheCameraGoesAway)
{
    struct Case {
        const char* name;
        void (*end)(Camera&);
        Status expected;
    };
    const Case cases[] = {
        {"capture stopped", [](Camera& camera) { camera.StopCapture(); }, Status::NotCapturing},
        {"camera unplugged", [](Camera& camera) { camera.Unplug(); }, Status::NotConnected},
        {"camera removed from the bus", [](Camera& camera) { Bus::Instance().Remove(camera.Spec().serial); },
         Status::NotConnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds serial 9 again, which would throw as a duplicate if the camera of the
        // case before were still on the bus.
        Bus::Instance().Clear();
        auto camera = Triggered(Spec(9));
        auto waiting = std::async(std::launch::async, [&] {
            FramePtr frame;
            // Far longer than kLongWait, so a retrieval that ends in time was ended by the event
            // and not by its own timeout.
            return camera->Retrieve(milliseconds(60000), frame);
        });
        // Holds back the ending event until the other thread is waiting in Retrieve. The second
        // condition leaves the loop if the retrieval has already returned, which would otherwise
        // spin forever.
        while (camera->WaitingRetrievals() == 0 && waiting.wait_for(milliseconds(0)) != std::future_status::ready)
            std::this_thread::yield();
        c.end(*camera);
        ASSERT_EQ(waiting.wait_for(kLongWait), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.expected);
    }
}

TEST_F(SimcamCameraTest, FaultTableFailsCallsDropsAndSpoilsFrames)
{
    CameraSpec spec = Spec(5);
    spec.source = [](const FrameRequest& request) {
        // Frame 3 comes short from the source.
        return std::vector<std::uint8_t>(request.index == 3 ? 10 : std::size_t(64) * 32, 1);
    };
    auto camera = Triggered(spec);
    camera->FailNext(Operation::WriteRegister, 2);
    EXPECT_EQ(camera->WriteRegister(0x10, 1), Status::Failed);
    EXPECT_EQ(camera->WriteRegister(0x10, 1), Status::Failed);
    EXPECT_EQ(camera->WriteRegister(0x10, 1), Status::Ok);

    // The faults are used up by the frames that follow, in order: the drop takes frame 0 and the
    // incomplete mark falls on frame 1, the first one delivered.
    camera->DropFrames(1);
    camera->MakeFramesIncomplete(1);
    camera->DelayFrames(1, milliseconds(1));
    camera->TriggerFrames(4);
    std::vector<std::pair<Status, std::uint64_t>> got;
    // Four triggers give three retrievals. An incomplete frame is still handed over, so its
    // counter can be read beside the status.
    for (int i = 0; i < 3; ++i) {
        FramePtr frame;
        const Status status = camera->Retrieve(kLongWait, frame);
        ASSERT_TRUE(frame);
        got.emplace_back(status, frame->counter);
    }
    // Frame 0 was dropped, frame 1 marked incomplete, frame 3 short from its source.
    const std::vector<std::pair<Status, std::uint64_t>> expected = {
        {Status::Incomplete, 1}, {Status::Ok, 2}, {Status::Incomplete, 3}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(camera->FrameCounter(), 4u);
}

TEST_F(SimcamCameraTest, StopFromTheImageCallbackIsRefusedInsteadOfJoiningItself)
{
    auto camera = Connected(Spec(4));
    std::promise<Status> fromCallback;
    std::atomic<bool> first{true};
    ASSERT_EQ(camera->StartCapture([&](const FramePtr&) {
        if (first.exchange(false))
            fromCallback.set_value(camera->StopCapture());
    }),
              Status::Ok);
    auto future = fromCallback.get_future();
    ASSERT_EQ(future.wait_for(kLongWait), std::future_status::ready);
    EXPECT_EQ(future.get(), Status::InvalidArgument);
    // The refused stop left the capture running, so stopping from the test thread still succeeds.
    EXPECT_EQ(camera->StopCapture(), Status::Ok);
}

TEST_F(SimcamCameraTest, WriteLogRecordsEveryStateChange)
{
    auto camera = Connected(Spec(3));
    camera->SetFeature("Gain", Feature{2.5, true, false, true});
    TriggerState trigger;
    trigger.on = true;
    trigger.mode = 14;
    camera->SetTrigger(trigger);
    camera->SetImageFormat(Region{0, 0, 16, 8}, PixelFormat::Mono16);
    camera->WriteRegister(0x20, 0xAB);
    const std::uint8_t block[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    camera->WriteBlock(0x40, block, sizeof block);
    camera->SetEmbeddedFrameCounter(true);
    camera->Disconnect();
    const std::vector<std::string> expected = {"Connect",
                                               "SetFeature Gain value=2.5 on=1 auto=0 abs=1",
                                               "SetTrigger on=1 mode=14 source=0 polarity=0 parameter=0",
                                               "SetImageFormat 0,0 16x8 16bit",
                                               "WriteRegister 0x20 0xab",
                                               "WriteBlock 0x40 1:2:3:4:5:0:0:0",
                                               "SetEmbeddedFrameCounter on=1",
                                               "Disconnect"};
    // The whole list is compared, so an extra entry would fail the test; the frame period set in
    // Connected leaves none. The log stays readable after Disconnect, while register access does
    // not.
    EXPECT_EQ(camera->WriteLog(), expected);
    std::uint32_t word = 0;
    EXPECT_EQ(camera->ReadRegister(0x20, word), Status::NotConnected);
}

} // namespace
