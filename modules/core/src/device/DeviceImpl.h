#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/SerialPort.h"
#include "qor/IDevice.h"
#include "qor/IFrameReadyEventListener.h"

namespace qor {

class SensorSettingsImpl;

// The common base of every device kind (FlyCapture2 camera, Spinnaker camera, offline). It owns
// the board link, binds the device and one settings object to each other, turns the stack
// acquisition mode into the board's sensor-mode command, sends the LED power, switches board
// streaming, forwards raw and numbered board commands, and hands changed camera settings to the
// setting handlers of the device kind.
//
// The vendor chooses how a board command leaves the device: byte form through the camera-register
// link (FlyCapture), text form through the network link (Spinnaker), not at all (Dummy).
//
// A device lives inside a std::shared_ptr: binding settings and dispatching camera settings need
// its own shared pointer. Callers serialise the use of one device; only the frame listener is
// guarded, since frames arrive on the camera SDK's thread.
class DeviceImpl : public IDevice, public std::enable_shared_from_this<DeviceImpl> {
public:
    using Command = SerialPort::Command;
    using BoardStatus = SerialPort::BoardStatus;
    using BoardReply = SerialPort::BoardReply;
    using Bytes = std::vector<std::uint8_t>;
    using SettingHandler = std::function<void(const std::string& value)>;
    // Camera-setting name (after "CameraSettings:") -> handler of the device kind.
    using SettingHandlers = std::map<std::string, SettingHandler>;

    // Stops the board link and unbinds the settings.
    ~DeviceImpl() override;

    DeviceImpl(const DeviceImpl&) = delete;
    DeviceImpl& operator=(const DeviceImpl&) = delete;

    std::uint32_t Serial() const override;
    // With settings bound: the user "max" of "settings:exposuretime" (microseconds) / 1000; a text
    // that is no number lets the conversion's error out. Without settings: the construction value.
    double MaxExposureTime() const override;
    double MinExposureTime() const override;
    std::shared_ptr<ISettings> GetSettings() override;
    // "Settings is null" for an empty pointer, std::bad_cast for another settings implementation,
    // "Settings is busy by another device" when they are bound elsewhere. Binds both ways, then,
    // while connected, sends the sensor mode and the LED power of the settings.
    void SetSettings(const std::shared_ptr<ISettings>& settings) override;
    // The mode region of the current "StackAcquisition:Mode" for the camera model; the reserved
    // field is 0.
    CamSettings GetCamSettings() override;
    // Replaces width, height and offsets of the mode's row for the camera model; the rest stays.
    void SetCamSettings(const std::string& mode, const CamSettings& region) override;
    // Hands the callback to the board link; without a link nothing happens.
    void SetOnStackFinished(const std::function<void(unsigned int)>& callback) override;
    // Sends the sensor-mode command of "StackAcquisition:Mode" when the mode differs from the one
    // last set up (the mode is remembered first, so a mode without a command is not tried again).
    void SetupMode() override;
    // Leaves the record untouched; only Spinnaker devices have stream counters.
    void GetStreamBufferStatistics(SpinStreamBufferDiagnostics& statistics) override;
    // The command's form with the value appended: one byte (FlyCapture) or its decimal text
    // (Spinnaker); the status is not examined. The offline device sends nothing.
    void SendSpCommandWithValue(std::uint32_t command, unsigned char value) override;

    void SetModelName(const std::string& model);
    // "Camera model is not set" while the model is unknown.
    std::string GetModelName() const;

    // Stores the listener that frames are delivered to (null clears it). Waits for a delivery in
    // progress, so once it returns the previous listener is not called again; do not call it while
    // holding a lock the listener takes in OnFrameReady.
    void SetFrameListener(IFrameReadyEventListener* listener);
    // Clears the listener only when it is this one: an owner calls it before it dies.
    void ClearFrameListener(IFrameReadyEventListener* listener);

    // Board acquisition on (SetAcquisitionStart) or off (SetAcquisitionStop), sent only on a change.
    void SetStreaming(bool on);
    // Opens the board link's send gate after a trigger the board never acknowledged, so that the
    // next command is not held back. Only the camera-register link has such a gate: the
    // FlyCapture2 device overrides this; the others have nothing to open.
    virtual void UnlockSerialPort() {}

    SerialPort::DeviceVendor Vendor() const { return vendor_; }
    std::shared_ptr<SerialPort> GetSerialPort() const { return serialPort_; }
    // Sensor (board) serial, set by the Spinnaker device at connect; 0 until then.
    std::uint32_t SensorSerial() const { return sensorSerial_; }
    // Spinnaker: the network link's overheated flag; other vendors: false.
    bool GetOverheatedStatus() const;

    // The link's Send. ExceptionImpl code 5 when the device has no board link.
    BoardStatus SendSerialPort(const Bytes& bytes);
    // A numbered command. Spinnaker: the network link's command with the value text, its reply
    // passed back; FlyCapture: the byte form (the value is not used), Ok; Dummy: nothing sent, Ok.
    BoardReply SendSerialPort(Command command, const std::string& value);
    // A raw query with an answer. Spinnaker: the network link's; other vendors send nothing and
    // answer Bad with an empty text.
    BoardReply ReadSerialPort(Bytes& command, std::string& answer);
    // The link's SendBuffer with all three arguments. ExceptionImpl code 5 without a board link.
    int WriteBufferToSerialPort(const Bytes& bytes, bool readReply, int extra);

