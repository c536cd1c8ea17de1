#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qor {

// The link to the sensor's control board: the numbered board commands with their two wire encodings
// and the operations every transport offers. The network board speaks the text form of a command
// (SerialPortSpin), the board behind a FlyCapture camera takes the byte form through the camera's
// serial registers (SerialPortFlyCap).
class SerialPort {
public:
    // The board commands by number; each has at most one text form and at most one byte form.
    enum class Command : std::uint32_t {
        SetSensorMode0 = 0,
        SetSensorMode1 = 1,
        SetSensorMode2 = 2,
        SetSensorMode3 = 3,
        SetSensorMode4 = 4,
        SetSensorMode5 = 5,
        SetLEDOn = 6,
        SetLEDOff = 7,
        SetLEDPower = 8,
        SetTriggerSoftware = 9,
        SetAcquisitionStart = 10,
        SetAcquisitionStop = 11,
        SetCalibrationStart = 12,
        SetAcquisitionContStart = 13,
        SetAcquisitionContStop = 14,
        SetTriggerSource = 15,
        SetTriggerSourceStop = 16,
        SetDLPShowTestPattern = 17,
        SetDLPShowTestPatternStart = 18,
        SetDLPShowTestPatternStop = 19,
        SetTriggerCameraOnly = 20,
        TestBulbTrigger = 21,
        SdbSpiFlashErase = 22,
        SdbDownload = 23,
        SdbUpload = 24,
        SdbDownloadCancel = 25,
        SensorSerialRead = 26,
        SensorSerialWrite = 27,
        SensorModelRead = 28,
        SensorModelWrite = 29,
        FPGAConfigurationSpiFlashErase = 30,
        FPGAConfigurationSpiUpdate = 31,
        FPGAConfigurationSpiVerify = 32,
        SpiFlashEraseAll = 33,
        SetSettingsToFactory = 34,
        GetFirmwareVersion = 35,
        GetFirmwareVersionFPGA = 36,
        GetFirmwareVersionUB = 37,
        GetTemperature = 38,
        SdbGetChecksum = 39,
        SetTemperatureLimit = 40,
        SetSocketConnectionTimeout = 41,
        Reserved42 = 42,
        Reserved43 = 43,
        Reserved44 = 44,
        ReadFactorySettings = 45,
        WriteFactorySettings = 46,
        ReadSystemSettings = 47,
        WriteSystemSettings = 48,
        ReadUserSettings = 49,
        WriteUserSettings = 50,
    };

    // The camera-SDK family of a device, which selects the command encoding.
    enum class DeviceVendor : std::uint32_t {
        FlyCapture = 0, // byte form through the camera's serial registers
        Spinnaker = 1,  // text form over the network
        Dummy = 2,      // the offline device sends nothing
    };

    // What the board made of a command.
    enum class BoardStatus : std::uint32_t {
        Ok = 0,
        Bad = 1,             // "BAD" or any status line that is not known
        HighTemperature = 2, // "HighTemperatureStatus": the board is overheated
        Disconnected = 3,    // the command could not be written to the board
    };

    // The result of a command that may carry an answer line (queries of the network board).
    struct BoardReply {
        BoardStatus status = BoardStatus::Ok;
        std::string answer;
    };

    using CommandTable = std::map<Command, std::vector<std::uint8_t>>;
    using StackFinishedCallback = std::function<void(unsigned int)>;

    SerialPort();
    virtual ~SerialPort() = default;

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual bool Running() const = 0;
    // Sends one command in the link's encoding.
    virtual BoardStatus Send(const std::vector<std::uint8_t>& bytes) = 0;
    // Text form; no transport implements it.
    virtual BoardStatus Send(const std::string& text) = 0;
    // Raw bytes to the board, its reply line read when readReply is set.
    virtual int SendBuffer(const std::vector<std::uint8_t>& bytes, bool readReply, int unused) = 0;
    virtual void setTemperatureLoggingEnabled(bool enabled) = 0;

    // A copy of the command's bytes in the vendor's encoding; throws when the command has none.
    static std::vector<std::uint8_t> GetCommand(DeviceVendor vendor, Command command);

    // Replaces the callback that receives the stack-finished numbers the board reports; an empty
    // function switches the notice off.
    void SetOnStackFinished(const StackFinishedCallback& callback);

    // One line into the link's diagnostic log, which is kept silent (never attached to a file).
    void Log(const std::string& text, bool flag = false);

    static CommandTable InitCommandsSpinnaker();
    static CommandTable InitCommandsFlyCap();

    static const CommandTable spCommandsSpinnaker_;
    static const CommandTable spCommandsFlyCap_;

protected:
    // Passes a stack-finished number to the callback, if one is set. The callback is copied under
    // its lock, so it may be replaced while a transport's thread reports.
    void NotifyStackFinished(unsigned int number);

    // The text "Method is not implemented" that both transports throw for the text form of Send.
    [[noreturn]] static void ThrowNotImplemented();

private:
    StackFinishedCallback onStackFinished_;
    std::mutex callbackMutex_;
    std::ofstream logStream_;
    std::mutex logMutex_;
};

} // namespace qor
