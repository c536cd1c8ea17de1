#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qor/Export.h"
#include "qor/IDevice.h"
#include "qor/Instance.h"

namespace qor {

// Finds the attached cameras and hands out one device object per camera serial for the life of
// the manager, so a device keeps its connection and bound settings from scan to scan.
class QOR_API IDeviceMgr : public Instance {
public:
    // Scans both camera SDKs: Spinnaker cameras first, then FlyCapture cameras not yet listed.
    virtual void GetDeviceList(std::vector<std::shared_ptr<IDevice>>& out) const = 0;
    // The device of an attached camera; "No device found" (code 3) when none has that serial.
    virtual std::shared_ptr<IDevice> GetDevice(std::uint32_t serial) const = 0;
};

} // namespace qor