    // name is the setting name after "CameraSettings:". A name without a handler is ignored;
    // otherwise the device must be held by a std::shared_ptr (std::bad_weak_ptr) and connected
    // (ExceptionImpl code 5) before the handler receives the value.
    void UpdateCameraSetting(const std::string& name, const std::string& value);

    // The bytes that select a stack acquisition mode on the board: the sensor-mode byte form
    // (FlyCapture) or "SetAcquisitionMode=" and the mode's number (others). A mode without a row
    // throws "Cannot find appropriate sensor mode: " and the mode.
    Bytes GetSpCommandByMode(const std::string& mode) const;

    // Sends the LED power. The text is read as hexadecimal with a "0x" prefix ("0x10") and as
    // decimal otherwise ("16"); a text that is no number gives 0. Spinnaker: "SetLEDPower=" and the
    // decimal value; FlyCapture: the byte form and the value's low byte; Dummy: nothing.
    void SetLedPower(const std::string& value);
    // The LED power text as a number, as SetLedPower reads it.
    static int ParseLedPower(const std::string& value);

    // Stack acquisition mode -> sensor-mode command (camera-register boards) and -> the number
    // after "SetAcquisitionMode=" (network boards).
    static const std::map<std::string, Command> settingModeToSpCommand_FC_;
    static const std::map<std::string, std::string> settingModeToSpCommand_SPIN_;

protected:
    // What a device kind does with the base: it passes its vendor, exposure limits and setting
    // handlers (lambdas over its own members are fine: they run only after construction), sets
    // its board link, camera serial and model name, keeps the capturing flag, registers frame
    // delivery in StartCapture when a listener is set and calls DeliverFrame from the SDK's
    // thread, checks exposures with CheckExposureTime, answers GetInfo with GetSettingsText, and
    // (Spinnaker) overrides the three network-board operations at the end of this section.

    // maxExposureMs is used while no settings are bound; the handlers stay fixed.
    DeviceImpl(SerialPort::DeviceVendor vendor, double maxExposureMs, double minExposureMs, SettingHandlers handlers);

    void SetSerial(std::uint32_t serial) { cameraSerial_ = serial; }
    void SetSensorSerial(std::uint32_t serial) { sensorSerial_ = serial; }
    // The board link the device kind created; the base stops it on destruction.
    void SetSerialPort(std::shared_ptr<SerialPort> link) { serialPort_ = std::move(link); }

    // True when settings are bound (GetSettings would not create any).
    bool HasSettings() const { return static_cast<bool>(settings_); }
    // Forgets the settings without telling the settings object (the Spinnaker device at disconnect).
    void DropSettings() { settings_.reset(); }
    // The bound settings (a default object when none are) as the library's implementation;
    // std::bad_cast for another one.
    SensorSettingsImpl& GetSensorSettings();

    // Camera acquisition running; written with a full fence, since the SDK's thread reads it.
    bool Capturing() const { return capturing_.load(); }
    void SetCapturing(bool capturing) { capturing_.store(capturing); }

    // Whether a frame listener is set; StartCapture registers frame delivery only then.
    bool HasFrameListener() const;
    // Passes a camera frame to the listener, if one is set; runs on the camera SDK's thread.
    void DeliverFrame(const IFramePtr& frame);

    // ExceptionImpl code 7 when ms is below MinExposureTime() or more than 0.1 ms above
    // MaxExposureTime().
    void CheckExposureTime(double ms) const;
    // "CameraSettings:Autoexposure" of the bound settings; a missing setting reads as off.
    bool AutoExposureSetting();
    // The bound settings' user settings text for kind "XML", else their factory settings text,
    // into out; the result is its length. Without bound settings out stays and the result is 0.
    int GetSettingsText(std::string& out, const std::string& kind) const;

    // The board command with a value in the vendor's form: the byte form and the value's low
    // byte (FlyCapture) or the text form and the value in decimal (Spinnaker).
    Bytes CommandWithValue(Command command, int value) const;

    // The network board's operations beyond SerialPort, used for the Spinnaker vendor; the
    // Spinnaker device answers them through its network link. The base has no network link:
    // the two commands throw ExceptionImpl code 5 and the overheated flag is false.
    virtual BoardReply SendNetworkCommand(Command command, const std::string& value);
    virtual BoardReply ReadNetworkBoard(Bytes& command, std::string& answer);
    virtual bool NetworkBoardOverheated() const { return false; }

private:
    // Throws code 5 when the device has no board link.
    SerialPort& RequireSerialPort() const;

    const SerialPort::DeviceVendor vendor_;
    const double maxExposureMs_;
    const double minExposureMs_;
    const SettingHandlers settingHandlers_;
    mutable std::recursive_mutex listenerMutex_;
    IFrameReadyEventListener* frameListener_ = nullptr;
    std::shared_ptr<ISettings> settings_;
    std::shared_ptr<SerialPort> serialPort_;
    std::string modelName_;
    std::string currentMode_;
    std::uint32_t cameraSerial_ = 0;
    std::uint32_t sensorSerial_ = 0;
    std::atomic<bool> capturing_{false};
    bool streaming_ = false;
};

} // namespace qor
