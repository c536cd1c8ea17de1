#include <chrono>
#include <iostream>
#include <stdexcept>

#include "core/ExceptionImpl.h"
#include "core/system_logger.h"
#include "device/DeviceImpl.h"
#include "scanner/DeviceInterface.h"
#include "scanner/SensorDatabaseCheck.h"
#include "settings/SensorSettingsImpl.h"

namespace {

const char* const kNetworkLinkError = "Error in SerialPortSpin::RunAsyncSocketCommand";
const char* const kDatabaseBlockError = "Cannot Load XCalProcessor part!";

SystemLogger& Log()
{
    return SystemLogger::getInstance();
}

// Milliseconds since start on the monotonic clock.
int ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

qor::DeviceImpl::Bytes ToBytes(const std::string& text)
{
    return qor::DeviceImpl::Bytes(text.begin(), text.end());
}

// A fault of the sensor itself: the camera or the board link failed or is gone.
bool IsSensorFault(const std::exception& error)
{
    const auto* library = dynamic_cast<const qor::ExceptionImpl*>(&error);
    if (!library)
        return false;
    switch (library->type()) {
    case qor::CommunicationError:
    case qor::CannotConnect:
    case qor::DeviceNotConnected:
    case qor::SerialPortTimeout:
        return true;
    default:
        return std::string(library->what()) == kNetworkLinkError;
    }
}

// A number text that the standard conversions (std::stoi, std::stof, ...) could not read or that
// does not fit: they name only themselves in the error. Other argument and range errors (an index
// past a container, a damaged file) are failures of the library or its input files, not of the
// caller's text.
bool IsNumberConversionError(const std::exception& error)
{
    if (!dynamic_cast<const std::invalid_argument*>(&error) && !dynamic_cast<const std::out_of_range*>(&error))
        return false;
    const std::string what = error.what();
    return what.rfind("sto", 0) == 0 && what.find_first_of(" :") == std::string::npos;
}

// Bad input a command could not read: a value that is not a number or too long for one, a
// setting or mode the settings do not hold.
bool IsBadValue(const std::exception& error)
{
    if (IsNumberConversionError(error))
        return true;
    const auto* library = dynamic_cast<const qor::ExceptionImpl*>(&error);
    return library && library->type() == qor::SettingNotFound;
}

bool IsDatabaseLoad(SetCmds id)
{
    return id == SetCmds::SetLoadSdb || id == SetCmds::SetLoadSdbExpert || id == SetCmds::SetLoadSdbFromSensor;
}

} // namespace

int DeviceInterface::WriteData(void* handle, const std::string& text)
{
    Log().writeLogFormat(LOG_INFO, "WriteData: %s", text.c_str());
    const auto start = std::chrono::steady_clock::now();
    const auto commands = getMultiCommands(text);
    int result = -1000;
    if (!offlineMode_ && !IsOwnHandle(handle)) {
        result = -2;
    } else {
        for (const std::string& command : commands) {
            const auto parts = getMultiString(command);
            try {
                result = ExecuteWriteCommand(parts, command);
            } catch (const std::exception& error) {
                errorHandler(error);
                result = WriteFailure(parts, error);
                break;
            }
        }
    }
    Log().writeLogFormat(LOG_INFO, "WriteData: %s processing time: %d return: %d ", text.c_str(), ElapsedMs(start),
                         result);
    return result;
}

int DeviceInterface::ExecuteWriteCommand(const std::vector<std::string>& parts, const std::string& command)
{
    if (parts.empty())
        return -10; // an empty command names nothing
    if (!ConnectedOrOffline())
        return -4;
    const auto found = setCmdMap_.find(parts[0]);
    if (found != setCmdMap_.end())
        return handleWriteCommand(found->second, parts.size() == 2 ? parts[1] : std::string());
    if (offlineMode_)
        return -10;
    const auto status = DeviceBase(Device()).SendSerialPort(ToBytes(command));
    return status == qor::SerialPort::BoardStatus::Ok ? 0 : -10;
}

int DeviceInterface::WriteFailure(const std::vector<std::string>& parts, const std::exception& error)
{
    const auto found = parts.empty() ? setCmdMap_.end() : setCmdMap_.find(parts[0]);
    const bool known = found != setCmdMap_.end();
    if (known && IsDatabaseLoad(found->second))
        return std::string(error.what()) == kDatabaseBlockError ? -106 : -105;
    if (known && found->second == SetCmds::SetTriggerSoftware)
        return -1000;
    const auto device = Device();
    if (IsSensorFault(error) || (device && !device->Connected())) {
        // The sensor is out of service until it is connected again.
        if (device)
            device->Disconnect();
        SetStatus(0);
        return -4;
    }
    return IsBadValue(error) ? -12 : -1000;
}

