/*
 * Turns single camera frames into stacks of a fixed length. CaptureDevice and then Start have to
 * run before Grab, which returns null until then. Grab publishes an empty stack under stackMutex_,
 * sends the trigger and sleeps on the completion event, while OnFrameReady fills that stack on the
 * delivery thread and signals at the last frame. A Stop signals the same event, so completed_
 * tells the two apart. A grab that times out or is stopped withdraws its stack and returns null.
 */
#include "device/ImageStackGrabberImpl.h"

#include <cstdio>
#include <string>
#include <thread>

#include "core/ExceptionImpl.h"
#include "core/ImageStackImpl.h"
#include "core/system_logger.h"
#include "device/GrabberDevice.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {

namespace {

using Command = SerialPort::Command;
using Vendor = SerialPort::DeviceVendor;

// The two calibration modes have fixed lengths; any other mode takes the image count of the
// current mode's row.
std::uint32_t FramesPerStack(ECalibration mode, std::int32_t modeImages)
{
    switch (mode) {
    case Calibration42:
        return 42;
    case Calibration46:
        return 46;
    default:
        return static_cast<std::uint32_t>(modeImages);
    }
}

std::int64_t WholeMilliseconds(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

} // namespace

ImageStackGrabberImpl::ImageStackGrabberImpl(ECalibration mode) : ImageStackGrabberImpl(mode, StackGrabberTiming()) {}

// The event starts unset and resets itself: one successful wait consumes the signal.
ImageStackGrabberImpl::ImageStackGrabberImpl(ECalibration mode, StackGrabberTiming timing)
    : mode_(mode), triggerCommand_(mode == Normal ? Command::SetTriggerSoftware : Command::SetCalibrationStart),
      timing_(std::move(timing)), completionEvent_(neosmart::create_event(false, false))
{
}

ImageStackGrabberImpl::~ImageStackGrabberImpl()
{
    // The listener goes first, because a frame still being delivered may set the event that is
    // destroyed next.
    grabber::Unregister(device_, this);
    neosmart::destroy_event(completionEvent_);
}

void ImageStackGrabberImpl::CaptureDevice(const std::shared_ptr<IDevice>& device)
{
    grabber::RequireDevice(device);
    // Changing devices must not leave the old one delivering frames here.
    if (device_ != device)
        grabber::Unregister(device_, this);
    device_ = device;
    device_->StopCapture();
    captured_ = true;
}

void ImageStackGrabberImpl::Start()
{
    grabber::RequireCaptured(device_, captured_);
    DeviceImpl& device = grabber::AsDeviceImpl(device_);
    auto& settings = dynamic_cast<SensorSettingsImpl&>(*device.GetSettings());
    const CameraSettings camera =
        DeviceModeHelper::GetCamSettings(settings.Get("StackAcquisition:Mode"), device.GetModelName());
    const std::int64_t additionalTimeoutMs = settings.GetInt("StackAcquisition:AdditionalTimeoutMs");
    expectedFrames_ = FramesPerStack(mode_, camera.stackimages);
    additionalTimeoutMs_ = additionalTimeoutMs;

    ArmDevice(device);
    std::this_thread::sleep_for(timing_.startPause);

    started_ = true;
    neosmart::reset_event(completionEvent_);
    statistics_ = StackGrabberStatistics();
    // The rate of the first stack is measured from this moment.
    lastGrabTime_ = timing_.now();
}

void ImageStackGrabberImpl::ArmDevice(DeviceImpl& device)
{
    device.WriteCameraSettings();
    device.SetTrigger();
    device.SetStrobe();
    // Must precede StartCapture: the Spinnaker device registers for image events only when it
    // already has a listener.
    device.SetFrameListener(this);
    if (mode_ == Normal)
        device.SetupMode();
    device.SetOnStackFinished([](unsigned int) {});
    device.StartCapture();
}

void ImageStackGrabberImpl::Stop()
{
    DeviceImpl& device = grabber::AsDeviceImpl(device_);
    try {
        device.StopCapture();
        SendCommand(Command::SetLEDOff);
    } catch (...) {
        Halt(device);
        throw;
    }
    Halt(device);
}

void ImageStackGrabberImpl::Halt(DeviceImpl& device)
{
    device.ClearFrameListener(this);
    // Cleared before the event is set, so a grab that wakes, or that missed the signal, finds the
    // grabber stopped.
    started_ = false;
    neosmart::set_event(completionEvent_);
}

IImageStackPtr ImageStackGrabberImpl::Grab(bool externalTrigger)
{
    grabber::RequireConnected(device_);
    if (!started_)
        return nullptr;
    // Grabs run one at a time. Stop does not take this mutex, so it can end a grab that is
    // waiting.
    std::lock_guard<std::mutex> grabLock(grabMutex_);
    DeviceImpl& device = grabber::AsDeviceImpl(device_);

    auto stack = std::make_shared<ImageStackImpl>();
    stack->SetFramesRequired(expectedFrames_);
    stack->SetSerial(device.Serial());
    completed_ = false;
    framesReceived_ = 0;
    if (device.Vendor() == Vendor::FlyCapture) {
        SendCommand(Command::SetLEDOn);
        std::this_thread::sleep_for(timing_.ledPause);
    }

    WaitEnd end = WaitEnd::TimedOut;
    try {
        // The stack is in place before the trigger goes out, so the first frame cannot find it
        // missing.
        Arm(stack);
        SendCommand(externalTrigger ? Command::SetTriggerSource : triggerCommand_);
        end = WaitForStack();
    } catch (...) {
        GiveUp();
        throw;
    }
    LogStreamDiagnostics();

    if (end != WaitEnd::Completed) {
        GiveUp();
        if (device.Vendor() == Vendor::FlyCapture)
            device.UnlockSerialPort();
        // A board that has gone takes no more commands: the grab ends here.
        if (end == WaitEnd::Disconnected)
            throw ExceptionImpl(DeviceNotConnected);
        EndUnfinishedGrab(externalTrigger);
        stack.reset();
    }
    // Reached by completed, timed-out and stopped grabs alike; a disconnected device has already
    // left by exception.
    if (device.Vendor() == Vendor::Spinnaker)
        SendCommand(Command::SetLEDOff);
    CountGrab();
    return stack;
}

void ImageStackGrabberImpl::Arm(const std::shared_ptr<ImageStackImpl>& stack)
{
    // A signal left over from an earlier stack or a Stop must not end this grab.
    neosmart::reset_event(completionEvent_);
    std::lock_guard<std::mutex> lock(stackMutex_);
    currentStack_ = stack;
    lastFrameTick_ = timing_.tick();
}

ImageStackGrabberImpl::WaitEnd ImageStackGrabberImpl::WaitForStack()
{
    const auto slice = static_cast<std::uint64_t>(timing_.waitSlice.count());
    const auto timeout = static_cast<std::uint32_t>(timing_.frameTimeout.count());
    for (;;) {
        // Zero means the event was signalled; anything else here means the slice ran out and the
        // checks below follow.
        if (neosmart::wait_for_event(completionEvent_, slice) == 0)
            return completed_ ? WaitEnd::Completed : WaitEnd::Stopped;
        // Catches a Stop whose signal was cleared when the grab was armed.
        if (!started_)
            return WaitEnd::Stopped;
        if (!device_->Connected())
            return WaitEnd::Disconnected;
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 5 gives
        // 21 ms.
        if (static_cast<std::uint32_t>(timing_.tick() - lastFrameTick_) >= timeout)
            return WaitEnd::TimedOut;
    }
}

void ImageStackGrabberImpl::GiveUp()
{
    std::lock_guard<std::mutex> lock(stackMutex_);
    currentStack_.reset();
}

void ImageStackGrabberImpl::EndUnfinishedGrab(bool externalTrigger)
{
    SystemLogger::getInstance().writeLogFormat(LOG_WARN, "Stack grab gave up after %u of %u frames",
                                               static_cast<unsigned>(framesReceived_), expectedFrames_.load());
    if (!externalTrigger)
        return;
    try {
        SendCommand(Command::SetTriggerSourceStop);
    } catch (const IException& e) {
        throw ExceptionImpl(std::string("Failed to stop listening to external trigger : ") + e.description());
    }
}

void ImageStackGrabberImpl::SendCommand(SerialPort::Command command)
{
    grabber::AsDeviceImpl(device_).SendSerialPort(command, "");
}

void ImageStackGrabberImpl::LogStreamDiagnostics()
{
    SystemLogger& log = SystemLogger::getInstance();
    // With logging off the device is not asked for its counters at all.
    if (!log.isActive())
        return;
    SpinStreamBufferDiagnostics counters;
    device_->GetStreamBufferStatistics(counters);
    char text[512];
    std::snprintf(text, sizeof(text),
                  "TotalPacketCount: %lu  FailedPacketCount: %u  ResendPacketCount: %u  FailedBufferCount: %u  "
                  "BufferUnderrunCount: %u  ResendRequestCount: %u  MissingTriggers: %u",
                  static_cast<unsigned long>(counters.TotalPacketCount), counters.FailedPacketCount,
                  counters.ResendPacketCount, counters.FailedBufferCount, counters.BufferUnderrunCount,
                  counters.ResendRequestCount, counters.MissingTriggers);
    // Passed as an argument, so the text is not read as a format string.
    log.writeLogFormat(LOG_DEBUG, "%s", text);
}

// The rate covers the time since the previous grab ended, pauses between grabs included: 250 ms
// gives 4 stacks per second. Grabs that returned no stack are counted too.
void ImageStackGrabberImpl::CountGrab()
{
    const std::int64_t elapsedMs = WholeMilliseconds(timing_.now()) - WholeMilliseconds(lastGrabTime_);
    statistics_.stacksPerSecond = 1000.0 / static_cast<double>(elapsedMs);
    ++statistics_.stacksGrabbed;
    lastGrabTime_ = timing_.now();
}

void ImageStackGrabberImpl::OnFrameReady(const IFramePtr& frame)
{
    // Counted before the stack is looked up, so dropped frames are in the number as well.
    const unsigned int received = ++framesReceived_;
    SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "Frame recieved %d", static_cast<int>(received));
    try {
        std::lock_guard<std::mutex> lock(stackMutex_);
        if (!currentStack_)
            return;
        if (hdrMode_)
            currentStack_->Push(frame, false);
        else
            currentStack_->Push(frame);
        // Updated only after a successful push: a frame that fails to go in does not extend the
        // time-out.
        lastFrameTick_ = timing_.tick();
        if (currentStack_->Size() == expectedFrames_) {
            // Withdrawn under the lock, so a surplus frame is dropped and cannot change the stack
            // Grab is about to return.
            currentStack_.reset();
            // Set before the event, because the waiting grab reads it as soon as it wakes.
            completed_ = true;
            neosmart::set_event(completionEvent_);
        }
    } catch (...) {
        // The error ends here and does not pass into the thread that delivers frames; the grab
        // then ends by its time-out unless later frames complete the stack.
        SystemLogger::getInstance().writeLogFormat(LOG_ERROR, "[!] Error in ImageStackGrabberImpl::OnFrameReady()");
    }
}

} // namespace qor
