#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "qor/Types.h"
#include "reconstruction/GrayCode.h"
#include "reconstruction/Phase.h"
#include "reconstruction/StageClock.h"
#include "reconstruction/Triangulation.h"
#include "settings/CalibrationDataImpl.h"

namespace qor {

// What one reconstruction call takes from the settings for its stages.
struct StageParameters {
    unsigned int resizeFactor = 1;
    unsigned int patternMode = 2;
    unsigned int codeVariant = 1;
    unsigned int threads = 1;
    bool fadingCompensation = false;
    bool hardwareAcceleration = false;
    bool confidenceFilter = false;
    float confidenceThreshold = 0.0f;
    std::uint16_t intensityThreshold = 5;
    bool erosion = false;
    int erosionKernel = 0;
    bool contrastComparison = true;
    double minPhaseContrast = 0.15;
    int gcOffset = 0;
    bool avoidNegativeSlopes = true;
    unsigned int repetitions = 2;
    bool projectorDistortion = true;
    Triangulation::PointCorrection correction; // volumetric correction, empty for none
};

// The reconstruction stages from the internal stack to the points, with the images of the last
// call (mask, GC, phase and confidence) that the processor hands out.
class PointCloudProcessorStages {
public:
    // The confidence image of the stack (fringe modulation), kept until the next call to this.
    void ComputeConfidence(const std::vector<cv::Mat>& stack);
    // Narrows the mask by confidence (when filtered), intensity, erosion and fringe contrast.
    void NarrowMask(const std::vector<cv::Mat>& stack, const StageParameters& parameters);
    // Decodes phase and gray code, unwraps, normalises and triangulates
    // every pixel left in the mask into `points` (rows x cols, row-major). Returns the number
    // of valid points. Fringe frames may be replaced by compensated copies in `stack`.
    unsigned int Triangulate(std::vector<cv::Mat>& stack, const StageParameters& parameters,
                             const CalibrationDataImpl& calibration, Point3d* points);

    cv::Mat mask;       // CV_8U; the caller sets it before NarrowMask
    cv::Mat gc;         // CV_16U
    cv::Mat phase;      // CV_32F
    cv::Mat confidence; // CV_32F
    StageClock clock;   // stage times of the last call

    const GrayCode& grayCode() const { return grayCode_; }
    const Phase& phaseTables() const { return phase_; }

private:
    GrayCode grayCode_;
    Phase phase_;
    cv::Mat xpp_;                    // working space of Triangulate
    cv::Mat phaseBuffer_, gcBuffer_; // memory of the phase and GC images
    cv::Mat codes_, lastPlane_;      // gray codes before decoding and the last gray-code bits
};

} // namespace qor
