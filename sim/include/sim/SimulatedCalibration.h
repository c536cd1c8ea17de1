#pragma once

#include "settings/CalibrationDataImpl.h"

namespace sim {

// Layout of a simulated sensor head: the projector sits beside the camera on the +X side and is
// turned so that both optical axes cross at the working distance.
struct SensorGeometry {
    double workingDistance = 500.0; // mm
    double baseline = 200.0;        // mm between camera and projector centres
    double cameraFocal = 3280.0;    // pixels
    double projectorFocal = 2000.0; // projector coordinate units
    double projectorCentreColumn = 512.0;
    double projectorCentreRow = 400.0;
};

// A distortion-free calibration of such a sensor whose camera delivers width x height images with
// the principal point in the middle. Callers may add lens distortion to the blocks.
qor::CalibrationDataImpl SimulatedCalibration(int width, int height, const SensorGeometry& geometry = {});

} // namespace sim
