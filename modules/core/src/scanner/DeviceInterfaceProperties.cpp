/*
 * Routes scanner commands, each an id with a text, to the code that carries them out. A write is
 * tried against the commands of the switch, then the plain properties, then four handler groups in
 * turn; a read is tried against the property table, then the logging, database and connection
 * state, then groupRead. An id that no handler knows is answered with -10.
 */
#include "qor/ISensorDB.h"
#include "scanner/DeviceInterface.h"
#include "scanner/NumberText.h"

namespace {

// The names of a command table, each followed by a line feed, in the table's byte-wise order.
template <class Id> void AppendNames(const std::map<std::string, Id>& names, std::string& answer)
{
    for (const auto& entry : names)
        answer += entry.first + "\n";
}

} // namespace

void DeviceInterface::fillMaps()
{
    properties_.Rebuild(*Device()->GetSettings());
}

int DeviceInterface::handleWriteCommand(SetCmds id, const std::string& value)
{
    switch (id) {
    case SetCmds::SetLoadSdb:
        return loadSensorDatabase(value);
    case SetCmds::SetLoadSdbExpert:
        // Switched off ahead of the load, so that the load already runs without the CRC check.
        Device()->GetSettings()->SensorDatabase()->setCheckCRC(false);
        return loadSensorDatabase(value);
    case SetCmds::SetLoadSdbFromSensor: {
        const auto device = Device();
        device->SetProgressCallback(&DeviceInterface::UpdateProgress);
        device->DownloadSensorDatabase();
        return loadSensorDatabase("");
    }
    case SetCmds::SetFunctionLoggingEnabled:
        return functionLoggingEnabled(value);
    case SetCmds::SetFunctionLogFilename:
        return functionLogFilename(value);
    default:
        if (PropertyModel::IsPlainWrite(id))
            return plainPropertyWrite(id, value);
        // An empty result means that the group does not know the id; a value, errors included,
        // ends the search. So the -1000 of peripheryWrite for a missing camera image is returned
        // at once.
        for (const auto group : {&DeviceInterface::peripheryWrite, &DeviceInterface::settingsAndFilesWrite,
                                 &DeviceInterface::acquisitionWrite, &DeviceInterface::outputWrite})
            if (const auto result = (this->*group)(id, value))
                return *result;
        return -10;
    }
}

int DeviceInterface::handleReadCommand(GetCmds id, std::string& answer)
{
    if (const auto field = properties_.ReadField(id)) {
        answer = *field;
        return 0;
    }
    switch (id) {
    case GetCmds::GetFunctionLogFilename: {
        const std::lock_guard<std::mutex> lock(loggingMutex_);
        answer = logFileName_;
        return 0;
    }
    case GetCmds::GetFunctionLoggingEnabled: {
        const std::lock_guard<std::mutex> lock(loggingMutex_);
        answer = loggingEnabled_ ? "1" : "0";
        return 0;
    }
    case GetCmds::GetSdbLoaded:
        answer = Device()->GetSettings()->SensorDatabase()->Loaded() ? "1" : "0";
        return 0;
    case GetCmds::GetSdbDownloadProgress:
        answer = std::to_string(progressUpdate_.load());
        return 0;
    case GetCmds::GetConnectionStatus:
        answer = Device()->Connected() ? "1" : "0";
        return 0;
    case GetCmds::GetGetCommands:
        // The two list commands append where the other cases of this switch assign, so text
        // already in the answer stays in front.
        answer += "GetVersion\nListDevices\n";
        AppendNames(getCmdMap_, answer);
        return 0;
    case GetCmds::GetSetCommands:
        AppendNames(setCmdMap_, answer);
        return 0;
    default:
        return groupRead(id, answer).value_or(-10);
    }
}

int DeviceInterface::plainPropertyWrite(SetCmds id, const std::string& value)
{
    // The lookups by id are dereferenced untested, so the id must have a property and a setting
    // path; handleWriteCommand tests IsPlainWrite first. A value out of range returns before
    // anything is stored.
    const PropertyId property = *PropertyModel::PropertyOfWrite(id);
    if (!properties_.CheckValueInRange(property, value))
        return -12;
    const auto settings = Device()->GetSettings();
    settings->SetUserSetting(*PropertyModel::SettingPath(id), "current", value, false);
    properties_.SetCurrent(property, value);
    // A new resize factor changes the cloud's size: the next point cloud first clears the buffers.
    if (id == SetCmds::SetSDKResizeFactorValue)
        resetBufferPending_ = true;
    // Comes last, when the setting already holds the new value.
    settings->ApplySettings(false);
    return 0;
}
