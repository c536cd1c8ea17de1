/*
 * Reads and writes a scanner's internal members through static functions that keep no state of
 * their own, so a test can stage stacks, frames and modes without a real acquisition. Stage the
 * mode first: point-cloud calls answer -32 outside stack mode, and camera-image calls answer -32
 * in it.
 */
#pragma once

#include <chrono>
#include <memory>

#include "core/HdrImageStackImpl.h"
#include "scanner/DeviceInterface.h"

// What the output tests and benchmark set on a scanner directly: the camera mode, the distortion
// mode and the stacks the acquisition commands fill, and the keeper the continuous grabber feeds.
class DeviceInterfaceOutputAccess {
public:
    static void SetStackMode(DeviceInterface& scanner, bool stackMode) { scanner.stackMode_ = stackMode ? 1 : 0; }
    static void SetDistortionMode(DeviceInterface& scanner, std::uint32_t mode) { scanner.distortionMode_ = mode; }
    static void SetLoadedStack(DeviceInterface& scanner, std::shared_ptr<qor::IImageStack> stack)
    {
        scanner.loadedStack_.Set(std::move(stack));
    }
    static void SetHdrStack(DeviceInterface& scanner, std::shared_ptr<qor::HdrImageStackImpl> stack)
    {
        scanner.hdrStack_.Set(std::move(stack));
    }
    // Goes in at the back because an online point-cloud call takes the oldest stack, so stacks are
    // processed in the order they were enqueued.
    static void Enqueue(DeviceInterface& scanner, std::shared_ptr<qor::IImageStack> stack)
    {
        scanner.stackQueue_.Update([&](auto& queue) { queue.push_back(std::move(stack)); });
    }
    static std::size_t QueueSize(DeviceInterface& scanner)
    {
        return scanner.stackQueue_.Update([](auto& queue) { return queue.size(); });
    }
    static void SetFrameWait(DeviceInterface& scanner, std::chrono::milliseconds wait)
    {
        scanner.cameraFrameWait_ = wait;
    }
    // Returned by reference, since tests compare its address with the listener the grabber was
    // given.
    static FrameGetter& Keeper(DeviceInterface& scanner) { return scanner.frameGetter_; }
    static std::shared_ptr<qor::IContinuousFrameGrabber> FrameGrabber(DeviceInterface& scanner)
    {
        return scanner.frameGrabber_;
    }
    static std::shared_ptr<qor::IPointCloud> PointCloud(DeviceInterface& scanner) { return scanner.pointCloud_.Get(); }
    static void SetPointCloud(DeviceInterface& scanner, std::shared_ptr<qor::IPointCloud> cloud)
    {
        scanner.pointCloud_.Set(std::move(cloud));
    }
    static cv::Mat CameraImage(DeviceInterface& scanner) { return scanner.cameraImage_.Get(); }
    static std::uint32_t OutputMode(DeviceInterface& scanner) { return scanner.outputMode_; }
    // With lastTimeMs 1000 and minDeltaMs 50, a frame stamped 1020 is dropped and the call answers
    // -6, though timeMs becomes 1020; one stamped 1100 gives 0.
    static int NextFrame(DeviceInterface& scanner, int timeoutMs, unsigned minDeltaMs, unsigned long lastTimeMs,
                         qor::IFramePtr& frame, unsigned long& timeMs)
    {
        return scanner.getNextFrame(timeoutMs, minDeltaMs, lastTimeMs, frame, timeMs);
    }
};
