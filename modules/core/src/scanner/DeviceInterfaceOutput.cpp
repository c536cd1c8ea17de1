// Write commands of the point-cloud and camera-image outputs: none of the write ids is theirs
// (the output files and the distortion mode are set by the acquisition group's commands).
#include "scanner/DeviceInterface.h"

std::optional<int> DeviceInterface::outputWrite(SetCmds /*id*/, const std::string& /*value*/)
{
    return std::nullopt;
}
