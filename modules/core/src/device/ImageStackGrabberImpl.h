#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "board/SerialPort.h"
#include "core/pevents.h"
#include "device/TickCount.h"
#include "qor/IFrameReadyEventListener.h"
#include "qor/IImageStackGrabber.h"

namespace qor {

class DeviceImpl;
class ImageStackImpl;

// The waits and clocks of a stack grabber; tests shorten the waits and drive the clocks.
struct StackGrabberTiming {
    // A grab gives up when no frame came for this long (counted from the trigger, then from the
    // last frame).
    std::chrono::milliseconds frameTimeout{10000};
    // How often a waiting grab looks at the time-out, the device and a Stop.
    std::chrono::milliseconds waitSlice{100};
    // Pause after the capture start, so that the camera is ready for the first trigger.
    std::chrono::milliseconds startPause{500};
    // Pause between the LED switched on and the trigger (camera-register boards).
    std::chrono::milliseconds ledPause{100};
    std::function<std::uint32_t()> tick = GetTickCount;
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// Collects the frames of one board trigger into a new image stack. The caller's thread runs
// CaptureDevice, Start, Stop and Grab; the camera's delivery thread runs OnFrameReady.
//
// Frames are taken only while a grab is armed: from just before its trigger until its stack is
// complete or the grab gives up. Frames that arrive at any other time (left over from a stack
// that was given up, or beyond a completed one) are counted and dropped, and the completion
// event is cleared before every trigger, so nothing of an earlier stack reaches the next.
class ImageStackGrabberImpl : public IImageStackGrabber, public IFrameReadyEventListener {
public:
    explicit ImageStackGrabberImpl(ECalibration mode);
    ImageStackGrabberImpl(ECalibration mode, StackGrabberTiming timing);
    // Removes itself as its device's frame listener (waiting for a delivery in progress).
    ~ImageStackGrabberImpl() override;
    ImageStackGrabberImpl(const ImageStackGrabberImpl&) = delete;
    ImageStackGrabberImpl& operator=(const ImageStackGrabberImpl&) = delete;

    void CaptureDevice(const std::shared_ptr<IDevice>& device) override;
    // Codes 11, 5 and 6 for a missing, unconnected or uncaptured device; the device and its
    // settings must be the library's (std::bad_cast). A missing setting or mode row leaves
    // before the device is touched.
    void Start() override;
    // std::bad_cast without a device.
    void Stop() override;
    // Codes 11 and 5 before anything is sent. A device that disconnects while the grab waits
    // makes it give up with code 5. A failed stop of the external trigger gives code 3.
    IImageStackPtr Grab(bool externalTrigger) override;
    const StackGrabberStatistics& GetGrabbingStatistics() override { return statistics_; }
    void setHdrMode(bool on) override { hdrMode_ = on; }

    void OnFrameReady(const IFramePtr& frame) override;

    ECalibration Mode() const { return mode_; }
    std::uint32_t ExpectedFrames() const { return expectedFrames_; }
    // "StackAcquisition:AdditionalTimeoutMs" as read by Start; the frame time-out does not use it.
    std::int64_t AdditionalTimeoutMs() const { return additionalTimeoutMs_; }

private:
    enum class WaitEnd { Completed, TimedOut, Stopped, Disconnected };

    void ArmDevice(DeviceImpl& device);
    // Clears the listener and a Stop's flags; runs also when the device fails to stop.
    void Halt(DeviceImpl& device);
    // Makes the stack the one frames go into, with the completion event cleared.
    void Arm(const std::shared_ptr<ImageStackImpl>& stack);
    void SendCommand(SerialPort::Command command);
    // Waits in slices until the stack completes, the time-out passes, Stop is called or the
    // device disconnects.
    WaitEnd WaitForStack();
    void LogStreamDiagnostics();
    // Drops the current stack, so frames that come later are dropped.
    void GiveUp();
    // Sends what ends an unfinished grab on the board: the send gate (FlyCapture) and the
    // external trigger's stop.
    void EndUnfinishedGrab(bool externalTrigger);
    void CountGrab();

    const ECalibration mode_;
    const SerialPort::Command triggerCommand_;
    const StackGrabberTiming timing_;
    StackGrabberStatistics statistics_;
    std::shared_ptr<IDevice> device_;
    std::atomic<std::uint32_t> expectedFrames_{0};
    std::int64_t additionalTimeoutMs_ = 0;
    std::mutex grabMutex_;
    neosmart::neosmart_event_t completionEvent_;
    std::atomic<bool> completed_{false};
    std::atomic<std::uint16_t> framesReceived_{0};
    // Guards the current stack between frame handler and grab. It is set only while a grab is
    // armed: frames find it empty at any other time.
    std::mutex stackMutex_;
    std::shared_ptr<ImageStackImpl> currentStack_;
    std::atomic<std::uint32_t> lastFrameTick_{0};
    std::atomic<bool> hdrMode_{false};
    std::atomic<bool> started_{false};
    bool captured_ = false;
    std::chrono::system_clock::time_point lastGrabTime_;
};

} // namespace qor
