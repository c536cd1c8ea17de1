/*
 * Drives a Spinnaker camera and its network board as one device. CheckBoardAddress comes first: it
 * starts the board link and loads the board's settings, and connecting fails while the link is not
 * running. DoConnect then stores the address, initialises the camera and reconciles settings,
 * board and camera. ReleaseHardware undoes this for both Disconnect and a failed connect, and it
 * stops the link too, so the address must be checked again before the next connect. The base class
 * shares link_ for plain board commands, while camera features are reached through Node.
 */
#include "device/DeviceSpinImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/filesystem.hpp>

#include "core/ExceptionImpl.h"
#include "core/system_logger.h"
#include "device/GenApiUtils.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorDB.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {

namespace f = Spinnaker::feature;
namespace GenApi = Spinnaker::GenApi;

namespace {

// Compared with the hardware version after its dots are removed: "3.5.2" becomes 352 and gets no
// exposure command, "3.6.0" becomes 360 and does.
constexpr int kLastHardwareWithoutDlpcExposure = 352;
// The mode number is appended directly, so mode 2 is read from
// "factory:stackacquisitionmode:mode2".
const char* const kStackModePath = "factory:stackacquisitionmode:mode";

// A decimal serial as the board's settings hold it; 0 when the text is no number.
long ParseSerial(const std::string& text)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would turn
    // a good serial into 0.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Only leading digits count: "123abc" gives 123, while text without digits or beyond the range
    // of long gives 0.
    return end == text.c_str() || errno == ERANGE ? 0 : value;
}

std::string Printed(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Unsigned(std::uint32_t value)
{
    return std::to_string(value);
}

// The camera model from the transport-layer node map; empty when it cannot be read.
std::string ReadModelName(GenApi::INodeMap& nodes)
{
    const GenApi::CStringPtr model(nodes.GetNode(f::DeviceModelName));
    if (!model.IsValid() || !GenApi::IsAvailable(model) || !GenApi::IsReadable(model))
        return {};
    return model->GetValue();
}

std::uint32_t ReadCameraSerial(GenApi::INodeMap& nodes)
{
    const GenApi::CStringPtr serial(nodes.GetNode(f::DeviceSerialNumber));
    if (!serial.IsValid() || !GenApi::IsAvailable(serial) || !GenApi::IsReadable(serial))
        return 0;
    // A serial written with a minus sign is taken by its magnitude.
    return static_cast<std::uint32_t>(std::labs(ParseSerial(serial->GetValue())));
}

bool TransferSucceeded(SerialPort::BoardStatus status)
{
    // A high-temperature reply still means that the transfer was carried out.
    return status == SerialPort::BoardStatus::Ok || status == SerialPort::BoardStatus::HighTemperature;
}

} // namespace

// The handlers capture this but use camera_ only when called, which must be after construction,
// because the base is initialised before the members here. The limits of 7.0 and 0.008 are
// milliseconds. The link is created with the camera serial as text, read from the transport-layer
// nodes, which are available before the camera is initialised.
DeviceSpinImpl::DeviceSpinImpl(Spinnaker::CameraPtr camera, GenApi::INodeMap& transportLayerNodes,
                               const BoardNetworkConfig& boardConfig)
    : DeviceImpl(
          SerialPort::DeviceVendor::Spinnaker, 7.0, 0.008,
          {
              {"ExposureTime", [this](const std::string& value) { SetExposureTime(std::stod(value)); }},
              {"Autoexposure", [this](const std::string& value) { SetAutoExposure(value == "on" || value == "1"); }},
              {"Brightness",
               [this](const std::string& value) {
                   GenApi::CFloatPtr(Node(f::Brightness))->SetValue(std::stod(value));
               }},
              {"Gain",
               [this](const std::string& value) { GenApi::CFloatPtr(Node(f::Gain))->SetValue(std::stod(value)); }},
              {"LEDPWM", [this](const std::string& value) { SetLedPower(value); }},
          }),
      camera_(std::move(camera)), transportLayerNodes_(transportLayerNodes),
      link_(std::make_shared<SerialPortSpin>(Unsigned(ReadCameraSerial(transportLayerNodes)), boardConfig))
{
    // The model must be known before its vendor is asked for, hence the order of the tests.
    // Throwing here makes the device manager's Spinnaker scan skip the camera.
    const std::string model = ReadModelName(transportLayerNodes_);
    if (model.empty() || DeviceModeHelper::camModelTypes().count(model) == 0 ||
        DeviceModeHelper::GetSensorVendor(model) != DeviceModeHelper::SpinnakerCamera)
        throw ExceptionImpl("Unsupported device");
    SetModelName(model);
    SetSerial(ReadCameraSerial(transportLayerNodes_));
    SetSerialPort(link_);
}

