// Write commands of acquisition, trigger, stack queue and camera heartbeat.
#include <algorithm>
#include <functional>
#include <string>

#include "core/ExceptionImpl.h"
#include "core/system_logger.h"
#include "device/DeviceImpl.h"
#include "qor/IImageStack.h"
#include "scanner/DeviceInterface.h"
#include "scanner/NumberText.h"
#include "settings/SensorSettingsImpl.h"

namespace {

// Section paths of the user settings. The factory path is a prefix that the mode text completes,
// so mode "2" reads the section "factory:stackacquisitionmode:mode2".
const char* const kStackModeSection = "settings:stackacquisitionmode";
const char* const kFactoryStackMode = "factory:stackacquisitionmode:mode";
const char* const kExposureSection = "settings:exposuretime";
// Boards of a later hardware version take the projector's exposure from the stack mode.
constexpr int kLastHardwareWithoutProjectorExposure = 352;

// Runs an action on every way out of a scope, exceptions included.
class OnExit {
public:
    explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
    // A destructor is noexcept by default, so an exception leaving the action would end the
    // program. Guards are destroyed in reverse order of declaration, so variables the action
    // refers to must be declared before the guard.
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> action_;
};

// The hardware version text without its dots, as a decimal number (3.5.3 gives 353).
int HardwareVersionNumber(const std::string& version)
{
    // std::stoi throws when no digits are left, so an empty version text ends the calling command
    // with an exception.
    std::string digits = version;
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    return std::stoi(digits);
}

} // namespace

std::optional<int> DeviceInterface::acquisitionWrite(SetCmds id, const std::string& value)
{
    switch (id) {
    case SetCmds::SetTriggerSoftware:
        return triggerSoftware();
    case SetCmds::SetAcquisitionStart:
        // Any value other than "1" stops the acquisition, so "0" here behaves like
        // SetAcquisitionStop.
        return value == "1" ? startAcquisition() : stopAcquisition();
    case SetCmds::SetAcquisitionStop:
        return stopAcquisition();
    case SetCmds::SetCameraMode:
        return setCameraMode(value);
    case SetCmds::SetStackAcquisitionMode:
        return setStackAcquisitionMode(value);
    case SetCmds::SetCameraHeartbeatTimeout:
    case SetCmds::SetCameraHeartbeatEnable:
        return setCameraHeartbeat(id, value);
    default:
        return multiExposureWrite(id, value);
    }
}

// Turns a missing grabber into an exception, so callers can use the reference without a null
// check.
qor::IImageStackGrabber& DeviceInterface::StackGrabber() const
{
    if (!stackGrabber_)
        throw qor::ExceptionImpl("No image stack grabber");
    return *stackGrabber_;
}

qor::IContinuousFrameGrabber& DeviceInterface::FrameGrabber() const
{
    if (!frameGrabber_)
        throw qor::ExceptionImpl("No frame grabber");
    return *frameGrabber_;
}

// Counts finished stacks only; places reserved by a running grab in triggerSingleStack are not
// included.
std::size_t DeviceInterface::QueuedStacks() const
{
    return stackQueue_.Get().size();
}

// Returns -5 when overheated and -30 when already running. The overheat test comes first, so a
// refused start leaves the running flag untouched.
int DeviceInterface::startAcquisition()
{
    if (Status() & StatusOverheated)
        return -5;
    bool stopped = false;
    // Test and set are one atomic step, so of two simultaneous starts one gets through and the
    // other returns -30.
    if (!acquisitionRunning_.compare_exchange_strong(stopped, true))
        return -30;
    SetStatusBits(StatusAcquiring, true);
    if (stackMode_) {
        StackGrabber().Start();
    } else {
        auto& grabber = FrameGrabber();
        // The frame grabber may already be delivering frames, in which case it is left as it is.
        if (!grabber.Grabbing())
            grabber.Start();
    }
    return 0;
}

int DeviceInterface::stopAcquisition()
{
    // The exchange lets one caller do the stop; a second one, or a stop without a start, gets -31.
    if (!acquisitionRunning_.exchange(false))
        return -31;
    SetStatusBits(StatusAcquiring | StatusTriggerRunning, false);
    // The grabber is chosen by the mode at the time of the stop, so the mode has to stay as it was
    // at the start. autoExposure therefore stops before it switches modes.
    if (stackMode_) {
        StackGrabber().Stop();
        // The stacks are released outside the queue's lock.
        const auto dropped = stackQueue_.Exchange({});
        SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "stack queue emptied: %u stacks",
                                                   static_cast<unsigned>(dropped.size()));
    } else {
        FrameGrabber().Stop();
        // A frame of the stopped stream is not handed out by the next acquisition.
        frameGetter_.resetFrame();
    }
    return 0;
}

