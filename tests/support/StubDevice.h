#pragma once

#include <string>
#include <utility>

#include "device/DeviceImpl.h"

namespace qortest {

// Empty versions of every slot a device kind implements, over Base (qor::IDevice or the common
// base). Connected() answers the connected flag.
template <class Base> class EmptyKindSlots : public Base {
public:
    using Base::Base;

    bool Connected() const override { return connected; }
    void Connect() override {}
    void Disconnect() override {}
    void Connect(const char*, const char*) override {}
    int GetInfo(std::string&, const std::string&) const override { return 0; }
    bool CheckBoardAddress(const std::string&, const std::string&, int&, int) override { return false; }
    void DownloadSensorDatabase() const override {}
    void DownloadSensorDatabase(const std::string&) const override {}
    void CancelSensorDatabaseDonwload() const override {}
    std::string GetTemperature() const override { return {}; }
    void SetProgressCallback(std::function<void(unsigned short)>) const override {}
    int UploadDatabase(std::string) override { return 0; }
    void SetCameraHeartbeatTimeout(int) const override {}
    void SetCameraHeartbeatTimeoutEnable(bool) const override {}
    void StartCapture() override {}
    void StopCapture() override {}
    qor::IFramePtr RetrieveFrame() override { return {}; }
    void SetTrigger() override {}
    void SetStrobe() override {}
    void ResetTrigger() override {}
    void SetImageCounter() const override {}
    void WriteCameraSettings() override {}
    void SetBandwidthLimit() override {}

    bool connected = true;
};

// A device kind that does nothing of its own, so tests reach the common base.
class StubDevice : public EmptyKindSlots<qor::DeviceImpl> {
public:
    explicit StubDevice(qor::SerialPort::DeviceVendor vendor = qor::SerialPort::DeviceVendor::Dummy,
                        SettingHandlers handlers = {}, double maxExposureMs = 7.0, double minExposureMs = 0.005)
        : EmptyKindSlots(vendor, maxExposureMs, minExposureMs, std::move(handlers))
    {
    }
};

} // namespace qortest
