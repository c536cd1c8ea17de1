#include "reconstruction/PointCloudProcessorStages.h"

#include "reconstruction/FadingCompensation.h"
#include "reconstruction/Masks.h"

namespace qor {

void PointCloudProcessorStages::ComputeConfidence(const std::vector<cv::Mat>& stack)
{
    confidence = cv::Mat(mask.size(), CV_32F);
    computeConfidence(confidence, stack);
    clock.Lap("confidence");
}

void PointCloudProcessorStages::NarrowMask(const std::vector<cv::Mat>& stack, const StageParameters& parameters)
{
    if (parameters.confidenceFilter)
        SetMaskByConfidence(confidence, parameters.confidenceThreshold, mask);
    SetMaskByIntesity(stack, 0, parameters.intensityThreshold, mask);
    if (parameters.erosion)
        ErodeMask(mask, parameters.erosionKernel);
    if (parameters.contrastComparison)
        SetMaskByContrastComparision(stack, parameters.minPhaseContrast, parameters.hardwareAcceleration, mask);
    clock.Lap("mask");
}

unsigned int PointCloudProcessorStages::Triangulate(std::vector<cv::Mat>& stack, const StageParameters& parameters,
                                                    const CalibrationDataImpl& calibration, Point3d* points)
{
    GrayCode::ThreatBinaryImage(stack, mask, parameters.patternMode, codes_, lastPlane_);
    clock.Lap("binarise");
    // The phase is taken over the mask as it stands before the gray-code decoding narrows it, so
    // it comes first; both run on the whole thread team.
    const int fringes = Phase::FringeCount(stack.size());
    if (parameters.fadingCompensation && fringes > 0)
        CompensateFading(stack, fringes, mask);
    // The phase and GC images are made in buffers kept for the next call of the same size.
    phase_.AddPhase16(stack, mask, phaseBuffer_);
    phase = phaseBuffer_;
    clock.Lap("phase");
    grayCode_.GenerateGCImage(codes_, parameters.gcOffset, parameters.patternMode, parameters.codeVariant, mask,
                              gcBuffer_);
    gc = gcBuffer_;
    clock.Lap("graycode");

    // The XPP image is the largest working image; it is kept for the next call of the same size.
    xpp_.create(mask.size(), CV_64FC3);
    cv::Mat& xpp = xpp_;
    Phase::AddPhaseSerialC2(lastPlane_, gc, parameters.resizeFactor, parameters.avoidNegativeSlopes, mask, phase, xpp);
    clock.Lap("unwrap");

    // The normalisation with the camera's lens model runs inside the triangulation, range by range.
    const Triangulation::ComputeParams params{calibration.R, calibration.t, &calibration.projector};
    Triangulation::Options options;
    options.camera = &calibration.camera;
    options.repetitions = parameters.repetitions;
    options.projectorDistortion = parameters.projectorDistortion;
    options.correction = parameters.correction;
    const unsigned int valid = Triangulation::Compute3d_N(params, xpp, mask, points, parameters.threads, options);
    clock.Lap("triangulate");
    return valid;
}

} // namespace qor
