#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SpinnakerGenApi.h"
#include "SpinnakerImage.h"
#include "SpinnakerPtr.h"

namespace simcam {
class Camera;
struct Frame;
} // namespace simcam

namespace Spinnaker {

// GetNextImage without a time limit: it still ends when acquisition stops or the camera goes away.
constexpr std::uint64_t EVENT_TIMEOUT_INFINITE = 0xFFFFFFFFFFFFFFFFull;

// Receives every image of a camera on the camera's delivery thread while it is registered and
// the camera acquires. Exceptions it throws end at the delivery thread.
class ImageEvent {
public:
    virtual ~ImageEvent() = default;
    virtual void OnImageEvent(ImagePtr image) = 0;
};

namespace detail {
class CameraNodeMap;
struct ImageDelivery;
} // namespace detail

// One camera, shared by every handle to it (the system hands out one object per camera). Handles
// stay usable after the system instance is released; once the camera has gone away every
// operation throws and IsValid is false. Errors are Exception: SPINNAKER_ERR_NOT_INITIALIZED before
// Init, SPINNAKER_ERR_NOT_AVAILABLE for a camera that has gone away, SPINNAKER_ERR_IO for a
// failing camera.
class Camera {
public:
    // Stream buffers of one acquisition; while all are held by unreleased images, frames are lost.
    static constexpr unsigned kStreamBufferCount = 10;

    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Init on an initialised camera and DeInit on one that is not do nothing. DeInit ends a
    // running acquisition first.
    void Init();
    void DeInit();
    bool IsInitialized() const;
    bool IsValid() const;
    bool IsStreaming() const;

    // Image events registered at BeginAcquisition receive this acquisition's images; without any,
    // images wait for GetNextImage. EndAcquisition returns after the last event handler call.
    void BeginAcquisition();
    void EndAcquisition();
    // The next image, waiting at most timeoutMs (SPINNAKER_ERR_TIMEOUT); SPINNAKER_ERR_ABORT when
    // acquisition is not running or stops while waiting. Release the image when done with it.
    ImagePtr GetNextImage(std::uint64_t timeoutMs = EVENT_TIMEOUT_INFINITE);

    // A handler registered twice is called once; unregistering one that is not registered does
    // nothing. After UnregisterEvent returns the handler is not running and is not called again.
    void RegisterEvent(ImageEvent& handler);
    void UnregisterEvent(ImageEvent& handler);

    GenApi::INodeMap& GetNodeMap() const;
    GenApi::INodeMap& GetTLDeviceNodeMap() const;
    GenApi::INodeMap& GetTLStreamNodeMap() const;
    // The camera's serial number as text.
    std::string GetUniqueID() const;

private:
    friend class System;

    explicit Camera(std::shared_ptr<simcam::Camera> camera);
    void RequireInitialised() const;
    static ImagePtr ImageOf(const simcam::Frame& frame);

    const std::shared_ptr<simcam::Camera> camera_;
    const std::unique_ptr<detail::CameraNodeMap> nodeMap_;
    const std::unique_ptr<detail::CameraNodeMap> deviceNodeMap_;
    const std::unique_ptr<detail::CameraNodeMap> streamNodeMap_;
    const std::shared_ptr<detail::ImageDelivery> delivery_;
};

using CameraPtr = SmartPtr<Camera>;

} // namespace Spinnaker
