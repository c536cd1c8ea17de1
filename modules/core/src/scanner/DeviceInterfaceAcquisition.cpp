// Write commands of acquisition, trigger, stack queue and multi-exposure.
#include "scanner/DeviceInterface.h"

std::optional<int> DeviceInterface::acquisitionWrite(SetCmds /*id*/, const std::string& /*value*/)
{
    return std::nullopt;
}
