/*
 * Provides what the camera families have in common: binding settings, choosing the sensor mode,
 * passing frames to a listener and sending board commands. The vendor given at construction
 * selects the command path: FlyCapture uses coded bytes over the serial port, Spinnaker has the
 * network methods a subclass overrides, and Dummy skips mode and LED commands. Binding settings to
 * a connected device sends their mode and LED power to the board, and later changes come in by
 * name through UpdateCameraSetting, which runs the handler the subclass supplied. Settings and
 * device refer to each other, so the device must be owned by a shared pointer before settings are
 * bound.
 */
#include "device/DeviceImpl.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/ExceptionImpl.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {

namespace {

const char* const NO_BOARD_LINK = "the device has no board link";
const char* const AUTO_EXPOSURE_SETTING = "CameraSettings:Autoexposure";
// Slack above the upper exposure limit only; the lower limit is exact.
constexpr double EXPOSURE_TOLERANCE_MS = 0.1;

DeviceImpl::Bytes TextBytes(const std::string& text)
{
    return DeviceImpl::Bytes(text.begin(), text.end());
}

void Append(DeviceImpl::Bytes& bytes, const std::string& text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
}

} // namespace

// Several mode names share one board command, such as Regular and Regular_28. A name missing here
// makes GetSpCommandByMode throw, so a new mode needs a row.
const std::map<std::string, SerialPort::Command> DeviceImpl::settingModeToSpCommand_FC_ = {
    {"Regular", Command::SetSensorMode0},    {"Regular8", Command::SetSensorMode1},
    {"Regular_28", Command::SetSensorMode0}, {"Regular_16", Command::SetSensorMode2},
    {"HS2_28", Command::SetSensorMode0},     {"HS2_16", Command::SetSensorMode2},
    {"HS1", Command::SetSensorMode2},        {"HS3", Command::SetSensorMode2},
    {"HS2", Command::SetSensorMode3},        {"ROI", Command::SetSensorMode3},
    {"ROI2", Command::SetSensorMode1},
};

// The number is sent as text after "SetAcquisitionMode=".
const std::map<std::string, std::string> DeviceImpl::settingModeToSpCommand_SPIN_ = {
    {"Regular_28", "1"}, {"Regular_16", "3"}, {"HS2_28", "1"}, {"HS2_16", "3"}, {"HS_28", "1"}, {"HS_16", "3"},
    {"Mode1", "1"},      {"Mode2", "3"},      {"Mode3", "1"},  {"Mode4", "3"},  {"Mode5", "1"}, {"Mode6", "3"},
};

DeviceImpl::DeviceImpl(SerialPort::DeviceVendor vendor, double maxExposureMs, double minExposureMs,
                       SettingHandlers handlers)
    : vendor_(vendor), maxExposureMs_(maxExposureMs), minExposureMs_(minExposureMs),
      settingHandlers_(std::move(handlers))
{
}

DeviceImpl::~DeviceImpl()
{
    // A subclass may have cleared the port already, as the FlyCapture device does; then there is
    // nothing left to stop.
    if (serialPort_) {
        try {
            serialPort_->Stop();
        } catch (const std::exception&) {
            // A link that fails to stop cannot be reported from here; it stops in its destructor.
        }
    }
    // Our own reference has expired by now; settings bound to another live device are left alone.
    if (auto* settings = dynamic_cast<SensorSettingsImpl*>(settings_.get()); settings && !settings->GetDevice())
        settings->SetDevice(nullptr);
}

std::uint32_t DeviceImpl::Serial() const
{
    return cameraSerial_;
}

double DeviceImpl::MaxExposureTime() const
{
    if (!settings_)
        return maxExposureMs_;
    // The stored limit is divided by 1000 to give milliseconds: "7000" becomes 7.0. Text that
    // isn't a number makes std::stod throw.
    return std::stod(settings_->GetUserSetting("settings:exposuretime", "max", false)) / 1000.0;
}

double DeviceImpl::MinExposureTime() const
{
    return minExposureMs_;
}

