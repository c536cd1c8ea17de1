#pragma once

#include "FlyCapture2CameraBase.h"

namespace FlyCapture2 {

// A camera configured through Format7 modes: every mode covers the whole sensor, with offsets and
// sizes in steps of 4 columns and 2 rows.
class Camera : public CameraBase {
public:
    Camera() = default;

    // `supported` is false for a mode number the camera lacks.
    Error GetFormat7Info(Format7Info* info, bool* supported);
    Error ValidateFormat7Settings(const Format7ImageSettings* settings, bool* valid, Format7PacketInfo* packetInfo);
    // Settings that do not validate, or a packet size outside the camera's range, answer
    // ERROR_INVALID_PARAMETER.
    Error SetFormat7Configuration(const Format7ImageSettings* settings, unsigned int packetSize);

    static constexpr unsigned int kMaxPacketBytes = 16384;
    static constexpr unsigned int kPacketUnitBytes = 4;
    static constexpr unsigned int kRecommendedPacketBytes = 8192;
};

} // namespace FlyCapture2
