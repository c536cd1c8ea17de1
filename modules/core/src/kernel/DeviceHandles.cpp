/*
 * Maps the raw device addresses handed to C callers back to shared device pointers. devices_
 * follows each enumeration while handles_ follows only a rebuild, so the two can differ after a
 * BySerial that finds nothing.
 */
#include "kernel/DeviceHandles.h"

#include <algorithm>

#include "kernel/CApiBoundary.h"
#include "qor/IKernel.h"

namespace qor {
namespace capi {

DeviceHandles& Devices()
{
    static DeviceHandles devices;
    return devices;
}

void DeviceHandles::Enumerate()
{
    Kernel()->GetDeviceManager()->GetDeviceList(devices_);
}

void DeviceHandles::RebuildHandles()
{
    handles_.clear();
    for (const auto& device : devices_)
        handles_.push_back(device.get());
}

void DeviceHandles::Refresh()
{
    Enumerate();
    RebuildHandles();
}

void* DeviceHandles::BySerial(std::uint32_t serial)
{
    Enumerate();
    for (const auto& device : devices_) {
        if (device->Serial() == serial) {
            RebuildHandles();
            return device.get();
        }
    }
    Fail(NO_DEVICE, "Device with specified serial number not found");
}

std::shared_ptr<IDevice> DeviceHandles::Find(void* handle) const
{
    // Only compares the address, so a handle whose device is gone is not dereferenced.
    if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end())
        Fail(NOT_FOUND, "Object with specified id not found");
    for (const auto& device : devices_) {
        if (device.get() == handle)
            return device;
    }
    // Reached when a failed BySerial dropped the device but left its handle listed.
    Fail(NO_DEVICE, "Device with specified id not found");
}

void DeviceHandles::Clear()
{
    devices_.clear();
    handles_.clear();
}

} // namespace capi
} // namespace qor