std::shared_ptr<ISettings> DeviceImpl::GetSettings()
{
    // The first call creates default settings and binds them, which on a connected device also
    // sends commands to the board. Use settings_ directly where that must not happen.
    if (!settings_)
        SetSettings(std::make_shared<SensorSettingsImpl>());
    return settings_;
}

void DeviceImpl::SetSettings(const std::shared_ptr<ISettings>& settings)
{
    if (!settings)
        throw ExceptionImpl("Settings is null");
    // Settings of another implementation are refused here with std::bad_cast.
    auto& implementation = dynamic_cast<SensorSettingsImpl&>(*settings);
    const std::shared_ptr<DeviceImpl> self = shared_from_this();
    const std::shared_ptr<IDevice> bound = implementation.GetDevice();
    // Tested before anything changes, so a refusal leaves the present binding intact. Settings
    // already bound to this device pass.
    if (bound && bound.get() != static_cast<IDevice*>(self.get()))
        throw ExceptionImpl("Settings is busy by another device");
    if (settings != settings_) {
        // The old settings are released first, so that they no longer point here and can be bound
        // to another device.
        if (auto* previous = dynamic_cast<SensorSettingsImpl*>(settings_.get()))
            previous->SetDevice(nullptr);
        settings_ = settings;
        implementation.SetDevice(self);
    }
    // Runs even when the same settings are bound again: the LED power is then resent, while the
    // mode goes out only if it changed.
    if (Connected()) {
        SetupMode();
        SetLedPower(settings_->Get("CameraSettings:LEDPWM"));
    }
}

CamSettings DeviceImpl::GetCamSettings()
{
    const CameraSettings row =
        DeviceModeHelper::GetCamSettings(GetSettings()->Get("StackAcquisition:Mode"), GetModelName());
    CamSettings region;
    region.offsetX = static_cast<std::uint32_t>(row.left);
    region.offsetY = static_cast<std::uint32_t>(row.top);
    region.width = static_cast<std::uint32_t>(row.width);
    region.height = static_cast<std::uint32_t>(row.height);
    return region;
}

void DeviceImpl::SetCamSettings(const std::string& mode, const CamSettings& region)
{
    // The row is read, its region replaced and the whole written back, so frame rate, pixel format
    // and the rest are kept. Nothing is sent to the camera here.
    CameraSettings row = DeviceModeHelper::GetCamSettings(mode, GetModelName());
    row.width = static_cast<std::int32_t>(region.width);
    row.height = static_cast<std::int32_t>(region.height);
    row.left = static_cast<std::int32_t>(region.offsetX);
    row.top = static_cast<std::int32_t>(region.offsetY);
    DeviceModeHelper::SetCamSettings(mode, row);
}

void DeviceImpl::SetOnStackFinished(const std::function<void(unsigned int)>& callback)
{
    // The callback is handed to the link and not kept here, so the link has to be set before this
    // call.
    if (serialPort_)
        serialPort_->SetOnStackFinished(callback);
}

void DeviceImpl::SetupMode()
{
    const std::string mode = GetSettings()->Get("StackAcquisition:Mode");
    // The last mode is remembered, so calling this again with the same mode costs no board
    // command.
    if (mode == currentMode_)
        return;
    currentMode_ = mode;
    if (vendor_ != SerialPort::DeviceVendor::Dummy)
        SendSerialPort(GetSpCommandByMode(mode));
}

void DeviceImpl::GetStreamBufferStatistics(SpinStreamBufferDiagnostics& /*statistics*/) {}

void DeviceImpl::SendSpCommandWithValue(std::uint32_t command, unsigned char value)
{
    if (vendor_ != SerialPort::DeviceVendor::Dummy)
        SendSerialPort(CommandWithValue(static_cast<Command>(command), value));
}

void DeviceImpl::SetModelName(const std::string& model)
{
    modelName_ = model;
}

std::string DeviceImpl::GetModelName() const
{
    // The mode tables are looked up by model, so a subclass must call SetModelName before anything
    // here asks for a row.
    if (modelName_.empty())
        throw ExceptionImpl("Camera model is not set");
    return modelName_;
}

