#pragma once

#include <chrono>
#include <memory>

#include "FlyCapture2Defs.h"
#include "FlyCapture2Error.h"
#include "FlyCapture2Image.h"

namespace simcam {
class Camera;
}

namespace FlyCapture2 {

// What every camera offers, whatever its interface. Calls may come from several threads at once,
// except Connect and Disconnect, which must not overlap other calls; the image callback runs on
// the SDK's capture thread. Destroying the object stops the capture it started and disconnects.
class CameraBase {
public:
    virtual ~CameraBase();
    CameraBase(const CameraBase&) = delete;
    CameraBase& operator=(const CameraBase&) = delete;

    Error Connect(PGRGuid* guid);
    Error Disconnect();
    bool IsConnected() const;
    Error GetCameraInfo(CameraInfo* info);

    // The properties of PropertyType; others answer ERROR_INVALID_PARAMETER.
    Error GetProperty(Property* property);
    Error SetProperty(const Property* property, bool broadcast = false);
    Error GetTriggerMode(TriggerMode* triggerMode);
    Error SetTriggerMode(const TriggerMode* triggerMode, bool broadcast = false);
    // Pins and strobe sources 0 to 3; direction 0 input, 1 output.
    Error SetGPIOPinDirection(unsigned int pin, unsigned int direction, bool broadcast = false);
    Error GetStrobe(StrobeControl* strobe);
    Error SetStrobe(const StrobeControl* strobe, bool broadcast = false);
    Error GetEmbeddedImageInfo(EmbeddedImageInfo* info);
    // Switching on a value the camera cannot embed answers ERROR_NOT_IMPLEMENTED.
    Error SetEmbeddedImageInfo(EmbeddedImageInfo* info);

    // With a callback every complete image goes to it; without one images wait for RetrieveBuffer.
    Error StartCapture(ImageEventCallback callback = nullptr, const void* callbackData = nullptr);
    Error StopCapture();
    // Waits for the next image, at most the grab time-out: ERROR_TIMEOUT, ERROR_CAPTURE_NOT_STARTED
    // when capture stops, ERROR_NOT_CONNECTED when the camera goes away, ERROR_IMAGE_INCOMPLETE
    // with the incomplete image filled in.
    Error RetrieveBuffer(Image* image);
    void SetGrabTimeout(std::chrono::milliseconds timeout) { grabTimeout_ = timeout; }

    // Registers by offset in the camera's register space.
    Error ReadRegister(unsigned int address, unsigned int* value);
    Error WriteRegister(unsigned int address, unsigned int value, bool broadcast = false);
    // Blocks by 48-bit address (upper 16 bits 0xFFFF, lower 32 bits 0xF0F00000 + offset);
    // `length` words whose bytes pass in memory order.
    Error ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow, unsigned int* buffer,
                            unsigned int length);
    Error WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow, const unsigned int* buffer,
                             unsigned int length);

    static constexpr unsigned short kRegisterBlockHigh = 0xFFFF;
    static constexpr unsigned int kRegisterBlockLow = 0xF0F00000u;

protected:
    CameraBase();

    // The connected camera, or the error that stands in the way.
    Error Connected(std::shared_ptr<simcam::Camera>& camera) const;
    // Region and format for the images that follow, in the format the caller named.
    Error ConfigureImages(unsigned int offsetX, unsigned int offsetY, unsigned int width, unsigned int height,
                          PixelFormat format);

private:
    PixelFormat ImageFormat(const simcam::Camera& camera) const;

    std::shared_ptr<simcam::Camera> camera_;
    PixelFormat configuredFormat_ = PIXEL_FORMAT_RAW8;
    bool startedCapture_ = false;
    std::chrono::milliseconds grabTimeout_{5000};
};

} // namespace FlyCapture2
