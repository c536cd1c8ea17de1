#pragma once

#include "FlyCapture2Defs.h"
#include "FlyCapture2Error.h"

namespace FlyCapture2 {

// The cameras this SDK sees on the bus, by index in the order they were attached.
class BusManager {
public:
    Error GetNumOfCameras(unsigned int* count);
    Error GetCameraFromIndex(unsigned int index, PGRGuid* guid);
    Error GetCameraSerialNumberFromIndex(unsigned int index, unsigned int* serial);
    Error GetCameraFromSerialNumber(unsigned int serial, PGRGuid* guid);
    Error GetInterfaceTypeFromGuid(PGRGuid* guid, InterfaceType* type);
};

} // namespace FlyCapture2
