#pragma once

#include "device/DeviceImpl.h"

namespace qor {

// The offline device: no camera and no board, only a settings object, so that settings can be
// read and written and stored stacks processed without hardware. It is always connected, sends
// nothing, and answers every other operation with an empty or fixed result.
class DeviceDummyImpl : public DeviceImpl {
public:
    DeviceDummyImpl();

    // Binds a default settings object when none is bound; nothing else.
    void Connect() override;
    void Disconnect() override {}
    bool Connected() const override { return true; }
    CamSettings GetCamSettings() override { return {}; }
    void SetCamSettings(const std::string& /*mode*/, const CamSettings& /*region*/) override {}
    // The address is ignored.
    void Connect(const char* ip, const char* port) override;
    // The bound settings' user text for kind "XML", else their factory text; 0 without settings.
    int GetInfo(std::string& out, const std::string& kind) const override;
    // Never passes: the offline device is not taken by an online connect.
    bool CheckBoardAddress(const std::string& ip, const std::string& port, int& serial, int timeoutMs) override;
    void DownloadSensorDatabase() const override {}
    void DownloadSensorDatabase(const std::string& /*dir*/) const override {}
    void CancelSensorDatabaseDonwload() const override {}
    std::string GetTemperature() const override { return {}; }
    void SetProgressCallback(std::function<void(unsigned short)> /*callback*/) const override {}
    int UploadDatabase(std::string /*path*/) override { return 0; }
    void SetCameraHeartbeatTimeout(int /*timeout*/) const override {}
    void SetCameraHeartbeatTimeoutEnable(bool /*enable*/) const override {}
    void StartCapture() override {}
    void StopCapture() override {}
    IFramePtr RetrieveFrame() override { return {}; }
    void SetTrigger() override {}
    void SetStrobe() override {}
    void ResetTrigger() override {}
    void SetImageCounter() const override {}
    void WriteCameraSettings() override {}
    void SetBandwidthLimit() override {}
};

} // namespace qor
