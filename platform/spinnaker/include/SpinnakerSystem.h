#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SpinnakerCamera.h"
#include "SpinnakerPtr.h"

namespace simcam {
class Camera;
} // namespace simcam

namespace Spinnaker {

// The cameras the system listed at its last update, in bus order.
class CameraList {
public:
    unsigned GetSize() const { return static_cast<unsigned>(cameras_.size()); }
    // Throws SPINNAKER_ERR_INVALID_PARAMETER for an index outside the list.
    CameraPtr GetByIndex(unsigned index) const;
    CameraPtr operator[](unsigned index) const { return GetByIndex(index); }
    // An empty handle when no listed camera has the serial.
    CameraPtr GetBySerial(const std::string& serial) const;
    void Clear() { cameras_.clear(); }

private:
    friend class System;
    std::vector<CameraPtr> cameras_;
};

class System;
using SystemPtr = SmartPtr<System>;

// The process's entry to the cameras the Spinnaker SDK sees on the simulated camera bus. There is
// one instance until it is released; the next GetInstance makes a new one. Cameras and lists
// handed out stay usable after the release; the released instance itself throws
// SPINNAKER_ERR_INVALID_HANDLE.
class System {
public:
    static SystemPtr GetInstance();
    void ReleaseInstance();

    // The cameras listed, after updating them first unless updateCameras is false. A camera is
    // represented by the same object in every list while anyone holds it.
    CameraList GetCameras(bool updateInterfaces = true, bool updateCameras = true);
    // Lists the attached cameras again; true when the list changed. A failing bus throws
    // SPINNAKER_ERR_IO and keeps the earlier list.
    bool UpdateCameras(bool updateInterfaces = true);

private:
    System() = default;
    void RequireInstance() const;
    static CameraPtr CameraOf(const std::shared_ptr<simcam::Camera>& camera);

    mutable std::mutex mutex_;
    bool released_ = false;
    std::vector<std::shared_ptr<simcam::Camera>> cameras_;
};

} // namespace Spinnaker
