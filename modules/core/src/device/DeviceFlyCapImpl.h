#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FlyCapture2.h"
#include "board/SerialPortFlyCap.h"
#include "device/DeviceImpl.h"

namespace qor {

struct CameraSettings;

// The device of sensors whose camera is driven through FlyCapture2 and whose control board sits
// behind the camera's serial registers (SerialPortFlyCap). It connects the camera and starts the
// board link, turns the internal settings into camera properties and a Format7 or GigE image
// configuration, switches trigger, strobe and embedded frame counter, and hands every image the
// camera delivers to the frame listener. The network-board operations have nothing to do here and
// answer with fixed values.
//
// A failed connect leaves nothing connected; once Disconnect (or StopCapture) has returned, no
// frame reaches the listener any more.
class DeviceFlyCapImpl : public DeviceImpl {
public:
    // How long the device waits on the camera and the board; tests shorten them.
    struct Timing {
        SerialPortFlyCap::Timing link;
        // The longest RetrieveFrame waits for an image.
        std::chrono::milliseconds frameWait{5000};
    };

    // Reads the camera's model and interface type (connecting and disconnecting it for that);
    // ExceptionImpl code 2 when the camera cannot be asked, "Unsupported device" for a camera
    // model of another family, "Unsupported sensor type <model>" for an unknown one.
    DeviceFlyCapImpl(const FlyCapture2::PGRGuid& guid, unsigned int serial, FlyCapture2::InterfaceType type);
    DeviceFlyCapImpl(const FlyCapture2::PGRGuid& guid, unsigned int serial, FlyCapture2::InterfaceType type,
                     Timing timing);
    ~DeviceFlyCapImpl() override;

    // Connects the camera, starts the board link and, with settings bound, sends their LED power.
    // Any failure after the camera connected stops the link and disconnects the camera again.
    void Connect() override;
    // The address is ignored.
    void Connect(const char* ip, const char* port) override;
    // Stops capture, board streaming and the link, then disconnects the camera. A camera that
    // has gone away is only forgotten.
    void Disconnect() override;
    // The camera's own connection state.
    bool Connected() const override;

    // The board of this kind has no settings text, network address, database or temperature.
    int GetInfo(std::string& out, const std::string& kind) const override;
    bool CheckBoardAddress(const std::string& ip, const std::string& port, int& serial, int timeoutMs) override;
    void DownloadSensorDatabase() const override {}
    void DownloadSensorDatabase(const std::string& /*dir*/) const override {}
    void CancelSensorDatabaseDonwload() const override {}
    std::string GetTemperature() const override { return "-1.0"; }
    void SetProgressCallback(std::function<void(unsigned short)> /*callback*/) const override {}
    int UploadDatabase(std::string /*path*/) override { return 0; }
    void SetCameraHeartbeatTimeout(int /*timeout*/) const override {}
    void SetCameraHeartbeatTimeoutEnable(bool /*enable*/) const override {}

    // Starts capture, with frame delivery to the listener when one is set at this moment. A
    // capture the camera already runs is restarted once.
    void StartCapture() override;
    // Stops capture; a camera that is gone or not capturing counts as stopped.
    void StopCapture() override;
    // The next image as a frame holding its own copy; an empty pointer when none came within the
    // frame wait or the image was incomplete.
    IFramePtr RetrieveFrame() override;
    // External trigger on (mode 14, polarity 1) and off.
    void SetTrigger() override;
    void ResetTrigger() override;
    // GPIO pin 1 as output, strobe of source 1 with polarity 1, no delay, no duration.
    void SetStrobe() override;
    // Embeds the frame counter, which frames use as their time stamp.
    void SetImageCounter() const override;
    // Brightness, gain, exposure, auto exposure, frame rate and the image format of the current
    // stack acquisition mode.
    void WriteCameraSettings() override;
    void SetBandwidthLimit() override {}

    // Opens the board link's send gate, so a command is not held back by one the board never
    // acknowledged (after a failed stack grab).
    void UnlockSerialPort();

    // The camera's frame callback; `device` is the DeviceFlyCapImpl.
    static void OnFrameReady(FlyCapture2::Image* image, const void* device);

    // Writes one property: with `absolute` the float value, else its integer part.
    void SetFCProperty(FlyCapture2::PropertyType type, float value, bool onOff, bool autoManual, bool absolute);
    // ExceptionImpl code 7 outside the device's exposure limits; then the shutter in milliseconds.
    void SetExposureTime(double ms);
    void SetAutoExposure(bool on);

    // Register access by offset and, for blocks, by 48-bit address; failures throw code 2.
    void WriteRegister(unsigned int offset, unsigned int value);
    unsigned int ReadRegister(unsigned int offset);
    void WriteRegister(unsigned long long address, const std::vector<unsigned int>& words);
    void ReadRegister(unsigned long long address, std::vector<unsigned int>& words, unsigned int count);
    // Bits 47..32 and 31..0 of a block address; std::runtime_error "Invalid register address"
    // for an address wider than 48 bits.
    static void DecomposeAddress(unsigned long long address, unsigned short& high, unsigned int& low);

private:
    void ConnectLinkAndBoard();
    // Undoes a connect that failed after the camera connected; errors are dropped.
    void AbandonConnect() noexcept;
    void StopLink() noexcept;
    void StartCaptureOnCamera(bool withCallback);
    void ForwardFrame(const FlyCapture2::Image& image);
    void SetFrameDelivery(bool open);
    FlyCapture2::Property ReadProperty(FlyCapture2::PropertyType type);
    void WriteProperty(const FlyCapture2::Property& property);
    void WriteImageFormat(const CameraSettings& row);
    void WriteFormat7(FlyCapture2::Camera& camera, const CameraSettings& row);
    FlyCapture2::TriggerMode ReadTriggerMode();

    FlyCapture2::InterfaceType interfaceType_;
    FlyCapture2::PGRGuid guid_;
    std::shared_ptr<FlyCapture2::CameraBase> cam_;
    std::shared_ptr<SerialPortFlyCap> link_;
    bool linkStarted_ = false;
    // Frames reach the listener only while delivery is open; closing it waits for a delivery in
    // progress. Recursive: a listener may stop capture from inside its callback.
    std::recursive_mutex deliveryMutex_;
    bool deliveryOpen_ = false;
};

} // namespace qor
