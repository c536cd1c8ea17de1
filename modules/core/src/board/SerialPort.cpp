/*
 * Translates board commands into the bytes to send, and holds the stack-finished callback and the
 * log shared by serial port implementations. Two constant tables, one per camera family, are
 * filled once at start-up and from then on only read by GetCommand. The callback and the log each
 * have their own mutex, so notifying and logging do not block each other.
 */
#include "board/SerialPort.h"

#include <chrono>
#include <stdexcept>

#include "core/ExceptionImpl.h"

namespace qor {

// Filled during static initialisation, so GetCommand must not be called from the initialiser of a
// static object in another source file, where the tables may not exist yet.
const SerialPort::CommandTable SerialPort::spCommandsSpinnaker_ = SerialPort::InitCommandsSpinnaker();
const SerialPort::CommandTable SerialPort::spCommandsFlyCap_ = SerialPort::InitCommandsFlyCap();

SerialPort::CommandTable SerialPort::InitCommandsSpinnaker()
{
    // The sensor mode commands have no row here, so asking for one with a Spinnaker device ends in
    // the exception of GetCommand. Rows ending in "=" carry no value; the returned bytes stop at
    // the equals sign.
    const std::map<Command, std::string> texts = {
        {Command::SetLEDOn, "SetLED=1"},
        {Command::SetLEDOff, "SetLED=0"},
        {Command::SetLEDPower, "SetLEDPower="},
        {Command::SetTriggerSoftware, "SetTriggerSoftware"},
        {Command::SetAcquisitionStart, "SetAcquisitionStart"},
        {Command::SetAcquisitionStop, "SetAcquisitionStop"},
        {Command::SetCalibrationStart, "SetCalibrationStart"},
        {Command::SetAcquisitionContStart, "SetAcquisitionContStart"},
        {Command::SetAcquisitionContStop, "SetAcquisitionContStop"},
        {Command::SetTriggerSource, "SetTriggerSource=1"},
        {Command::SetTriggerSourceStop, "SetTriggerSourceStop"},
        {Command::SetDLPShowTestPattern, "SetDLPShowTestPattern="},
        {Command::SetDLPShowTestPatternStart, "SetDLPShowTestPatternStart="},
        {Command::SetDLPShowTestPatternStop, "SetDLPShowTestPatternStop"},
        {Command::SetTriggerCameraOnly, "SetTriggerCameraOnly"},
        {Command::TestBulbTrigger, "TestBulbTrigger"},
        {Command::SdbSpiFlashErase, "SdbSpiFlashErase"},
        {Command::SdbDownload, "SdbDownload"},
        {Command::SdbUpload, "SdbUpload"},
        {Command::SdbDownloadCancel, "SdbDownloadCancel"},
        {Command::SensorSerialRead, "SensorSerialRead"},
        {Command::SensorSerialWrite, "SensorSerialWrite"},
        {Command::SensorModelRead, "SensorModelRead"},
        {Command::SensorModelWrite, "SensorModelWrite"},
        {Command::FPGAConfigurationSpiFlashErase, "FPGAConfigurationSpiFlashErase"},
        {Command::FPGAConfigurationSpiUpdate, "FPGAConfigurationSpiUpdate"},
        {Command::FPGAConfigurationSpiVerify, "FPGAConfigurationSpiVerify"},
        {Command::SpiFlashEraseAll, "SpiFlashEraseAll"},
        {Command::SetSettingsToFactory, "SetSettingsToFactory"},
        {Command::GetFirmwareVersion, "GetFirmwareVersion"},
        {Command::GetFirmwareVersionFPGA, "GetFirmwareVersionFPGA"},
        {Command::GetFirmwareVersionUB, "GetFirmwareVersionUB"},
        {Command::GetTemperature, "GetTemperature"},
        {Command::SdbGetChecksum, "SdbGetChecksum"},
        {Command::SetTemperatureLimit, "SetTemperatureLimit"},
        {Command::SetSocketConnectionTimeout, "SetSocketConnectionTimeout"},
        {Command::ReadFactorySettings, "ReadFactorySettings"},
        {Command::WriteFactorySettings, "WriteFactorySettings"},
        {Command::ReadSystemSettings, "ReadSystemSettings"},
        {Command::WriteSystemSettings, "WriteSystemSettings"},
        {Command::ReadUserSettings, "ReadUserSettings"},
        {Command::WriteUserSettings, "WriteUserSettings"},
    };
    CommandTable table;
    for (const auto& row : texts) {
        // Copies the characters alone, without a terminating zero, so the size of the vector is
        // the length of the text.
        table.emplace(row.first, std::vector<std::uint8_t>(row.second.begin(), row.second.end()));
    }
    return table;
}

SerialPort::CommandTable SerialPort::InitCommandsFlyCap()
{
    // Binary commands rather than text. The rows differ in length (SetLEDPower has two bytes, the
    // others three), so the size must be taken from the vector. Commands such as GetTemperature
    // have no row and make GetCommand throw.
    return {
        {Command::SetSensorMode0, {0x10, 0x01, 0x01}},
        {Command::SetSensorMode1, {0x10, 0x01, 0x02}},
        {Command::SetSensorMode2, {0x10, 0x01, 0x03}},
        {Command::SetSensorMode3, {0x10, 0x01, 0x04}},
        {Command::SetSensorMode4, {0x10, 0x01, 0x05}},
        {Command::SetSensorMode5, {0x10, 0x01, 0x06}},
        {Command::SetLEDOn, {0x10, 0xFF, 0x01}},
        {Command::SetLEDOff, {0x10, 0xFF, 0x02}},
        {Command::SetLEDPower, {0xA0, 0x00}},
        {Command::SetTriggerSoftware, {0x10, 0xFF, 0xFE}},
        {Command::SetAcquisitionStart, {0x10, 0xFF, 0x03}},
        {Command::SetAcquisitionStop, {0x10, 0xFF, 0x04}},
        {Command::SetCalibrationStart, {0x10, 0xFF, 0x05}},
        {Command::SetTriggerSource, {0x10, 0xFF, 0x10}},
        {Command::SetTriggerSourceStop, {0x10, 0xFF, 0x11}},
    };
}

// Chooses the table by vendor and returns a copy of the row, so a caller can append to it without
// changing the shared table. A vendor without a table and a command without a row both end in the
// same exception.
std::vector<std::uint8_t> SerialPort::GetCommand(DeviceVendor vendor, Command command)
{
    const CommandTable* table = nullptr;
    // Used only in the error text; it stays "Dummy" for any vendor other than the two below.
    const char* family = "Dummy";
    if (vendor == DeviceVendor::FlyCapture) {
        table = &spCommandsFlyCap_;
        family = "FlyCapture";
    } else if (vendor == DeviceVendor::Spinnaker) {
        table = &spCommandsSpinnaker_;
        family = "Spinnaker";
    }
    if (table != nullptr) {
        const auto found = table->find(command);
        if (found != table->end()) {
            return found->second;
        }
    }
    throw ExceptionImpl(std::string("Cannot find appropriate serial command for ") + family +
                        " device: " + std::to_string(static_cast<std::uint32_t>(command)));
}

SerialPort::SerialPort()
{
    // The diagnostic log stays silent: no file is ever attached.
    logStream_.setstate(std::ios::badbit);
}

void SerialPort::SetOnStackFinished(const StackFinishedCallback& callback)
{
    // Guards against NotifyStackFinished copying the callback on another thread while it is
    // replaced. Setting an empty function switches the notification off.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onStackFinished_ = callback;
}

void SerialPort::NotifyStackFinished(unsigned int number)
{
    StackFinishedCallback callback;
    {
        // The lock covers the copy only. The callback runs after its release, so it may itself
        // call SetOnStackFinished, which would otherwise lock the same non-recursive mutex twice.
        // In return, a callback just replaced can still be running or about to run when
        // SetOnStackFinished returns, so whatever it uses must outlive that call.
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = onStackFinished_;
    }
    // Calling an empty std::function would throw std::bad_function_call.
    if (callback) {
        callback(number);
    }
}

void SerialPort::Log(const std::string& text, bool)
{
    // Taken before the lock, so lines from different threads may stand slightly out of time order.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::lock_guard<std::mutex> lock(logMutex_);
    // While the bad bit set in the constructor remains, these insertions write nothing. The mutex
    // still matters, because the stream object is shared between callers.
    logStream_ << std::chrono::duration_cast<std::chrono::milliseconds>(now).count() << ' ' << text << '\n';
    logStream_.flush();
}

void SerialPort::ThrowNotImplemented()
{
    // A plain std::runtime_error, so a handler that catches only ExceptionImpl, the type
    // GetCommand throws, does not catch it.
    throw std::runtime_error("Method is not implemented");
}

} // namespace qor
