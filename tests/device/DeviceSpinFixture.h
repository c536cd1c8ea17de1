#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Spinnaker.h"
#include "board/BoardLinkFixture.h"
#include "device/DeviceSpinImpl.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/FakeNetworkBoard.h"
#include "simcam/Bus.h"
#include "simcam/NodeStore.h"

namespace spintest {

using boardtest::Eventually;
using namespace std::chrono_literals;

// What the fake board's factory settings say about its sensor.
struct BoardIdentity {
    std::string cameraSerial;
    std::string sensorSerial = "1234";
    std::string orderNumber = "QX1";
    std::string hardwareVersion = "1.0.1";
    std::string measuringRange = "100.0";
    // The size of stack modes 1 to 4; the camera's sensor size unless set.
    std::uint32_t modeWidth = 0;
    std::uint32_t modeHeight = 0;
};

// A Spinnaker-type camera (Oryx 5 MP model, GigE, a 64 x 48 sensor) alone on the simulated bus,
// the fake network board on loopback with settings that name this camera, and the device over
// both with short time-outs.
class DeviceSpinTest : public ::testing::Test {
public:
    static constexpr std::uint32_t kSerial = 17300101;
    static constexpr std::uint32_t kWidth = 64;
    static constexpr std::uint32_t kHeight = 48;

    void SetUp() override
    {
        simcam::Bus::Instance().Clear();
        qor::DeviceModeHelper::SetCamSettingsLoaded(true);
        simcam::CameraSpec spec;
        spec.serial = kSerial;
        spec.model = "Oryx ORX-10G-51S5M";
        spec.sdk = simcam::Sdk::Spinnaker;
        spec.interfaceType = simcam::InterfaceType::GigE;
        spec.sensorWidth = kWidth;
        spec.sensorHeight = kHeight;
        AdjustSpec(spec);
        simulated = simcam::Bus::Instance().Add(spec);
        camera = Spinnaker::System::GetInstance()->GetCameras().GetBySerial(std::to_string(spec.serial));
        ASSERT_TRUE(camera.IsValid());
        identity.cameraSerial = std::to_string(spec.serial);
        SetBoardSettings(identity);
        device = MakeDevice();
    }

    void TearDown() override
    {
        device.reset();
        camera = nullptr;
        simcam::Bus::Instance().Clear();
        qor::DeviceModeHelper::SetCamSettingsLoaded(true);
    }

    virtual void AdjustSpec(simcam::CameraSpec&) {}
    // Changes the board's settings texts before they are stored on the board.
    virtual void AdjustBoardSettings(qor::SensorSettingsImpl&) {}

    std::shared_ptr<qor::DeviceSpinImpl> MakeDevice()
    {
        auto made = std::make_shared<qor::DeviceSpinImpl>(camera, camera->GetTLDeviceNodeMap(), config);
        made->SetFrameTimeout(300ms);
        return made;
    }

    // Factory settings with the identity and modes 1 to 4 sized as it says, with a maximum
    // exposure (7 ms unless given, also the user settings' exposure maximum); user settings with the
    // board's loopback address.
    void SetBoardSettings(const BoardIdentity& sensor, const std::string& modeMaxExposureUs = "7000")
    {
        qor::SensorSettingsImpl texts;
        texts.SetUserSetting("factory:camera", "serialnumber", sensor.cameraSerial, true);
        texts.SetUserSetting("general", "serialnumber", sensor.sensorSerial, true);
        texts.SetUserSetting("general", "ordernumber", sensor.orderNumber, true);
        texts.SetUserSetting("general:hardwareversion", "general", sensor.hardwareVersion, true);
        texts.SetUserSetting("general", "measuringrange_x", sensor.measuringRange, true);
        texts.SetUserSetting("general", "measuringrange_y", sensor.measuringRange, true);
        for (int mode = 1; mode <= 4; ++mode) {
            const std::string path = "factory:stackacquisitionmode:mode" + std::to_string(mode);
            texts.SetUserSetting(path, "width", std::to_string(sensor.modeWidth ? sensor.modeWidth : kWidth), true);
            texts.SetUserSetting(path, "height", std::to_string(sensor.modeHeight ? sensor.modeHeight : kHeight), true);
            texts.SetUserSetting(path, "maxexposuretime", modeMaxExposureUs, true);
        }
        // The board's own address, which the connect takes over from the user settings.
        texts.Set("CommandAddress:Ip", "127.0.0.1");
        texts.Set("CommandAddress:Port", Port());
        AdjustBoardSettings(texts);
        board.SetSettingsText(sim::FakeNetworkBoard::kFactorySettingsId, texts.GetFactorySettingsBuffer());
        board.SetSettingsText(sim::FakeNetworkBoard::kUserSettingsId, texts.GetSensorSettingsBuffer());
        qor::DeviceModeHelper::SetCamSettingsLoaded(true);
    }

    std::string Port() const { return std::to_string(board.CommandPort()); }

    bool CheckBoard(int& serial) { return device->CheckBoardAddress("127.0.0.1", Port(), serial, 500); }

    // The scanner's road: the board check, then the connect.
    void ConnectDevice()
    {
        int serial = 0;
        ASSERT_TRUE(CheckBoard(serial));
        device->Connect();
        ASSERT_TRUE(device->Connected());
    }

    qor::SensorSettingsImpl& Settings() { return dynamic_cast<qor::SensorSettingsImpl&>(*device->GetSettings()); }

    std::string Factory(const std::string& path, const std::string& name)
    {
        return Settings().GetUserSetting(path, name, true);
    }

    template <class T> T NodeValue(const char* name) const
    {
        simcam::NodeValue value;
        EXPECT_EQ(simulated->Nodes().Read(name, value), simcam::NodeStatus::Ok) << name;
        return std::get<T>(value);
    }

    bool Logged(const std::string& line) const
    {
        const auto log = simulated->WriteLog();
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    bool BoardReceived(const std::string& line) const
    {
        const auto received = board.Received();
        return std::find(received.begin(), received.end(), line) != received.end();
    }

    std::size_t BoardReceivedCount(const std::string& line) const
    {
        const auto received = board.Received();
        return static_cast<std::size_t>(std::count(received.begin(), received.end(), line));
    }

    sim::FakeNetworkBoard board;
    qor::BoardNetworkConfig config = boardtest::LoopbackConfig(board);
    BoardIdentity identity;
    std::shared_ptr<simcam::Camera> simulated;
    Spinnaker::CameraPtr camera;
    std::shared_ptr<qor::DeviceSpinImpl> device;
};

// The library exception's code an expression throws; -1 when it throws none.
template <class Action> int CodeOf(Action action)
{
    try {
        action();
    } catch (const qor::IException& error) {
        return error.type();
    }
    return -1;
}

} // namespace spintest
