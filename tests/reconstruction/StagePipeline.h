#pragma once

// Runs the reconstruction stages on rendered stacks the way the processor does, for tests that
// check the stages against the renderer's ground truth before any file or settings object.
#include <vector>

#include <omp.h>
#include <opencv2/core.hpp>

#include "core/Raw12BitConverter.h"
#include "reconstruction/InternalStack.h"
#include "reconstruction/PointCloudProcessorStages.h"
#include "sim/SimulatedCalibration.h"
#include "sim/StackRenderer.h"

namespace qortest {

// The frames as a stack hands them out: 12-bit packed data unpacked to 16 bits (times 16).
inline std::vector<cv::Mat> ReadyMats(const sim::RenderedStack& stack, const sim::RenderOptions& options)
{
    if (options.format != sim::PixelFormat::Mono12Packed)
        return stack.frames;
    std::vector<cv::Mat> ready;
    for (const cv::Mat& packed : stack.frames) {
        cv::Mat values(packed.rows, options.width, CV_16U);
        for (int r = 0; r < packed.rows; ++r)
            qor::Raw12BitConverter::Convert12Bit16Bit(packed.ptr<unsigned char>(r), packed.cols,
                                                      values.ptr<std::uint16_t>(r), 16);
        ready.push_back(values);
    }
    return ready;
}

// A simulated sensor whose projector axis points at the middle of the coded stripe range.
inline qor::CalibrationDataImpl CalibrationFor(const sim::RenderOptions& options, sim::SensorGeometry geometry = {})
{
    const sim::StackRenderer probe(sim::SimulatedCalibration(options.width, options.height, geometry), options);
    geometry.projectorCentreColumn = (probe.FirstColumn() + probe.LastColumn()) / 2;
    return sim::SimulatedCalibration(options.width, options.height, geometry);
}

struct StageRun {
    qor::PointCloudProcessorStages stages;
    std::vector<qor::Point3d> points;
    unsigned int valid = 0;
};

inline void RunStages(const std::vector<cv::Mat>& ready, const qor::CalibrationDataImpl& calibration,
                      const qor::StageParameters& parameters, StageRun& run)
{
    const unsigned int f = parameters.resizeFactor;
    const int rows = ready[0].rows / f, cols = ready[0].cols / f;
    omp_set_dynamic(0);
    omp_set_num_threads(static_cast<int>(parameters.threads));
    std::vector<cv::Mat> stack = qor::MakeInternalStack(
        ready.size(), [&](unsigned int i) { return ready[i]; }, f, rows, cols, false, 3);
    run.stages.mask = cv::Mat::ones(rows, cols, CV_8U);
    run.points.assign(static_cast<std::size_t>(rows) * cols, qor::Point3d{0, 0, -1, 0});
    run.stages.NarrowMask(stack, parameters);
    run.valid = run.stages.Triangulate(stack, parameters, calibration, run.points.data());
}

} // namespace qortest