DeviceSpinImpl::~DeviceSpinImpl()
{
    try {
        Disconnect();
    } catch (const std::exception&) {
        // A camera or board failing while the device goes has nothing more to report to.
    }
    // Disconnect can return without releasing anything when there is no camera pointer, so the
    // event is unregistered here as well. After a normal disconnect this is a second call, which
    // UnregisterImageEvent has to tolerate.
    UnregisterImageEvent();
}

void DeviceSpinImpl::Connect()
{
    if (Connected())
        return;
    const std::shared_ptr<ISettings> settings = GetSettings();
    const std::string ip = settings->Get("CommandAddress:Ip");
    const std::string port = settings->Get("CommandAddress:Port");
    SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "ip: %s, port : %s", ip.c_str(), port.c_str());
    link_->SetBoardAdress(ip, port);
    DoConnect();
}

void DeviceSpinImpl::Connect(const char* ip, const char* port)
{
    if (Connected())
        return;
    GetSettings();
    // A null argument becomes an empty string, because std::string cannot be built from a null
    // pointer.
    link_->SetBoardAdress(ip ? ip : "", port ? port : "");
    DoConnect();
}

void DeviceSpinImpl::DoConnect()
{
    SensorSettingsImpl& settings = GetSensorSettings();
    if (!link_->Running())
        throw ExceptionImpl(CannotConnect, "the board link is not running; check the board address first");
    std::string ip;
    std::string port;
    // The address is read back from the link, so both Connect variants leave the settings with the
    // address the link actually holds.
    link_->GetBoardAdress(ip, port);
    settings.Set("CommandAddress:Ip", ip);
    settings.Set("CommandAddress:Port", port);
    link_->StartTemperatureThread();
    SetSensorSerial(static_cast<std::uint32_t>(std::stol(settings.GetUserSetting("general", "serialnumber", true))));

    // Whatever fails once the camera is being connected leaves nothing connected behind it.
    try {
        ConnectCamera(settings);
    } catch (const IException& error) {
        // On a board timeout the link is stopped before the camera is released; in the other cases
        // ReleaseHardware stops it last. The exception is rethrown unchanged so that the caller
        // still sees its type, whereas other errors, such as a failed number conversion, become
        // CannotConnect.
        if (error.type() == SerialPortTimeout)
            link_->Stop();
        ReleaseHardware();
        throw;
    } catch (const std::exception& error) {
        ReleaseHardware();
        throw ExceptionImpl(CannotConnect, error.what());
    }
}