int DeviceInterface::ReadData(void* handle, const std::string& command, std::string& answer)
{
    Log().writeLogFormat(LOG_INFO, "ReadData: %s", command.c_str());
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    try {
        if (!IsOwnHandle(handle)) {
            result = -2;
        } else if (!ConnectedOrOffline()) {
            result = -4;
        } else if (const auto found = getCmdMap_.find(command); found != getCmdMap_.end()) {
            result = handleReadCommand(found->second, answer);
        } else if (const auto reply = queryBoard(command)) {
            if (reply->status == qor::SerialPort::BoardStatus::Bad) {
                result = -10;
            } else {
                const auto parts = getMultiString(reply->answer);
                answer = parts.size() >= 2 ? parts[1] : reply->answer;
            }
        } else {
            result = -4;
        }
    } catch (const std::exception& error) {
        errorHandler(error);
        result = readFailure();
    }
    Log().writeLogFormat(LOG_INFO, "ReadData: %s\tprocessing time: %d return: %d", command.c_str(), ElapsedMs(start),
                         result);
    return result;
}

std::optional<qor::SerialPort::BoardReply> DeviceInterface::queryBoard(const std::string& text)
{
    const auto device = Device();
    auto bytes = ToBytes(text);
    std::string line;
    const auto reply = DeviceBase(device).ReadSerialPort(bytes, line);
    // A query that could not be written, or whose reply could not be read and so closed the link,
    // has no answer: the sensor is gone, as the poll would find at its next pass.
    const bool linkDown = reply.status == qor::SerialPort::BoardStatus::Disconnected ||
                          (reply.status == qor::SerialPort::BoardStatus::Bad && !device->Connected());
    if (!linkDown)
        return reply;
    SetStatusBits(StatusConnected, false);
    return std::nullopt;
}

int DeviceInterface::readFailure()
{
    const auto device = Device();
    if (!device || device->Connected())
        return -1000;
    SetStatusBits(StatusConnected, false);
    return -4;
}

int DeviceInterface::WriteBuffer(void* handle, const unsigned char* data, unsigned int length, bool waitForReply,
                                 int value)
{
    Log().writeLogFormat(LOG_DEBUG, "Calling WriteBuffer function");
    if (offlineMode_) {
        Log().writeLogFormat(LOG_DEBUG, "Can't write Buffer in Offline Mode !!");
        return -2;
    }
    if (!IsOwnHandle(handle))
        return -2;
    if ((Status() & StatusConnected) == 0) {
        Log().writeLogFormat(LOG_DEBUG, "Bad status- Sensor not connected");
        return -4;
    }
    try {
        const int written = DeviceBase(Device()).WriteBufferToSerialPort(qor::DeviceImpl::Bytes(data, data + length),
                                                                         waitForReply, value);
        // Nothing written, or an awaited reply that was not "OK": the board did not take the buffer.
        return length > 0 && written <= 0 ? -10 : written;
    } catch (const std::exception& error) {
        errorHandler(error);
        return -1000;
    }
}

int DeviceInterface::UploadDatabaseToSensor(void* handle, const std::string& path,
                                            const std::function<void(unsigned short)>& progress)
{
    if (!IsOwnHandle(handle)) {
        Log().writeLogFormat(LOG_DEBUG, "WRONG DEVICE POINTER");
        return -2;
    }
    const auto device = Device();
    // The board erases its whole flash before it takes the file: only a sound database of this
    // sensor may go there.
    auto& settings = dynamic_cast<qor::SensorSettingsImpl&>(*device->GetSettings());
    if (const int refused = CheckDatabaseOfSensor(settings, path)) {
        Log().writeLogFormat(LOG_ERROR, "Database upload refused: %s is no sound database of this sensor (%d)",
                             path.c_str(), refused);
        return refused;
    }
    device->SetProgressCallback(progress);
    return device->UploadDatabase(path) == 0 ? 0 : -10;
}

void DeviceInterface::UpdateProgress(unsigned short percent)
{
    progressUpdate_ = percent;
    std::cout << "\r"
              << "Progress: " << percent << "%";
    if (percent == 100)
        std::cout << std::endl;
}
