#pragma once

#include "FlyCapture2CameraBase.h"

namespace FlyCapture2 {

// A camera on Gigabit Ethernet, configured by region and pixel format.
class GigECamera : public CameraBase {
public:
    GigECamera() = default;

    // Region and format as Camera's Format7 modes accept them; others answer ERROR_INVALID_PARAMETER.
    Error SetGigEImageSettings(const GigEImageSettings* settings);
};

} // namespace FlyCapture2
