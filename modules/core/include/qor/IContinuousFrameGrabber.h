#pragma once

#include <cstdint>
#include <memory>

#include "qor/Export.h"
#include "qor/IDevice.h"
#include "qor/IFrameReadyEventListener.h"
#include "qor/Instance.h"

namespace qor {

// Streaming statistics, counted in windows of at least 200 ms since Start.
struct ContinuousGrabberStatistics {
    std::uint64_t frames = 0;  // frames of the closed windows
    double bytesPerRate = 0.0; // bytes divided by the frame rate
    std::uint64_t bytes = 0;   // pixel bytes of the closed windows
    double frameRate = 0.0;    // frames per second of the last closed window
};

// Streams the camera and hands every frame to one listener.
class QOR_API IContinuousFrameGrabber : public Instance {
public:
    // Keeps the device and stops its capture; a null device throws code 11.
    virtual void CaptureDevice(const std::shared_ptr<IDevice>& device) = 0;
    virtual bool Grabbing() const = 0;
    // The listener that receives every frame, on the camera's delivery thread; null removes it.
    // It is not owned: whoever sets it removes it before it dies.
    virtual void SetFrameListener(IFrameReadyEventListener* listener) = 0;
    // Starts streaming (restarts when already grabbing) and zeroes the statistics.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual ContinuousGrabberStatistics GetStatistics() const = 0;
};

} // namespace qor
