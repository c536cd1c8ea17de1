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
    GrayCode::Planes planes = GrayCode::ThreatBinaryImage(stack, mask, parameters.patternMode);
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
    grayCode_.GenerateGCImage(*planes, parameters.gcOffset, parameters.patternMode, parameters.codeVariant, mask,
                              gcBuffer_);
    gc = gcBuffer_;
    // Only the last plane is read from here on.
    const cv::Mat lastPlane = planes->at(GrayCode::PlaneCount(parameters.patternMode) - 1);
    planes.reset();
    clock.Lap("graycode");

    // The XPP image is the largest working image; it is kept for the next call of the same size.
    xpp_.create(mask.size(), CV_64FC3);
    cv::Mat& xpp = xpp_;
    Phase::AddPhaseSerialC2(lastPlane, gc, mask, parameters.resizeFactor, phase, xpp);
    if (parameters.avoidNegativeSlopes)
        Phase::AvoidNegativeSlopes(xpp, mask);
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
