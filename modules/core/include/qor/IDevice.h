#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qor/Export.h"
#include "qor/IFrame.h"
#include "qor/ISettings.h"
#include "qor/Instance.h"

namespace qor {

// The region of interest of one stack acquisition mode, in camera pixels.
struct CamSettings {
    std::uint32_t offsetX = 0;
    std::uint32_t offsetY = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t reserved = 0; // always 0
};

// Stream counters of a network camera; only Spinnaker devices fill them.
struct SpinStreamBufferDiagnostics {
    std::uint64_t TotalPacketCount = 0;
    std::uint32_t FailedPacketCount = 0;
    std::uint32_t ResendPacketCount = 0;
    std::uint32_t FailedBufferCount = 0;
    std::uint32_t BufferUnderrunCount = 0;
    std::uint32_t ResendRequestCount = 0;
    std::uint32_t MissingTriggers = 0;
};

// A sensor head: a camera together with the control board that drives the pattern projector.
// Exposure times are in milliseconds.
class QOR_API IDevice : public Instance {
public:
    // Connects camera and board with the bound settings.
    virtual void Connect() = 0;
    // Stops capture, board link and camera.
    virtual void Disconnect() = 0;
    // True while camera and board are usable.
    virtual bool Connected() const = 0;
    // The camera serial number.
    virtual std::uint32_t Serial() const = 0;
    virtual double MaxExposureTime() const = 0;
    virtual double MinExposureTime() const = 0;
    // The bound settings; a device without settings binds a new default settings object.
    virtual std::shared_ptr<ISettings> GetSettings() = 0;
    // Binds the settings to this device, both ways.
    virtual void SetSettings(const std::shared_ptr<ISettings>& settings) = 0;
    // Region of interest of the current stack acquisition mode.
    virtual CamSettings GetCamSettings() = 0;
    // Replaces the region of interest of a mode.
    virtual void SetCamSettings(const std::string& mode, const CamSettings& region) = 0;
    // Connects with a given board address.
    virtual void Connect(const char* ip, const char* port) = 0;
    // The board's settings text: the user settings for kind "XML", else the factory settings; the
    // result is the length of the text placed in out.
    virtual int GetInfo(std::string& out, const std::string& kind) const = 0;
    // Tests a board address before connecting; serial receives the camera serial the board names.
    virtual bool CheckBoardAddress(const std::string& ip, const std::string& port, int& serial, int timeoutMs) = 0;
    // Downloads the sensor database into the settings' database directory, or into dir.
    virtual void DownloadSensorDatabase() const = 0;
    virtual void DownloadSensorDatabase(const std::string& dir) const = 0;
    virtual void CancelSensorDatabaseDonwload() const = 0;
    // The board temperature as text.
    virtual std::string GetTemperature() const = 0;
    // Percent callback of database transfers.
    virtual void SetProgressCallback(std::function<void(unsigned short)> callback) const = 0;
    // Sends a database file to the board: 0 when the board took it, non-zero when the file could not
    // be read or the board refused it.
    virtual int UploadDatabase(std::string path) = 0;
    virtual void SetCameraHeartbeatTimeout(int timeout) const = 0;
    virtual void SetCameraHeartbeatTimeoutEnable(bool enable) const = 0;
    // Projector exposure time; devices without a projector setting ignore it.
    virtual void SetDLPCExposureTime(const std::string& /*value*/) {}
    virtual void StartCapture() = 0;
    virtual void StopCapture() = 0;
    // The next camera image; an empty pointer when there is none.
    virtual IFramePtr RetrieveFrame() = 0;
    // Camera hardware trigger on, strobe output, trigger off, embedded frame counter on.
    virtual void SetTrigger() = 0;
    virtual void SetStrobe() = 0;
    virtual void ResetTrigger() = 0;
    virtual void SetImageCounter() const = 0;
    // Writes exposure, gain, format and region of the current mode to the camera.
    virtual void WriteCameraSettings() = 0;
    virtual void SetBandwidthLimit() = 0;
    // Receives the stack-finished numbers the board reports.
    virtual void SetOnStackFinished(const std::function<void(unsigned int)>& callback) = 0;
    // Sends the board the sensor mode of the current stack acquisition mode when it changed.
    virtual void SetupMode() = 0;
    virtual void GetStreamBufferStatistics(SpinStreamBufferDiagnostics& statistics) = 0;
    // A board command, by its number, with a one-byte value.
    virtual void SendSpCommandWithValue(std::uint32_t command, unsigned char value) = 0;
};

} // namespace qor
