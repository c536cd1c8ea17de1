#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qor/IFrameReadyEventListener.h"
#include "qor/ISingleFrameGrabber.h"

namespace qor {

// Fetches single camera frames: once started it is its device's frame listener and keeps the
// newest frame, and Grab waits, with a bound, for the next one. The caller's thread runs capture,
// start, stop and grab; the camera's delivery thread runs OnFrameReady.
class SingleFrameGrabberImpl : public ISingleFrameGrabber, public IFrameReadyEventListener {
public:
    // frameBound: how long Grab waits for a frame; waitSlice: how often it looks at the device
    // and a Stop meanwhile.
    explicit SingleFrameGrabberImpl(std::chrono::milliseconds frameBound = std::chrono::milliseconds(2000),
                                    std::chrono::milliseconds waitSlice = std::chrono::milliseconds(100));
    // Removes itself as its device's frame listener; does not stop the device.
    ~SingleFrameGrabberImpl() override;
    SingleFrameGrabberImpl(const SingleFrameGrabberImpl&) = delete;
    SingleFrameGrabberImpl& operator=(const SingleFrameGrabberImpl&) = delete;

    // Code 11 for a null device; std::bad_cast for a device that is not the library's.
    void CaptureDevice(const std::shared_ptr<IDevice>& device) override;
    // Codes 11, 5 and 6 for a missing, unconnected or uncaptured device, code 8 before Start.
    // The frame that arrives first after the call; an empty pointer when none came within the
    // bound, when Stop was called meanwhile, or at once from the offline device. A device that
    // disconnects while Grab waits gives code 5.
    IFramePtr Grab() override;
    // Codes 11, 5 and 6 as Grab.
    void Start() override;
    // Codes 11 and 5; a device that is not connected stays started.
    void Stop() override;

    void OnFrameReady(const IFramePtr& frame) override;

private:
    const std::chrono::milliseconds frameBound_;
    const std::chrono::milliseconds waitSlice_;
    std::shared_ptr<IDevice> device_;
    IFramePtr lastFrame_;
    std::uint64_t framesSeen_ = 0;
    std::mutex frameMutex_;
    std::condition_variable frameCondition_;
    bool captured_ = false;
    std::atomic<bool> started_{false};
};

} // namespace qor
