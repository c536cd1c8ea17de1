#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qor/IContinuousFrameGrabber.h"
#include "settings/Utils.h"

namespace qor {

// Streams the camera (board acquisition on) and hands every frame on to one downstream listener,
// counting frames and bytes in windows of at least 200 ms. The caller's thread runs capture,
// start and stop; the camera's delivery thread runs OnFrameReady and the downstream listener.
class ContinuousFrameGrabberImpl : public IContinuousFrameGrabber, public IFrameReadyEventListener {
public:
    using Clock = std::function<utils::Clock::time_point()>;

    // clock: the statistics' steady clock (tests drive their own).
    explicit ContinuousFrameGrabberImpl(Clock clock = utils::ClockNow);
    // Stops (errors of that stop are dropped) and removes itself as its device's frame listener.
    ~ContinuousFrameGrabberImpl() override;
    ContinuousFrameGrabberImpl(const ContinuousFrameGrabberImpl&) = delete;
    ContinuousFrameGrabberImpl& operator=(const ContinuousFrameGrabberImpl&) = delete;

    void CaptureDevice(const std::shared_ptr<IDevice>& device) override;
    bool Grabbing() const override { return grabbing_; }
    void SetFrameListener(IFrameReadyEventListener* listener) override { listener_ = listener; }
    // Codes 11, 5 and 6 for a missing, unconnected or uncaptured device; std::bad_cast for a
    // device that is not the library's.
    void Start() override;
    // Nothing when not grabbing. Grabbing ends even when the device fails to stop; a device that
    // is no longer connected gets no commands and the stop reports code 5.
    void Stop() override;
    ContinuousGrabberStatistics GetStatistics() const override;

    void OnFrameReady(const IFramePtr& frame) override;

private:
    void ResetStatistics();
    void CountFrame(std::uint32_t bytes);

    const Clock clock_;
    std::atomic<bool> grabbing_{false};
    ContinuousGrabberStatistics statistics_;
    mutable std::mutex statisticsMutex_;
    std::atomic<IFrameReadyEventListener*> listener_{nullptr};
    std::shared_ptr<IDevice> device_;
    std::atomic<std::uint32_t> windowFrames_{0};
    std::atomic<std::uint64_t> windowBytes_{0};
    std::atomic<utils::Clock::time_point> windowStart_{utils::Clock::time_point()};
    bool captured_ = false;
};

} // namespace qor
