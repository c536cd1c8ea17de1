#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Spinnaker.h"
#include "board/BoardNetworkConfig.h"
#include "board/SerialPortSpin.h"
#include "device/DeviceImpl.h"
#include "settings/DeviceModeHelper.h"

namespace qor {

// The device of a sensor whose camera is driven through the Spinnaker SDK and whose control board
// is reached over the network. The scanner connect first checks the board address
// (CheckBoardAddress: the link is started and the board's settings are read into the bound
// settings), then connects: temperature watch, camera, measuring range, camera serial and mode
// sizes, projector exposure, sensor mode and LED power, automatic exposure and gain off.
//
// Frames: while capturing with a frame listener the device is registered for the camera's image
// events and hands every complete image, copied into a FrameSpinnImpl, to the listener on the
// SDK's delivery thread. Disconnect and destruction unregister it first, so no image event runs
// once they have returned.
class DeviceSpinImpl : public DeviceImpl, private Spinnaker::ImageEvent {
public:
    // The longest RetrieveFrame waits for an image unless told otherwise.
    static constexpr std::chrono::milliseconds kDefaultFrameTimeout{10000};

    // "Unsupported device" (code 3) when the camera model is not a Spinnaker sensor model. The
    // board link is created, not started; boardConfig says where it looks and how long it waits.
    DeviceSpinImpl(Spinnaker::CameraPtr camera, Spinnaker::GenApi::INodeMap& transportLayerNodes,
                   const BoardNetworkConfig& boardConfig = BoardNetworkConfig::FromEnvironment());
    ~DeviceSpinImpl() override;

    // Does nothing when connected; the board address from "CommandAddress:Ip" and ":Port".
    void Connect() override;
    void Disconnect() override;
    // The camera initialised and present, and the board link running.
    bool Connected() const override;
    void Connect(const char* ip, const char* port) override;
    int GetInfo(std::string& out, const std::string& kind) const override;
    // False when no board accepts a connection at ip:port within timeoutMs. Otherwise the link
    // runs, the board's factory and then user settings are in the bound settings, and serial is the
    // camera serial they name (0 when none), which may be another camera's.
    bool CheckBoardAddress(const std::string& ip, const std::string& port, int& serial, int timeoutMs) override;
    void DownloadSensorDatabase() const override;
    // Into dir + "SDB_" + order number + "_" + six-digit sensor serial + ".bin"; dir must end with
    // a separator. The file appears only when the whole database arrived: a refused or broken
    // transfer leaves an earlier file untouched and throws.
    void DownloadSensorDatabase(const std::string& dir) const override;
    void CancelSensorDatabaseDonwload() const override;
    std::string GetTemperature() const override;
    void SetProgressCallback(std::function<void(unsigned short)> callback) const override;
    int UploadDatabase(std::string path) override;
    void SetCameraHeartbeatTimeout(int timeout) const override;
    void SetCameraHeartbeatTimeoutEnable(bool enable) const override;
    // Sends "SetDLPCExposureTime=" and the value unless the value is the one last sent.
    void SetDLPCExposureTime(const std::string& value) override;
    void StartCapture() override;
    void StopCapture() override;
    // The next image as a frame of its own, empty when it arrived incomplete. Waits at most the
    // frame time-out; the SDK's time-out error passes out.
    IFramePtr RetrieveFrame() override;
    void SetTrigger() override;
    void SetStrobe() override {}
    void ResetTrigger() override;
    void SetImageCounter() const override {}
    void WriteCameraSettings() override;
    void SetBandwidthLimit() override {}
    void GetStreamBufferStatistics(SpinStreamBufferDiagnostics& statistics) override;

    // Milliseconds; ignored while automatic exposure is on; code 7 outside the exposure range.
    void SetExposureTime(double ms);
    // Written only when the camera's value differs.
    void SetAutoExposure(bool on);
    void SetAutoGain(bool on);
    void GetBoardAddress(std::string& ip, std::string& port);
    void UploadSDB(const std::string& path);
    void SetFrameTimeout(std::chrono::milliseconds timeout) { frameTimeout_ = timeout; }

protected:
    BoardReply SendNetworkCommand(Command command, const std::string& value) override;
    BoardReply ReadNetworkBoard(Bytes& command, std::string& answer) override;
    bool NetworkBoardOverheated() const override;

private:
    // The connect sequence of both Connect slots; the link must run already.
    void DoConnect();
    // Camera, measuring range, serial, projector, mode and LED: the part that needs the camera.
    void ConnectCamera(SensorSettingsImpl& settings);
    void DoubleMeasuringRangeOncePerLoad(SensorSettingsImpl& settings);
    void PairBoardWithCamera(SensorSettingsImpl& settings);
    // What Disconnect does for a device that is not (or no longer) connected: capture ended, the
    // camera de-initialised and the link stopped, the settings kept.
    void ReleaseHardware();
    void EndCameraAcquisition();
    void UnregisterImageEvent();

    void WriteRegion(const std::string& mode, const CameraSettings& row);
    void WritePixelFormat(std::uint32_t pixelFormat);
    void WriteThroughputLimit(SensorSettingsImpl& settings, const CameraSettings& row);
    void WriteTriggerAndCounters();

    void OnImageEvent(Spinnaker::ImagePtr image) override;

    Spinnaker::GenApi::INode* Node(const char* name) const;
    std::int64_t StreamCounter(const char* name) const;

    const Spinnaker::CameraPtr camera_;
    Spinnaker::GenApi::INodeMap& transportLayerNodes_;
    const std::shared_ptr<SerialPortSpin> link_;
    SpinStreamBufferDiagnostics statistics_;
    std::string dlpcExposure_;
    float bytesPerPixel_ = 2.0f;
    std::atomic<bool> eventRegistered_{false};
    std::chrono::milliseconds frameTimeout_ = kDefaultFrameTimeout;
    // The measuring range this device wrote, and into which settings: a connect without a new
    // load of the factory settings finds it there and does not double it again.
    std::weak_ptr<ISettings> doubledRangeSettings_;
    std::string doubledRangeX_;
    std::string doubledRangeY_;
};

} // namespace qor