void DeviceSpinImpl::ConnectCamera(SensorSettingsImpl& settings)
{
    // The camera's node map is usable only after Init, so the feature accesses below depend on
    // this coming first.
    camera_->Init();
    const GenApi::CEnumerationPtr testPattern(Node(f::TestPattern));
    if (testPattern->GetIntValue() != 0)
        testPattern->SetIntValue(0);
    DoubleMeasuringRangeOncePerLoad(settings);
    PairBoardWithCamera(settings);

    const std::string mode = settings.GetUserSetting("settings:stackacquisitionmode", "default", true);
    const std::string maxExposure = settings.GetUserSetting(kStackModePath + mode, "maxexposuretime", true);
    std::string hardware = settings.GetUserSetting("general:hardwareversion", "general", true);
    // stoi stops at the first character that is not a digit, so with the dots left in only the
    // leading part of the version would be compared.
    hardware.erase(std::remove(hardware.begin(), hardware.end(), '.'), hardware.end());
    if (std::stoi(hardware) > kLastHardwareWithoutDlpcExposure)
        SetDLPCExposureTime(maxExposure);

    if (HasSettings()) {
        SetupMode();
        SetLedPower(settings.Get("CameraSettings:LEDPWM"));
    }
    try {
        SetAutoExposure(false);
        SetAutoGain(false);
    } catch (const std::exception&) {
        // A camera without automatic exposure or gain has them off already.
    }
}

void DeviceSpinImpl::DoubleMeasuringRangeOncePerLoad(SensorSettingsImpl& settings)
{
    const std::string x = settings.GetUserSetting("general", "measuringrange_x", true);
    const std::string y = settings.GetUserSetting("general", "measuringrange_y", true);
    // Doubling overwrites the settings, so a second connect with the same object would double
    // again. A range of "250" is stored as "500.000000"; the next connect reads that text, finds
    // it equal to the remembered one and returns. A different settings object or a changed text
    // counts as a new load.
    if (doubledRangeSettings_.lock() == GetSettings() && x == doubledRangeX_ && y == doubledRangeY_)
        return;
    doubledRangeX_ = Printed("%f", std::stod(x) * 2);
    doubledRangeY_ = Printed("%f", std::stod(y) * 2);
    settings.SetUserSetting("general", "measuringrange_x", doubledRangeX_, true);
    settings.SetUserSetting("general", "measuringrange_y", doubledRangeY_, true);
    // A weak reference remembers the object without keeping it alive; once the object is gone,
    // lock gives null and the comparison above fails.
    doubledRangeSettings_ = GetSettings();
}

void DeviceSpinImpl::PairBoardWithCamera(SensorSettingsImpl& settings)
{
    // Compared as numbers, so leading zeros in the stored serial do not count as another camera.
    if (ParseSerial(settings.GetUserSetting("factory:camera", "serialnumber", true)) == static_cast<long>(Serial()))
        return;
    settings.SetUserSetting("factory:camera", "serialnumber", Unsigned(Serial()), true);
    // A newly paired camera may have another sensor size, so modes 1 to 4 all receive its full
    // width and height. The values are collected first and applied together at the end.
    const auto width = std::to_string(GenApi::CIntegerPtr(Node(f::SensorWidth))->GetValue());
    const auto height = std::to_string(GenApi::CIntegerPtr(Node(f::SensorHeight))->GetValue());
    for (int mode = 1; mode <= 4; ++mode) {
        settings.SetUserSetting(kStackModePath + std::to_string(mode), "width", width, true);
        settings.SetUserSetting(kStackModePath + std::to_string(mode), "height", height, true);
    }
    settings.ApplySettings(true);
}

void DeviceSpinImpl::Disconnect()
{
    if (!Connected()) {
        // A half-open device, for example one whose link has stopped while the camera is still
        // initialised, is released here too. Its settings stay bound on this path.
        if (camera_)
            ReleaseHardware();
        return;
    }
    // The board may have gone: the camera and the link are released all the same, and the board's
    // error is reported afterwards.
    std::exception_ptr boardError;
    try {
        // Streaming is switched off while the link still runs, since ReleaseHardware stops the
        // link that carries the command.
        SetStreaming(false);
    } catch (const std::exception&) {
        boardError = std::current_exception();
    }
    ReleaseHardware();
    DropSettings();
    if (boardError)
        std::rethrow_exception(boardError);
}

// Needs a non-null camera_, but otherwise copes with a partly connected device, because camera and
// link are each checked before they are shut down. The image event goes first so that no frames
// are delivered during the teardown, and acquisition ends before DeInit, as Spinnaker requires.
void DeviceSpinImpl::ReleaseHardware()
{
    UnregisterImageEvent();
    SetCapturing(false);
    if (camera_->IsInitialized()) {
        EndCameraAcquisition();
        camera_->DeInit();
    }
    if (link_->Running())
        link_->Stop();
}

