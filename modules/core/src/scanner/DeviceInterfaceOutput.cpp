// Write commands of the point-cloud and camera-image outputs.
#include "scanner/DeviceInterface.h"

std::optional<int> DeviceInterface::outputWrite(SetCmds /*id*/, const std::string& /*value*/)
{
    return std::nullopt;
}