void DeviceImpl::SetFrameListener(IFrameReadyEventListener* listener)
{
    // DeliverFrame holds the same mutex while it calls the listener, so once this returns, no
    // other thread is still inside the old listener.
    std::lock_guard<std::recursive_mutex> lock(listenerMutex_);
    frameListener_ = listener;
}

void DeviceImpl::ClearFrameListener(IFrameReadyEventListener* listener)
{
    std::lock_guard<std::recursive_mutex> lock(listenerMutex_);
    // A listener that has been replaced in the meantime must not remove its successor.
    if (frameListener_ == listener)
        frameListener_ = nullptr;
}

bool DeviceImpl::HasFrameListener() const
{
    std::lock_guard<std::recursive_mutex> lock(listenerMutex_);
    return frameListener_ != nullptr;
}

void DeviceImpl::DeliverFrame(const IFramePtr& frame)
{
    // The mutex is recursive, so a listener may change or clear itself from inside its own
    // callback.
    std::lock_guard<std::recursive_mutex> lock(listenerMutex_);
    if (frameListener_)
        frameListener_->OnFrameReady(frame);
}

void DeviceImpl::SetStreaming(bool on)
{
    if (on == streaming_)
        return;
    // Set before sending: after a failed start a later stop is still sent, and after a failed stop
    // streaming counts as off and the command isn't repeated.
    streaming_ = on;
    SendSerialPort(on ? Command::SetAcquisitionStart : Command::SetAcquisitionStop, "");
}

bool DeviceImpl::GetOverheatedStatus() const
{
    // The vendor is tested first, so other devices answer false without asking a network board.
    return vendor_ == SerialPort::DeviceVendor::Spinnaker && NetworkBoardOverheated();
}

DeviceImpl::BoardStatus DeviceImpl::SendSerialPort(const Bytes& bytes)
{
    return RequireSerialPort().Send(bytes);
}

DeviceImpl::BoardReply DeviceImpl::SendSerialPort(Command command, const std::string& value)
{
    // The value is passed on only on this path; serial commands that carry one are built by
    // CommandWithValue. A Dummy device sends nothing and gets an empty reply.
    if (vendor_ == SerialPort::DeviceVendor::Spinnaker)
        return SendNetworkCommand(command, value);
    if (vendor_ == SerialPort::DeviceVendor::FlyCapture)
        SendSerialPort(SerialPort::GetCommand(vendor_, command));
    return {};
}

DeviceImpl::BoardReply DeviceImpl::ReadSerialPort(Bytes& command, std::string& answer)
{
    if (vendor_ == SerialPort::DeviceVendor::Spinnaker)
        return ReadNetworkBoard(command, answer);
    return {BoardStatus::Bad, ""};
}

int DeviceImpl::WriteBufferToSerialPort(const Bytes& bytes, bool readReply, int extra)
{
    return RequireSerialPort().SendBuffer(bytes, readReply, extra);
}

void DeviceImpl::UpdateCameraSetting(const std::string& name, const std::string& value)
{
    const auto handler = settingHandlers_.find(name);
    // Names without a handler are ignored before the connection is looked at, so such settings can
    // change while the device is disconnected.
    if (handler == settingHandlers_.end())
        return;
    // Keeps the device alive until the handler has returned.
    const std::shared_ptr<DeviceImpl> self = shared_from_this();
    if (!self)
        throw ExceptionImpl(DeviceIsNull);
    if (!self->Connected())
        throw ExceptionImpl(DeviceNotConnected);
    handler->second(value);
}

DeviceImpl::Bytes DeviceImpl::GetSpCommandByMode(const std::string& mode) const
{
    // The same mode takes a different form for each vendor: HS2_16 becomes the bytes of
    // SetSensorMode2 here and the text "SetAcquisitionMode=3" below.
    if (vendor_ == SerialPort::DeviceVendor::FlyCapture) {
        const auto row = settingModeToSpCommand_FC_.find(mode);
        if (row != settingModeToSpCommand_FC_.end())
            return SerialPort::GetCommand(vendor_, row->second);
    } else {
        const auto row = settingModeToSpCommand_SPIN_.find(mode);
        if (row != settingModeToSpCommand_SPIN_.end())
            return TextBytes("SetAcquisitionMode=" + row->second);
    }
    throw ExceptionImpl("Cannot find appropriate sensor mode: " + mode);
}