bool DeviceSpinImpl::Connected() const
{
    // Both halves count: a stopped link alone makes the device disconnected, even with the camera
    // still initialised.
    return camera_ && camera_->IsInitialized() && camera_->IsValid() && link_->Running();
}

int DeviceSpinImpl::GetInfo(std::string& out, const std::string& kind) const
{
    return GetSettingsText(out, kind);
}

bool DeviceSpinImpl::CheckBoardAddress(const std::string& ip, const std::string& port, int& serial, int timeoutMs)
{
    // An address that does not answer leaves the settings, the link's address and the serial
    // argument as they were.
    if (!link_->CheckBoardAddress(ip, port, timeoutMs))
        return false;
    SensorSettingsImpl& settings = GetSensorSettings();
    link_->SetBoardAdress(ip, port);
    link_->Start();
    const bool keepFiles = SystemLogger::getInstance().isActive();
    // Both reads must finish before the buffers are fetched below. A file name is passed only
    // while the logger is active; the settings themselves are taken from the link's buffers in
    // either case.
    link_->SendSpecial(Command::ReadUserSettings, keepFiles ? "userSettings.xml" : "");
    link_->SendSpecial(Command::ReadFactorySettings, keepFiles ? "factorySettings.xml" : "");

    settings.SetFactorySettings(link_->GetFactorySettingsBuffer());
    settings.SetUserSettings(link_->GetSensorSettingsBuffer());
    doubledRangeSettings_.reset(); // a new load of the board's measuring range
    // The camera the board names; the connect pairs the board with this camera when they differ.
    serial = static_cast<int>(ParseSerial(settings.GetUserSetting("factory:camera", "serialnumber", true)));
    return true;
}

void DeviceSpinImpl::DownloadSensorDatabase() const
{
    DownloadSensorDatabase(const_cast<DeviceSpinImpl*>(this)->GetSettings()->GetSensorDatabasePath());
}

void DeviceSpinImpl::DownloadSensorDatabase(const std::string& dir) const
{
    // GetSettings binds default settings to a device that has none, as it does for every caller.
    const std::shared_ptr<ISettings> settings = const_cast<DeviceSpinImpl*>(this)->GetSettings();
    const std::string order = settings->GetUserSetting("general", "ordernumber", true);
    // The order number is the board's: the name refuses one that would leave the folder.
    const std::string path =
        dir + SensorDB::DatabaseFileName(order, SensorDB::SixDigitSerial(Unsigned(SensorSerial())));
    // The download goes to a neighbouring ".part" file and is renamed only when complete, so an
    // interrupted transfer never appears under the final name.
    const std::string partial = path + ".part";
    std::string failure;
    try {
        const BoardReply reply = link_->SendSpecial(Command::SdbDownload, partial);
        if (!TransferSucceeded(reply.status))
            failure = "the board refused it";
    } catch (const std::exception& error) {
        failure = error.what();
    }
    boost::system::error_code error;
    // The error_code overload reports a failed rename without throwing, so the cleanup below still
    // runs.
    if (failure.empty())
        boost::filesystem::rename(partial, path, error);
    if (failure.empty() && error)
        failure = error.message();
    if (!failure.empty()) {
        // This call overwrites error, which is why the rename message was copied into failure
        // beforehand. A partial file that cannot be removed does not hide the original failure.
        boost::filesystem::remove(partial, error);
        throw ExceptionImpl("Sensor database download to " + path + " failed: " + failure);
    }
}

void DeviceSpinImpl::CancelSensorDatabaseDonwload() const
{
    link_->SendSpecial(Command::SdbDownloadCancel, "");
}

std::string DeviceSpinImpl::GetTemperature() const
{
    return link_->GetTemperature();
}

