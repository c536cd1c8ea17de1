#include "sim/SimulatedCalibration.h"

#include <cmath>

namespace sim {

qor::CalibrationDataImpl SimulatedCalibration(int width, int height, const SensorGeometry& geometry)
{
    qor::CalibrationDataImpl calibration;
    qor::SCalibrationParameterBlock camera;
    camera.fx = camera.fy = geometry.cameraFocal;
    // Pixels are numbered from 1, so the middle of the image lies at (n + 1) / 2.
    camera.cx = (width + 1) / 2.0;
    camera.cy = (height + 1) / 2.0;
    calibration.camera = camera;

    qor::SCalibrationParameterBlock projector;
    projector.fx = projector.fy = geometry.projectorFocal;
    projector.cx = geometry.projectorCentreColumn;
    projector.cy = geometry.projectorCentreRow;
    calibration.projector = projector;

    // Projector axes in camera coordinates: turned about Y towards the camera's axis.
    const double angle = std::atan2(geometry.baseline, geometry.workingDistance);
    const double c = std::cos(angle), s = std::sin(angle);
    const double R[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
    for (int i = 0; i < 9; ++i)
        calibration.R[i] = R[i];
    // P' = R (P - centre) with the projector centre at (baseline, 0, 0).
    calibration.t[0] = -R[0] * geometry.baseline;
    calibration.t[1] = -R[3] * geometry.baseline;
    calibration.t[2] = -R[6] * geometry.baseline;
    return calibration;
}

} // namespace sim