// Sets the trigger bit for the duration of the grab and picks the single or multi-exposure path.
// Returns -5 when overheated; a failure of the multi-exposure path, whatever its code, becomes
// -101.
int DeviceInterface::triggerSoftware()
{
    auto& settings = dynamic_cast<qor::SensorSettingsImpl&>(*Device()->GetSettings());
    const bool multiExposure = settings.GetBool("CameraSettings:MultiExposureEnabled");
    {
        // The overheat test and the setting of the trigger bit share one lock, so a status change
        // made under the same mutex cannot fall between them.
        const std::lock_guard<std::mutex> lock(statusMutex_);
        if (status_ & StatusOverheated)
            return -5;
        status_.fetch_or(StatusTriggerRunning);
    }
    // Created after the bit is set, so the -5 return above does not clear a bit that belongs to
    // another trigger.
    const OnExit clearRunning([this] { SetStatusBits(StatusTriggerRunning, false); });
    if (!multiExposure)
        return triggerSingleStack();
    if (offlineMode_)
        return 0;
    return triggerMultiExposureStacks() == 0 ? 0 : -101;
}

int DeviceInterface::triggerSingleStack()
{
    // The size test and the increment happen in one queue update. Grabs in progress count as
    // occupied places: with one place left, the first of two parallel triggers reserves it and the
    // second returns -100 without grabbing.
    const bool reserved = stackQueue_.Update([this](const auto& queue) {
        if (queue.size() + queueReservations_ >= kMaxQueuedStacks)
            return false;
        ++queueReservations_;
        return true;
    });
    if (!reserved)
        return -100;
    // Declared before the guard below, which reads it on leaving the scope. It is still null if
    // the grab throws, and then the place is given back and nothing is queued.
    std::shared_ptr<qor::IImageStack> stack;
    // The reservation ends with the grab: its stack, if any, takes the reserved place.
    const OnExit release([this, &stack] {
        stackQueue_.Update([this, &stack](auto& queue) {
            // Giving up the reservation and adding the stack in the same update keeps the sum of
            // both within the limit at every moment.
            --queueReservations_;
            if (stack)
                queue.push_back(stack);
        });
    });
    stack = StackGrabber().Grab(false);
    if (!stack)
        return -101;
    // The newest stack is also kept outside the queue, where GetCameraImage reads its frames in
    // offline mode.
    loadedStack_.Set(stack);
    return 0;
}

int DeviceInterface::setCameraMode(const std::string& value)
{
    if (!properties_.CheckValueInRange(PropertyId::CameraMode, value))
        return -12;
    // Separate from the range test: a value such as "2" that the property range admits still
    // returns -10.
    if (value != "0" && value != "1")
        return -10;
    stackMode_ = value == "1" ? 1 : 0;
    properties_.SetCurrent(PropertyId::CameraMode, value);
    return 0;
}

// Switches the stack mode together with what depends on it: the exposure limit, the projector
// exposure on later boards, and the current exposure if it exceeds the new limit. Returns -12 for
// a mode out of range and -30 while stacks are being acquired.
int DeviceInterface::setStackAcquisitionMode(const std::string& mode)
{
    if (!properties_.CheckValueInRange(PropertyId::StackAcquisitionMode, mode))
        return -12;
    if (acquisitionRunning_ && stackMode_)
        return -30;
    const auto settings = Device()->GetSettings();
    const std::string section = kFactoryStackMode + mode;
    const std::string name = settings->GetUserSetting(section, "name", true);
    const std::string maxExposure = settings->GetUserSetting(section, "maxexposuretime", true);
    const std::string exposure = settings->GetUserSetting(kExposureSection, "current", false);

    settings->SetUserSetting(kStackModeSection, "current", mode, false);
    settings->Set("StackAcquisition:Mode", name);
    properties_.SetCurrent(PropertyId::StackAcquisitionMode, mode);
    // Modes count from 1 and their records from 0, so mode "3" uses record 2.
    const int record = std::stoi(mode) - 1;
    properties_.SetMax(PropertyId::ExposureTime, properties_.StackMode(record).fields[1]);

    if (HardwareVersionNumber(settings->GetUserSetting("general:hardwareversion", "general", true)) >
        kLastHardwareWithoutProjectorExposure)
        sendProjectorExposure(maxExposure);
    // An exposure above the new mode's limit is lowered to it: with a limit of 20000, a current
    // 30000 becomes 20000, while 15000 stays. Both the stored setting and the property are changed
    // so that they agree.
    if (std::stoi(maxExposure) < std::stoi(exposure)) {
        settings->SetUserSetting(*PropertyModel::SettingPath(SetCmds::SetExposureTime), "current", maxExposure, false);
        properties_.SetCurrent(PropertyId::ExposureTime, maxExposure);
    }
    // Applied last, once the mode and a possibly lowered exposure are both stored.
    settings->ApplySettings(false);
    return 0;
}

// The projector's exposure follows the stack mode; a board that refuses it does not stop the
// mode change.
void DeviceInterface::sendProjectorExposure(const std::string& maxExposure)
{
    try {
        Device()->SetDLPCExposureTime(maxExposure);
    } catch (const std::exception& error) {
        SystemLogger::getInstance().writeLogFormat(LOG_WARN, "projector exposure not set: %s", error.what());
    }
}

int DeviceInterface::setCameraHeartbeat(SetCmds id, const std::string& value)
{
    // Checked first because std::stoi would throw on text that is not a number.
    if (!CommandIsNumber(value))
        return -12;
    const int number = std::stoi(value);
    const auto device = Device();
    if (id == SetCmds::SetCameraHeartbeatTimeout)
        device->SetCameraHeartbeatTimeout(number);
    else
        device->SetCameraHeartbeatTimeoutEnable(number == 1);
    return 0;
}
