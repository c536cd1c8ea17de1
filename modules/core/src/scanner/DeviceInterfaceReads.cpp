// Read commands beyond the properties.
#include "scanner/DeviceInterface.h"

std::optional<int> DeviceInterface::groupRead(GetCmds /*id*/, std::string& /*answer*/)
{
    return std::nullopt;
}
