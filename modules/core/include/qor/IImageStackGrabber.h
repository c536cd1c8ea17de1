#pragma once

#include <cstdint>
#include <memory>

#include "qor/Export.h"
#include "qor/IDevice.h"
#include "qor/IImageStack.h"
#include "qor/Instance.h"

namespace qor {

// What a stack grabber collects: the current mode's stacks, or the 42- or 46-image calibration
// stacks.
enum ECalibration : std::int32_t {
    Normal = 0,
    Calibration42 = 1,
    Calibration46 = 2,
};

// Rate of the grabs: stacks per second between the last two grabs (the first measured from
// Start), and the grabs since Start, given-up ones included.
struct StackGrabberStatistics {
    double stacksPerSecond = 0.0;
    std::uint32_t stacksGrabbed = 0;
};

// Turns one trigger of the sensor board into one image stack. Calling order: CaptureDevice,
// Start, any number of Grab, Stop; Start again re-arms the device.
class QOR_API IImageStackGrabber : public Instance {
public:
    // Keeps the device and stops its capture; a null device throws code 11.
    virtual void CaptureDevice(const std::shared_ptr<IDevice>& device) = 0;
    // Arms the device: camera settings, trigger, strobe, frame listener, board mode, capture.
    virtual void Start() = 0;
    // Stops capture and the LED, and wakes a waiting Grab, which then gives up.
    virtual void Stop() = 0;
    // Triggers one stack (the board's trigger input with externalTrigger) and waits for its frames;
    // an empty pointer when not started, stopped, or when no frame came within the time-out.
    virtual IImageStackPtr Grab(bool externalTrigger) = 0;
    virtual const StackGrabberStatistics& GetGrabbingStatistics() = 0;
    // Multi-exposure: frames are pushed with their 12-bit values unscaled.
    virtual void setHdrMode(bool on) = 0;
};

} // namespace qor
