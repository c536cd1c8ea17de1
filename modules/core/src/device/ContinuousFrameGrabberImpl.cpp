/*
 * Runs a captured device in streaming mode and keeps throughput figures while passing frames on.
 * CaptureDevice must come before Start, which prepares the device, resets the figures and
 * registers this object as the device's listener before capture begins. Each delivered frame then
 * enters OnFrameReady, is counted by CountFrame and goes to the downstream listener. Window
 * counters are atomic; the published statistics are guarded by a mutex because other threads read
 * them.
 */
#include "device/ContinuousFrameGrabberImpl.h"

#include "core/ExceptionImpl.h"
#include "device/GrabberDevice.h"

namespace qor {

namespace {

// Shortest span over which a frame rate is computed; the figures change only when a frame arrives
// after it has passed.
constexpr std::int64_t kWindowMs = 200;

} // namespace

ContinuousFrameGrabberImpl::ContinuousFrameGrabberImpl(Clock clock) : clock_(std::move(clock)) {}

ContinuousFrameGrabberImpl::~ContinuousFrameGrabberImpl()
{
    try {
        Stop();
    } catch (const std::exception&) {
        // The device's own failure to stop cannot be reported from here.
    }
    grabber::Unregister(device_, this);
}

void ContinuousFrameGrabberImpl::CaptureDevice(const std::shared_ptr<IDevice>& device)
{
    grabber::Capture(device_, device, this);
    captured_ = true;
}

void ContinuousFrameGrabberImpl::Start()
{
    grabber::RequireCaptured(device_, captured_);
    DeviceImpl& device = grabber::AsDeviceImpl(device_);
    // Starting again while grabbing is a restart, so that the settings, trigger and strobe are
    // written to a stopped device.
    if (grabbing_)
        Stop();
    device.WriteCameraSettings();
    device.SetTrigger();
    device.SetStrobe();
    // Statistics start before the first frame can arrive, so none is counted and then dropped.
    ResetStatistics();
    device.SetFrameListener(this);
    device.StartCapture();
    device.SetStreaming(true);
    grabbing_ = true;
}

void ContinuousFrameGrabberImpl::Stop()
{
    if (!grabbing_)
        return;
    grabber::RequireConnected(device_);
    DeviceImpl& device = grabber::AsDeviceImpl(device_);
    device.SetStreaming(false);
    device.StopCapture();
    // Only now: a stop that failed leaves the grabber grabbing, so that it can be stopped again.
    grabbing_ = false;
}

ContinuousGrabberStatistics ContinuousFrameGrabberImpl::GetStatistics() const
{
    // CountFrame updates the fields under the same lock, so the copy never mixes two windows.
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    return statistics_;
}

void ContinuousFrameGrabberImpl::ResetStatistics()
{
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    statistics_ = ContinuousGrabberStatistics();
    windowFrames_ = 0;
    windowBytes_ = 0;
    windowStart_ = clock_();
}

void ContinuousFrameGrabberImpl::OnFrameReady(const IFramePtr& frame)
{
    // A null frame still counts as one frame, with 0 bytes, and is passed on as well.
    CountFrame(frame ? frame->GetDataSize() : 0);
    // Loaded once, so the null test and the call use the same pointer even if SetFrameListener
    // changes it in between. The replaced listener may thus still receive this frame.
    if (IFrameReadyEventListener* listener = listener_.load())
        listener->OnFrameReady(frame);
}

void ContinuousFrameGrabberImpl::CountFrame(std::uint32_t bytes)
{
    const utils::Clock::time_point now = clock_();
    ++windowFrames_;
    windowBytes_ += bytes;
    const std::int64_t elapsedMs = utils::ToMillisec(now - windowStart_.load());
    // Within the window only the atomic counters change, so most frames at high rates take no
    // lock.
    if (elapsedMs < kWindowMs)
        return;

    std::lock_guard<std::mutex> lock(statisticsMutex_);
    const std::uint32_t frames = windowFrames_.exchange(0);
    statistics_.frames += frames;
    // Uses the time that really passed, not the nominal window: 12 frames in 240 ms give 50 per
    // second. The early return above keeps the divisor at 200 or more.
    statistics_.frameRate = static_cast<float>(frames) * 1000.0f / static_cast<float>(elapsedMs);
    statistics_.bytes += windowBytes_.exchange(0);
    statistics_.bytesPerRate = static_cast<double>(statistics_.bytes) / statistics_.frameRate;
    windowStart_ = now;
}

} // namespace qor
