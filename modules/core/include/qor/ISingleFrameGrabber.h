#pragma once

#include <memory>

#include "qor/Export.h"
#include "qor/IDevice.h"
#include "qor/IFrame.h"
#include "qor/Instance.h"

namespace qor {

// Fetches single camera frames on request.
class QOR_API ISingleFrameGrabber : public Instance {
public:
    // Keeps the device, stops its capture and writes the camera settings; null throws code 11.
    virtual void CaptureDevice(const std::shared_ptr<IDevice>& device) = 0;
    // The next camera frame after the call; an empty pointer when none comes within the bound or
    // the device has no camera. Before Start: code 8 "Grabbing is not started".
    virtual IFramePtr Grab() = 0;
    // Starts capture and board streaming.
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

} // namespace qor
