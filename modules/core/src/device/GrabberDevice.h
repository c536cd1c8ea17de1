#pragma once

#include <memory>
#include <typeinfo>

#include "core/ExceptionImpl.h"
#include "device/DeviceImpl.h"

namespace qor {

// The checks every grabber makes of the device it captured.
namespace grabber {

// ExceptionImpl code 11 for a null device.
inline void RequireDevice(const std::shared_ptr<IDevice>& device)
{
    if (!device)
        throw ExceptionImpl(DeviceIsNull);
}

// Code 11 without a device, code 5 when it is not connected.
inline void RequireConnected(const std::shared_ptr<IDevice>& device)
{
    RequireDevice(device);
    if (!device->Connected())
        throw ExceptionImpl(DeviceNotConnected);
}

// Codes 11 and 5 as above, code 6 when the grabber has not captured it.
inline void RequireCaptured(const std::shared_ptr<IDevice>& device, bool captured)
{
    RequireConnected(device);
    if (!captured)
        throw ExceptionImpl(DeviceNotCaptured);
}

// The device as the common device base; std::bad_cast without a device or for another class.
inline DeviceImpl& AsDeviceImpl(const std::shared_ptr<IDevice>& device)
{
    if (!device)
        throw std::bad_cast();
    return dynamic_cast<DeviceImpl&>(*device);
}

// Removes the grabber as the device's frame listener (if it is a common-base device), waiting
// for a delivery in progress; a grabber does so before it dies.
inline void Unregister(const std::shared_ptr<IDevice>& device, IFrameReadyEventListener* listener)
{
    if (auto* common = dynamic_cast<DeviceImpl*>(device.get()))
        common->ClearFrameListener(listener);
}

} // namespace grabber
} // namespace qor