void DeviceImpl::SetLedPower(const std::string& value)
{
    if (vendor_ != SerialPort::DeviceVendor::Dummy)
        SendSerialPort(CommandWithValue(Command::SetLEDPower, ParseLedPower(value)));
}

int DeviceImpl::ParseLedPower(const std::string& value)
{
    const char* begin = value.c_str();
    // The base is chosen by hand so that a leading zero doesn't mean octal: "010" gives 10 and
    // "0x1F" gives 31.
    const bool hexadecimal = value.size() > 1 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    char* end = nullptr;
    // strtol reports overflow through errno but doesn't clear it, so an old value would look like
    // a new failure.
    errno = 0;
    const long number = std::strtol(begin, &end, hexadecimal ? 16 : 10);
    // Empty, non-numeric or too large text counts as 0, while trailing text is ignored: "40abc"
    // gives 40. The int limits matter where long is wider than int.
    if (end == begin || errno == ERANGE || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

DeviceImpl::Bytes DeviceImpl::CommandWithValue(Command command, int value) const
{
    Bytes bytes = SerialPort::GetCommand(vendor_, command);
    // FlyCapture boards get one raw byte, so only the low eight bits survive: 300 is sent as 44.
    // Otherwise the value is appended as decimal text, "300".
    if (vendor_ == SerialPort::DeviceVendor::FlyCapture)
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    else
        Append(bytes, std::to_string(value));
    return bytes;
}

SensorSettingsImpl& DeviceImpl::GetSensorSettings()
{
    return dynamic_cast<SensorSettingsImpl&>(*GetSettings());
}

void DeviceImpl::CheckExposureTime(double ms) const
{
    // With a maximum of 7.0 ms, 7.05 passes and 7.2 throws. A time below the minimum throws the
    // same error code.
    if (ms < MinExposureTime() || ms > MaxExposureTime() + EXPOSURE_TOLERANCE_MS)
        throw ExceptionImpl(ExposureAboveMaximum);
}

bool DeviceImpl::AutoExposureSetting()
{
    SensorSettingsImpl& settings = GetSensorSettings();
    try {
        // Read only to find out whether the setting exists: a missing one means auto exposure is
        // off, while other errors go on to the caller.
        settings.Get(AUTO_EXPOSURE_SETTING);
    } catch (const ExceptionImpl& error) {
        if (error.type() == SettingNotFound)
            return false;
        throw;
    }
    return settings.GetBool(AUTO_EXPOSURE_SETTING);
}

int DeviceImpl::GetSettingsText(std::string& out, const std::string& kind) const
{
    // Without settings the result is 0 and the output stays untouched; no default settings are
    // created for it.
    if (!settings_)
        return 0;
    auto& settings = dynamic_cast<SensorSettingsImpl&>(*settings_);
    // Any kind other than "XML" gets the factory settings.
    out = kind == "XML" ? settings.GetSensorSettingsBuffer() : settings.GetFactorySettingsBuffer();
    return static_cast<int>(out.size());
}

DeviceImpl::BoardReply DeviceImpl::SendNetworkCommand(Command /*command*/, const std::string& /*value*/)
{
    // The answer for devices without a network board; a Spinnaker device has to override this and
    // the read below for its commands to work.
    throw ExceptionImpl(DeviceNotConnected, NO_BOARD_LINK);
}

DeviceImpl::BoardReply DeviceImpl::ReadNetworkBoard(Bytes& /*command*/, std::string& /*answer*/)
{
    throw ExceptionImpl(DeviceNotConnected, NO_BOARD_LINK);
}

SerialPort& DeviceImpl::RequireSerialPort() const
{
    // Serial sends pass through here, so a missing link gives a "not connected" error instead of a
    // null dereference.
    if (!serialPort_)
        throw ExceptionImpl(DeviceNotConnected, NO_BOARD_LINK);
    return *serialPort_;
}

} // namespace qor
