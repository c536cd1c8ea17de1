// Write commands of settings, the sensor database and files.
#include "scanner/DeviceInterface.h"

std::optional<int> DeviceInterface::settingsAndFilesWrite(SetCmds /*id*/, const std::string& /*value*/)
{
    return std::nullopt;
}
