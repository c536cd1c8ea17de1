/*
 * Checks when a camera setting reaches a device's handler: its name must be registered, the device
 * connected and the object owned by a shared pointer.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ExpectError.h"
#include "TestDevice.h"

TEST(DeviceImpl, CameraSettingsReachOnlyRegisteredHandlersOfAConnectedSharedDevice)
{
    auto device = std::make_shared<qortest::TestDevice>();
    device->UpdateCameraSetting("SerialNum", "1");
    device->UpdateCameraSetting("Gain", "2");
    using Received = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(device->received, (Received{{"Gain", "2"}}));

    device->connected = false;
    qortest::ExpectError([&] { device->UpdateCameraSetting("Gain", "3"); }, qor::DeviceNotConnected,
                         "Device is not connected");
    // An unregistered name is ignored without an error even while disconnected, so neither the
    // connection nor the ownership matters for it.
    device->UpdateCameraSetting("Unknown", "3");
    EXPECT_EQ(device->received.size(), 1u);

    qortest::TestDevice unshared;
    EXPECT_THROW(unshared.UpdateCameraSetting("Gain", "4"), std::bad_weak_ptr);
    unshared.UpdateCameraSetting("Unknown", "4");
    EXPECT_TRUE(unshared.received.empty());
}
