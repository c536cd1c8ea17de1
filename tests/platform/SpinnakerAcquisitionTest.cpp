/*
 * Checks image acquisition through the Spinnaker interface of the simulated camera, by events and
 * by GetNextImage. Tests trigger frames on the simulated camera and observe them on the SDK side:
 * recording handlers collect what the delivery thread brings, and the stream node counters show
 * failures and underruns. Images taken with GetNextImage occupy a stream buffer until they are
 * released or a new acquisition begins, while event images hold none. Stopped acquisitions, a
 * removed camera and calls in the wrong state are compared with the expected error codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SpinnakerTestCamera.h"

using namespace Spinnaker;
using namespace Spinnaker::GenApi;
namespace f = simcam::feature;

namespace {

// Records the images it receives; waits for them with a bound.
class RecordingHandler : public ImageEvent {
public:
    // Stores the image and wakes waiters before it may throw, so a failing handler still leaves
    // its record. Image and thread id are added under one lock, which keeps the two lists in step.
    void OnImageEvent(ImagePtr image) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        images_.push_back(image);
        threads_.push_back(std::this_thread::get_id());
        arrived_.notify_all();
        if (throws_)
            throw std::runtime_error("handler failure");
    }

    // Returns false when fewer than count images arrive within five seconds. The predicate is
    // checked before waiting, so images that came before the call count as well.
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return images_.size() >= count; });
    }

    // Hands out a copy, so the test can walk through it while the delivery thread goes on adding.
    std::vector<ImagePtr> Images()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return images_;
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

    // Set this before registering the handler: the test writes it without the lock and the
    // delivery thread reads it.
    bool throws_ = false;

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ImagePtr> images_;
    std::vector<std::thread::id> threads_;
};

// Unregisters another handler (and itself) from the delivery thread.
class UnregisteringHandler : public RecordingHandler {
public:
    // Keeps references only, so the camera and the other handler must outlive this object.
    UnregisteringHandler(Camera& camera, ImageEvent& other) : camera_(camera), other_(other) {}
    void OnImageEvent(ImagePtr image) override
    {
        // Both handlers are unregistered before the image is recorded, so when WaitFor returns,
        // the removal is already done.
        camera_.UnregisterEvent(other_);
        camera_.UnregisterEvent(*this);
        RecordingHandler::OnImageEvent(image);
    }

private:
    Camera& camera_;
    ImageEvent& other_;
};

std::int64_t StreamCounter(Camera& camera, const char* name)
{
    return CIntegerPtr(camera.GetTLStreamNodeMap().GetNode(name))->GetValue();
}

} // namespace

using SpinnakerAcquisition = SpinnakerTestCamera;

TEST_F(SpinnakerAcquisition, ImageEventsArriveOnTheDeliveryThreadUntilAcquisitionEnds)
{
    RecordingHandler handler;
    handler.throws_ = true; // a failing handler does not stop the delivery
    camera->RegisterEvent(handler);
    // The second registration of the same handler must not double the calls: three triggers give
    // three images below.
    camera->RegisterEvent(handler);
    BeginTriggered();
    EXPECT_TRUE(camera->IsStreaming());
    simulated->TriggerFrames(3);
    ASSERT_TRUE(handler.WaitFor(3));
    camera->EndAcquisition();
    EXPECT_FALSE(camera->IsStreaming());
    // These two frames come after the end and must not reach the handler, which is still
    // registered.
    simulated->TriggerFrames(2);

    const auto images = handler.Images();
    ASSERT_EQ(images.size(), 3u) << "one call per image, none after the end";
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_NE(handler.Threads()[i], std::this_thread::get_id());
        EXPECT_EQ(images[i]->GetWidth(), 64u);
        EXPECT_EQ(images[i]->GetHeight(), 48u);
        EXPECT_FALSE(images[i]->IsIncomplete());
        EXPECT_EQ(images[i]->GetImageStatus(), IMAGE_NO_ERROR);
        EXPECT_NE(static_cast<const unsigned char*>(images[i]->GetData())[0], 0);
        if (i > 0) {
            EXPECT_GT(images[i]->GetTimeStamp(), images[i - 1]->GetTimeStamp());
            EXPECT_EQ(images[i]->GetFrameID(), images[i - 1]->GetFrameID() + 1);
        }
    }
    EXPECT_EQ(ErrorOf([&] { images[0]->Release(); }), SPINNAKER_ERR_INVALID_HANDLE) << "events hold no buffer";
    EXPECT_EQ(ErrorOf([&] { camera->EndAcquisition(); }), SPINNAKER_ERR_ABORT);
    camera->UnregisterEvent(handler);
}

TEST_F(SpinnakerAcquisition, UnregisteredHandlersGetNoMoreImages)
{
    RecordingHandler kept, dropped;
    camera->RegisterEvent(kept);
    camera->RegisterEvent(dropped);
    BeginTriggered();
    simulated->TriggerFrames(1);
    ASSERT_TRUE(kept.WaitFor(1));
    camera->UnregisterEvent(dropped);
    simulated->TriggerFrames(1);
    ASSERT_TRUE(kept.WaitFor(2));
    EXPECT_EQ(dropped.Images().size(), 1u);
    camera->EndAcquisition();
    camera->UnregisterEvent(kept);

    // A handler unregistered during a delivery is not called for that image.
    RecordingHandler later;
    UnregisteringHandler first(*camera, later);
    camera->RegisterEvent(first);
    camera->RegisterEvent(later);
    camera->BeginAcquisition();
    // Two frames are triggered, but first removes itself during its first delivery and so records
    // one image; later was registered behind it and gets none.
    simulated->TriggerFrames(2);
    ASSERT_TRUE(first.WaitFor(1));
    camera->EndAcquisition();
    EXPECT_EQ(first.Images().size(), 1u);
    EXPECT_TRUE(later.Images().empty());
}

TEST_F(SpinnakerAcquisition, NextImageWaitsAndReportsCompleteness)
{
    BeginTriggered();
    EXPECT_EQ(ErrorOf([&] { camera->GetNextImage(20); }), SPINNAKER_ERR_TIMEOUT);
    // Set before the trigger, so that the first of the two frames is the incomplete one.
    simulated->MakeFramesIncomplete(1);
    auto waiting = std::async(std::launch::async, [&] { return camera->GetNextImage(); });
    simulated->TriggerFrames(2);
    ImagePtr incomplete = waiting.get();
    EXPECT_TRUE(incomplete->IsIncomplete());
    EXPECT_EQ(incomplete->GetImageStatus(), IMAGE_MISSING_PACKETS);
    ImagePtr complete = camera->GetNextImage(1000);
    EXPECT_FALSE(complete->IsIncomplete());
    EXPECT_EQ(StreamCounter(*camera, f::StreamFailedBufferCount), 1);
    EXPECT_GT(StreamCounter(*camera, f::StreamTotalPacketCount), 0);

    // Copies keep the stamp and status but hold no stream buffer.
    ImagePtr copy = Image::Create(incomplete);
    EXPECT_EQ(copy->GetTimeStamp(), incomplete->GetTimeStamp());
    EXPECT_TRUE(copy->IsIncomplete());
    EXPECT_EQ(ErrorOf([&] { copy->Release(); }), SPINNAKER_ERR_INVALID_HANDLE);
    incomplete->Release();
    EXPECT_EQ(ErrorOf([&] { incomplete->Release(); }), SPINNAKER_ERR_INVALID_HANDLE);
    complete->Release();
    camera->EndAcquisition();
}

TEST_F(SpinnakerAcquisition, UnreleasedImagesStarveTheStream)
{
    BeginTriggered();
    std::vector<ImagePtr> held;
    for (unsigned i = 0; i < Camera::kStreamBufferCount; ++i) {
        simulated->TriggerFrames(1);
        held.push_back(camera->GetNextImage(1000));
    }
    // No buffer is free for this frame, so it is lost and counted as an underrun, not delivered
    // late.
    simulated->TriggerFrames(1);
    EXPECT_EQ(ErrorOf([&] { camera->GetNextImage(50); }), SPINNAKER_ERR_TIMEOUT);
    EXPECT_EQ(StreamCounter(*camera, f::StreamBufferUnderrunCount), 1);

    held.front()->Release();
    simulated->TriggerFrames(1);
    // The lost frame used up a frame ID: if the last held image has ID n, the lost one was n + 1
    // and this one is n + 2.
    EXPECT_EQ(camera->GetNextImage(1000)->GetFrameID(), held.back()->GetFrameID() + 2);

    // A new acquisition starts with every buffer free.
    camera->EndAcquisition();
    camera->BeginAcquisition();
    simulated->TriggerFrames(1);
    EXPECT_TRUE(camera->GetNextImage(1000).IsValid());
    held.back()->Release(); // a buffer of the earlier acquisition: harmless
}

TEST_F(SpinnakerAcquisition, WaitingRetrievalEndsWhenAcquisitionStopsOrTheCameraGoes)
{
    // The order matters: the camera is still usable after the first case, while the second removes
    // it for good, and the checks after the loop rely on that.
    const struct {
        const char* name;
        std::function<void()> stop;
        Error expected;
    } cases[] = {
        {"acquisition ends", [this] { camera->EndAcquisition(); }, SPINNAKER_ERR_ABORT},
        {"camera removed", [] { simcam::Bus::Instance().Remove(kSerial); }, SPINNAKER_ERR_NOT_AVAILABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BeginTriggered();
        auto waiting = std::async(std::launch::async, [&] { return ErrorOf([&] { camera->GetNextImage(); }); });
        // The timeout here shows that the retrieval is still waiting when the stop comes.
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        c.stop();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.expected);
    }
    EXPECT_FALSE(camera->IsValid());
    EXPECT_FALSE(camera->IsInitialized());
    EXPECT_EQ(ErrorOf([&] { camera->Init(); }), SPINNAKER_ERR_NOT_AVAILABLE);
    EXPECT_EQ(ErrorOf([&] { camera->BeginAcquisition(); }), SPINNAKER_ERR_NOT_AVAILABLE);
    camera->DeInit(); // nothing left to do
}

TEST_F(SpinnakerAcquisition, AcquisitionNeedsAnInitialisedCamera)
{
    // Before Init both calls report the missing initialisation; after Init but without an
    // acquisition, GetNextImage reports an abort instead.
    EXPECT_EQ(ErrorOf([&] { camera->BeginAcquisition(); }), SPINNAKER_ERR_NOT_INITIALIZED);
    EXPECT_EQ(ErrorOf([&] { camera->GetNextImage(0); }), SPINNAKER_ERR_NOT_INITIALIZED);
    camera->Init();
    camera->Init();
    EXPECT_TRUE(camera->IsInitialized());
    EXPECT_EQ(ErrorOf([&] { camera->GetNextImage(0); }), SPINNAKER_ERR_ABORT);
    camera->BeginAcquisition();
    EXPECT_EQ(ErrorOf([&] { camera->BeginAcquisition(); }), SPINNAKER_ERR_RESOURCE_IN_USE);

    // DeInit ends the acquisition and leaves the camera unconnected.
    camera->DeInit();
    EXPECT_FALSE(camera->IsStreaming());
    EXPECT_FALSE(camera->IsInitialized());
    EXPECT_FALSE(simulated->Connected());

    // The next connect is made to fail: Init reports it as an I/O error and must leave the camera
    // uninitialised.
    simulated->FailNext(simcam::Operation::Connect);
    EXPECT_EQ(ErrorOf([&] { camera->Init(); }), SPINNAKER_ERR_IO);
    EXPECT_FALSE(camera->IsInitialized());
}