void DeviceSpinImpl::SetProgressCallback(std::function<void(unsigned short)> callback) const
{
    link_->SetProgressCallback(callback);
}

int DeviceSpinImpl::UploadDatabase(std::string path)
{
    return link_->UploadDatabaseToSensor(path) ? 0 : -1;
}

void DeviceSpinImpl::SetCameraHeartbeatTimeout(int timeout) const
{
    if (camera_)
        GenApi::CIntegerPtr(Node(f::HeartbeatTimeout))->SetValue(timeout);
}

void DeviceSpinImpl::SetCameraHeartbeatTimeoutEnable(bool enable) const
{
    // The camera's feature disables the heartbeat, so the flag is inverted: enable true writes
    // false.
    if (camera_)
        GenApi::CBooleanPtr(Node(f::HeartbeatDisable))->SetValue(!enable);
}

void DeviceSpinImpl::SetDLPCExposureTime(const std::string& value)
{
    // The comparison is by text, so "7" and "7.0" count as different values and the second one is
    // sent.
    if (value == dlpcExposure_)
        return;
    dlpcExposure_ = value;
    const std::string command = "SetDLPCExposureTime=" + value;
    SendSerialPort(Bytes(command.begin(), command.end()));
}

void DeviceSpinImpl::SetTrigger()
{
    GenApi::CEnumerationPtr(Node(f::TriggerMode))->SetIntValue(1);
}

void DeviceSpinImpl::ResetTrigger()
{
    GenApi::CEnumerationPtr(Node(f::TriggerMode))->SetIntValue(0);
}

void DeviceSpinImpl::SetExposureTime(double ms)
{
    // While automatic exposure is active the request is silently ignored, before its range is even
    // checked.
    if (GenApi::CEnumerationPtr(Node(f::ExposureAuto))->GetIntValue() != 0)
        return;
    CheckExposureTime(ms);
    // The camera takes microseconds: 2.5 ms is written as 2500.
    GenApi::CFloatPtr(Node(f::ExposureTime))->SetValue(ms * 1000.0);
}

namespace {

void SetAutomatic(GenApi::INode* node, bool on)
{
    const GenApi::CEnumerationPtr automatic(node);
    const std::int64_t desired = on ? 2 : 0;
    // Writes only when the mode differs. A camera at a value other than 0 or 2 is moved to the
    // requested one.
    if (automatic->GetIntValue() != desired)
        automatic->SetIntValue(desired);
}

} // namespace

void DeviceSpinImpl::SetAutoExposure(bool on)
{
    // Once this is on, SetExposureTime ignores manual values until it is switched off again.
    SetAutomatic(Node(f::ExposureAuto), on);
}

void DeviceSpinImpl::SetAutoGain(bool on)
{
    SetAutomatic(Node(f::GainAuto), on);
}

void DeviceSpinImpl::GetBoardAddress(std::string& ip, std::string& port)
{
    link_->GetBoardAdress(ip, port);
}

void DeviceSpinImpl::UploadSDB(const std::string& path)
{
    link_->SendSpecial(Command::SdbUpload, path);
}

// The base class routes numbered commands here for the Spinnaker vendor. link_ is the same object
// as the base's board link, held under the type that offers SendSpecial.
DeviceImpl::BoardReply DeviceSpinImpl::SendNetworkCommand(Command command, const std::string& value)
{
    return link_->SendSpecial(command, value);
}

DeviceImpl::BoardReply DeviceSpinImpl::ReadNetworkBoard(Bytes& command, std::string& answer)
{
    return link_->ReadSerialPort(command, answer);
}

bool DeviceSpinImpl::NetworkBoardOverheated() const
{
    return link_->GetOverheated();
}

GenApi::INode* DeviceSpinImpl::Node(const char* name) const
{
    // Needs an initialised camera. For a feature the camera lacks, the GenApi pointer wrapped
    // around the result is empty and throws when used; ConnectCamera relies on this when it turns
    // the automatic modes off.
    return camera_->GetNodeMap().GetNode(name);
}

} // namespace qor
