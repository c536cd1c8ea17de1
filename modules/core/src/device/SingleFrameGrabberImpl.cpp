/*
 * Waits for the next camera frame by counting arrivals. CaptureDevice must come before Start, and
 * Start before Grab. OnFrameReady stores a frame and raises framesSeen_ under frameMutex_, and
 * Grab sleeps in slices until that count changes, looking between slices at the connection,
 * started_ and the deadline.
 */
#include "device/SingleFrameGrabberImpl.h"

#include "core/ExceptionImpl.h"
#include "core/system_logger.h"
#include "device/GrabberDevice.h"

namespace qor {

SingleFrameGrabberImpl::SingleFrameGrabberImpl(std::chrono::milliseconds frameBound,
                                               std::chrono::milliseconds waitSlice)
    : frameBound_(frameBound), waitSlice_(waitSlice)
{
}

SingleFrameGrabberImpl::~SingleFrameGrabberImpl()
{
    grabber::Unregister(device_, this);
}

void SingleFrameGrabberImpl::CaptureDevice(const std::shared_ptr<IDevice>& device)
{
    grabber::RequireDevice(device);
    DeviceImpl& common = grabber::AsDeviceImpl(device);
    if (device_ != device)
        grabber::Unregister(device_, this);
    device_ = device;
    common.StopCapture();
    common.ClearFrameListener(this);
    common.WriteCameraSettings();
    // Set last, so a first capture that throws on the way leaves Start and Grab refusing.
    captured_ = true;
}

void SingleFrameGrabberImpl::Start()
{
    grabber::RequireCaptured(device_, captured_);
    DeviceImpl& device = grabber::AsDeviceImpl(device_);
    device.WriteCameraSettings();
    device.SetTrigger();
    // Listening begins before capture does, so the first frame is not missed.
    device.SetFrameListener(this);
    device.StartCapture();
    device.SetStreaming(true);
    started_ = true;
}

void SingleFrameGrabberImpl::Stop()
{
    grabber::RequireConnected(device_);
    DeviceImpl& device = grabber::AsDeviceImpl(device_);
    device.SetStreaming(false);
    device.StopCapture();
    device.ClearFrameListener(this);
    // Nothing is notified here: a waiting Grab sees the change when its slice ends.
    started_ = false;
}

IFramePtr SingleFrameGrabberImpl::Grab()
{
    grabber::RequireCaptured(device_, captured_);
    if (!started_)
        throw ExceptionImpl(GrabbingNotStarted);
    if (grabber::AsDeviceImpl(device_).Vendor() == SerialPort::DeviceVendor::Dummy)
        return device_->RetrieveFrame(); // no camera: nothing to wait for

    const auto deadline = std::chrono::steady_clock::now() + frameBound_;
    std::unique_lock<std::mutex> lock(frameMutex_);
    // Frames stored before this call do not count: with framesSeen_ at 7, the wait ends once it is
    // no longer 7.
    const std::uint64_t seen = framesSeen_;
    for (;;) {
        if (frameCondition_.wait_for(lock, waitSlice_, [&] { return framesSeen_ != seen; }))
            return lastFrame_;
        // The device is asked without the lock, so OnFrameReady can store a frame meanwhile;
        // wait_for tests the count before it sleeps, so that frame is not lost.
        lock.unlock();
        if (!device_->Connected())
            throw ExceptionImpl(DeviceNotConnected);
        if (!started_)
            return nullptr;
        if (std::chrono::steady_clock::now() >= deadline) {
            SystemLogger::getInstance().writeLogFormat(LOG_WARN, "No camera frame within %lld ms",
                                                       static_cast<long long>(frameBound_.count()));
            return nullptr;
        }
        lock.lock();
    }
}

void SingleFrameGrabberImpl::OnFrameReady(const IFramePtr& frame)
{
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        lastFrame_ = frame;
        ++framesSeen_;
    }
    frameCondition_.notify_all();
}

} // namespace qor
