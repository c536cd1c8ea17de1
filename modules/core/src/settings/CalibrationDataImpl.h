#pragma once

#include <cstdint>
#include <fstream>

#include "qor/Export.h"

namespace qor {

// Intrinsics of the camera or of the projector; distortion in OpenCV's five-coefficient order.
struct SCalibrationParameterBlock {
    double fx = 0.0, fy = 0.0; // focal lengths in pixels
    double cx = 0.0, cy = 0.0; // principal point in pixels
    double k1 = 0.0, k2 = 0.0; // radial distortion (r^2, r^4)
    double p1 = 0.0, p2 = 0.0; // tangential distortion
    double k3 = 0.0;           // radial distortion (r^6)
    double skew = 0.0;         // normalised x is reduced by skew * normalised y
    std::uint16_t tail0 = 0, tail1 = 0;
};

// A sensor's factory calibration: camera-to-projector transform (P' = R P + t) and both
// intrinsic blocks, as the sensor database's 288-byte calibration block holds them.
class QOR_API CalibrationDataImpl {
public:
    static constexpr int BLOCK_SIZE = 288;
    static constexpr int PARAMETER_BLOCK_SIZE = 96;

    CalibrationDataImpl();

    // Writes the built-in intrinsics of both blocks.
    void Round();
    // Reads a calibration block of `size` bytes from the stream or from memory (advancing p).
    void Load(std::ifstream& in, int size);
    void Load(unsigned char*& p, int size);

    static void ReadCalibrationParameterBlock(SCalibrationParameterBlock& block, std::ifstream& in);
    static int ReadCalibrationParameterBlock(SCalibrationParameterBlock& block, unsigned char*& p);

    double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double t[3] = {0, 0, 0};
    SCalibrationParameterBlock camera;
    SCalibrationParameterBlock projector;
};

} // namespace qor
