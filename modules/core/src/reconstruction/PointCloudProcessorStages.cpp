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
    const GrayCode::Planes planes = GrayCode::ThreatBinaryImage(stack, mask, parameters.patternMode);
    clock.Lap("binarise");
    // The phase is taken over the mask as it stands before the gray-code decoding narrows it.
    // Both run on the whole thread team, one after the other.
    {
        const cv::Mat phaseMask = mask.clone();
        const int fringes = Phase::FringeCount(stack.size());
        if (parameters.fadingCompensation && fringes > 0)
            CompensateFading(stack, fringes, phaseMask);
        phase = phase_.AddPhase16(stack, phaseMask);
        clock.Lap("phase");
    }
    grayCode_.GenerateGCImage(*planes, parameters.gcOffset, parameters.patternMode, parameters.codeVariant, mask, gc);
    clock.Lap("graycode");

    cv::Mat xpp(mask.size(), CV_64FC3);
    Phase::AddPhaseSerialC2(planes->at(GrayCode::PlaneCount(parameters.patternMode) - 1), gc, mask,
                            parameters.resizeFactor, phase, xpp);
    if (parameters.avoidNegativeSlopes)
        Phase::AvoidNegativeSlopes(xpp, mask);
    clock.Lap("unwrap");
    Triangulation::NormalizePixelandPorjectorLines(xpp, mask, calibration.camera, calibration.projector, 0);
    clock.Lap("normalise");

    const Triangulation::ComputeParams params{calibration.R, calibration.t, &calibration.projector};
    Triangulation::Options options;
    options.repetitions = parameters.repetitions;
    options.projectorDistortion = parameters.projectorDistortion;
    options.correction = parameters.correction;
    const unsigned int valid = Triangulation::Compute3d_N(params, xpp, mask, points, parameters.threads, options);
    clock.Lap("triangulate");
    return valid;
}

} // namespace qor
