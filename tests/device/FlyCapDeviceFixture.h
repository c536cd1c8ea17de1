#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FlyCapture2.h"
#include "core/ExceptionImpl.h"
#include "device/DeviceFlyCapImpl.h"
#include "device/FrameRecorder.h"
#include "qor/IFrameReadyEventListener.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"
#include "simcam/Bus.h"
#include "simcam/SerialRegisterBoard.h"

namespace flycaptest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

constexpr std::uint32_t kSerial = 4711;
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 32;
const char* const kUsbModel = "Grasshopper3 GS3-U3-23S6M";
const char* const kGigEModel = "Grasshopper3 GS3-PGE-23S6M";

const Bytes kSensorMode0 = {0x10, 0x01, 0x01};
const Bytes kSensorMode2 = {0x10, 0x01, 0x03};
const Bytes kSoftwareTrigger = {0x10, 0xFF, 0xFE};
const Bytes kAcquisitionStart = {0x10, 0xFF, 0x03};
const Bytes kAcquisitionStop = {0x10, 0xFF, 0x04};

inline Bytes LedPower(std::uint8_t value)
{
    return {0xA0, 0x00, value};
}

// Waits until another thread brings the condition about; false after five seconds.
inline bool Eventually(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline bool Contains(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The code of the library exception the call throws.
inline qor::ErrorType CodeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const qor::ExceptionImpl& error) {
        return error.type();
    }
    ADD_FAILURE() << "no exception";
    return qor::Generic;
}

using qortest::FrameRecorder;

// A FlyCapture-type camera with its register board on an otherwise empty simulated bus, and the
// device over it with short waits. The mode "Regular_28" of the camera is cut to the small
// sensor; the built-in mode rows are in force again after each test.
class FlyCapDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        simcam::Bus::Instance().Clear();
        qor::DeviceModeHelper::SetCamSettingsLoaded(true);
        camera = AddCamera(Spec());
        board = camera->Board();
    }
    void TearDown() override
    {
        device.reset();
        simcam::Bus::Instance().Clear();
        qor::DeviceModeHelper::SetCamSettingsLoaded(true);
    }

    static simcam::CameraSpec Spec(const std::string& model = kUsbModel,
                                   simcam::InterfaceType type = simcam::InterfaceType::Usb3)
    {
        simcam::CameraSpec spec;
        spec.serial = kSerial;
        spec.model = model;
        spec.interfaceType = type;
        spec.sensorWidth = kWidth;
        spec.sensorHeight = kHeight;
        return spec;
    }
    static std::shared_ptr<simcam::Camera> AddCamera(const simcam::CameraSpec& spec)
    {
        auto added = simcam::Bus::Instance().Add(spec);
        added->SetFramePeriod(2ms);
        return added;
    }

    static FlyCapture2::PGRGuid Guid()
    {
        FlyCapture2::PGRGuid guid;
        EXPECT_EQ(FlyCapture2::BusManager().GetCameraFromSerialNumber(kSerial, &guid), FlyCapture2::ERROR_OK);
        return guid;
    }
    static qor::DeviceFlyCapImpl::Timing ShortWaits(std::chrono::milliseconds acknowledge = 300ms)
    {
        qor::DeviceFlyCapImpl::Timing timing;
        timing.link = qor::SerialPortFlyCap::Timing{acknowledge, 1ms, 1ms};
        timing.frameWait = 100ms;
        return timing;
    }
    static std::shared_ptr<qor::DeviceFlyCapImpl>
    MakeDevice(FlyCapture2::InterfaceType type = FlyCapture2::INTERFACE_USB3,
               qor::DeviceFlyCapImpl::Timing timing = ShortWaits())
    {
        return std::make_shared<qor::DeviceFlyCapImpl>(Guid(), kSerial, type, timing);
    }

    // The mode's row of the built-in table with the whole small sensor as its region.
    void FitModeToSensor(const std::string& mode = "Regular_28")
    {
        device->SetCamSettings(mode, qor::CamSettings{0, 0, kWidth, kHeight, 0});
    }

    // A connected device with settings bound and the mode fitted to the sensor; logs cleared.
    void ConnectWithSettings()
    {
        device = MakeDevice();
        settings = std::make_shared<qor::SensorSettingsImpl>();
        device->SetSettings(settings);
        FitModeToSensor();
        device->Connect();
        ASSERT_TRUE(device->Connected());
        ASSERT_TRUE(Eventually([&] { return board->Commands().size() == 1; })) << "the LED power";
        board->ClearCommands();
        camera->ClearWriteLog();
    }

    // Frames of the free-running camera go to the recorder; returns once the first has come.
    void StartDelivering(FrameRecorder& frames)
    {
        device->SetFrameListener(&frames);
        device->StartCapture();
        ASSERT_TRUE(Eventually([&] { return frames.Count() > 0; }));
    }

    // The camera's write log without the register traffic of the board link.
    Lines CameraLog() const
    {
        Lines lines;
        for (const auto& line : camera->WriteLog()) {
            if (line.rfind("WriteRegister", 0) != 0 && line.rfind("WriteBlock", 0) != 0)
                lines.push_back(line);
        }
        return lines;
    }

    std::shared_ptr<simcam::Camera> camera;
    std::shared_ptr<simcam::SerialRegisterBoard> board;
    std::shared_ptr<qor::DeviceFlyCapImpl> device;
    std::shared_ptr<qor::SensorSettingsImpl> settings;
};

} // namespace flycaptest
