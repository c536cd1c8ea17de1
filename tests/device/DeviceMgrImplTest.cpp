#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "device/DeviceMgrImpl.h"
#include "settings/DeviceModeHelper.h"
#include "simcam/Bus.h"

namespace {

using Devices = std::vector<std::shared_ptr<qor::IDevice>>;

const char* const SPINNAKER_MODEL = "Oryx ORX-10G-51S5M";
const char* const FLYCAPTURE_MODEL = "Grasshopper3 GS3-U3-23S6M";

class DeviceManager : public testing::Test {
protected:
    void SetUp() override { simcam::Bus::Instance().Clear(); }
    void TearDown() override { simcam::Bus::Instance().Clear(); }

    static void Add(std::uint32_t serial, const char* model, simcam::Sdk sdk)
    {
        simcam::CameraSpec spec;
        spec.serial = serial;
        spec.model = model;
        spec.sdk = sdk;
        spec.sensorWidth = 64;
        spec.sensorHeight = 48;
        simcam::Bus::Instance().Add(spec);
    }

    Devices Scan()
    {
        Devices list;
        manager.GetDeviceList(list);
        return list;
    }

    static std::vector<std::uint32_t> Serials(const Devices& list)
    {
        std::vector<std::uint32_t> serials;
        for (const auto& device : list)
            serials.push_back(device->Serial());
        return serials;
    }

    qor::DeviceMgrImpl manager;
};

TEST_F(DeviceManager, NoCamerasNoDevices)
{
    EXPECT_TRUE(Scan().empty());
    EXPECT_TRUE(Scan().empty());
}

// Spinnaker cameras come first; a camera only FlyCapture2 sees is found on the first scan too.
TEST_F(DeviceManager, ListsSpinnakerCamerasFirstThenFlyCaptureCameras)
{
    Add(11, FLYCAPTURE_MODEL, simcam::Sdk::FlyCapture2);
    Add(22, SPINNAKER_MODEL, simcam::Sdk::Spinnaker);
    EXPECT_EQ(Serials(Scan()), (std::vector<std::uint32_t>{22, 11}));
}

// Every camera keeps its device object while the set of cameras changes, and a camera that
// comes back while a caller still holds its device gets that device again.
TEST_F(DeviceManager, OneObjectPerCameraAcrossScans)
{
    Add(11, FLYCAPTURE_MODEL, simcam::Sdk::FlyCapture2);
    Add(22, SPINNAKER_MODEL, simcam::Sdk::Spinnaker);
    const Devices first = Scan();
    Add(33, SPINNAKER_MODEL, simcam::Sdk::Spinnaker);
    const Devices second = Scan();
    ASSERT_EQ(Serials(second), (std::vector<std::uint32_t>{22, 33, 11}));
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[2], first[1]);

    const std::shared_ptr<qor::IDevice> held = first[0];
    simcam::Bus::Instance().Remove(22);
    simcam::Bus::Instance().Remove(11);
    EXPECT_EQ(Serials(Scan()), (std::vector<std::uint32_t>{33}));
    Add(22, SPINNAKER_MODEL, simcam::Sdk::Spinnaker);
    Add(11, FLYCAPTURE_MODEL, simcam::Sdk::FlyCapture2);
    const Devices back = Scan();
    ASSERT_EQ(Serials(back), (std::vector<std::uint32_t>{33, 22, 11}));
    EXPECT_EQ(back[1], held);
    EXPECT_EQ(back[2], first[1]);
}

// A FlyCapture-type camera that Spinnaker also lists is turned away by the Spinnaker model check
// (one message) and listed once, as a FlyCapture device.
TEST_F(DeviceManager, CameraSeenByBothSdksIsListedOnce)
{
    Add(44, FLYCAPTURE_MODEL, simcam::Sdk::Both);
    Add(55, SPINNAKER_MODEL, simcam::Sdk::Both);
    testing::internal::CaptureStdout();
    const Devices first = Scan();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Error creating camera: Unsupported device\n");
    ASSERT_EQ(Serials(first), (std::vector<std::uint32_t>{55, 44}));
    const Devices second = Scan();
    ASSERT_EQ(Serials(second), (std::vector<std::uint32_t>{55, 44}));
    EXPECT_EQ(second, first);
}

TEST_F(DeviceManager, GetDeviceBySerial)
{
    Add(11, FLYCAPTURE_MODEL, simcam::Sdk::FlyCapture2);
    const Devices list = Scan();
    EXPECT_EQ(manager.GetDevice(11), list[0]);
    try {
        manager.GetDevice(12);
        FAIL() << "no exception";
    } catch (const qor::ExceptionImpl& error) {
        EXPECT_EQ(error.type(), qor::Generic);
        EXPECT_STREQ(error.what(), "No device found");
    }
}

// A failing bus listing ends the scan with an error; the next scan lists the same objects.
TEST_F(DeviceManager, FailingListingThrowsAndKeepsTheDevices)
{
    Add(22, SPINNAKER_MODEL, simcam::Sdk::Spinnaker);
    const Devices first = Scan();
    simcam::Bus::Instance().FailNextListings(1);
    Devices out = first;
    EXPECT_ANY_THROW(manager.GetDeviceList(out));
    EXPECT_EQ(Scan(), first);
}

} // namespace
