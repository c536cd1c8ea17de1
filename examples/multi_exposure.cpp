// Multi-exposure: merges stacks of one scene taken at different exposure times into one stack
// with a wider range of brightness, saves it as a ".hdrstack" file and reconstructs it. A long
// exposure brings out dark surfaces but saturates bright ones; the merge weights every pixel of
// every stack by how well exposed it is.
//
//   multi_exposure      simulated sensor: records three exposures (the longest saturates), merges
//                       them to merged.hdrstack, reconstructs the file and prints point counts and
//                       the error against the simulated surface, of each exposure alone and merged
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "SimulatedSensor.h"
#include "Usage.h"
#include "core/FrameFlyCapImpl.h"
#include "core/HdrImageStackImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "sim/RenderedImageStack.h"

namespace {

// The exposure times (microseconds) and gains (dB) of the stacks, as texts like the settings hold them.
const std::vector<std::string> EXPOSURES = {"1000", "2000", "4000"};
const std::vector<std::string> GAINS = {"0", "0", "0"};

// The light a surface sends during the shortest exposure, as a fraction of full scale; longer
// exposures collect proportionally more, and the longest saturates the brightest surfaces.
constexpr double AMPLITUDE = 0.3;
constexpr double AMBIENT = 0.01;

sim::RenderOptions ExposureOptions(sim::RenderOptions options, double factor)
{
    options.amplitude = AMPLITUDE * factor;
    options.ambient = AMBIENT * factor;
    return options;
}

// In multi-exposure mode the camera's 12-bit frames go into the stack unscaled (0..4095), the
// form the merge expects.
std::shared_ptr<qor::ImageStackImpl> UnscaledStack(const sim::RenderedStack& rendered,
                                                   const sim::RenderOptions& options, std::uint32_t serial)
{
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->SetFramesRequired(static_cast<std::uint32_t>(rendered.frames.size()));
    stack->SetSerial(serial);
    stack->SetStackSorted();
    for (const cv::Mat& packed : rendered.frames) {
        unsigned char* data = new unsigned char[packed.total()]; // the frame takes it over
        std::memcpy(data, packed.ptr(), packed.total());
        stack->Push(std::make_shared<qor::FrameFlyCapImpl>(options.width, options.height,
                                                           FlyCapture2::PIXEL_FORMAT_RAW12, data),
                    false);
    }
    return stack;
}

// Median distance along Z between the cloud's valid points and the surface the pixels see.
double MedianError(const qor::IPointCloud& cloud, const cv::Mat& truth)
{
    std::vector<double> errors;
    for (int r = 0; r < truth.rows; ++r)
        for (int c = 0; c < truth.cols; ++c) {
            const qor::Point3d p = cloud.GetPoint(static_cast<long long>(r) * cloud.GetWidth() + c);
            const float z = truth.at<cv::Vec3f>(r, c)[2];
            if (p.z != -1.0f && !std::isnan(z))
                errors.push_back(std::abs(p.z - z));
        }
    if (errors.empty())
        return NAN;
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    return errors[errors.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const char* const usage = "usage: multi_exposure\n";
    if (PrintsHelp(argc, argv, usage))
        return 0;
    if (argc != 1) {
        std::cerr << usage;
        return 2;
    }
    try {
        const example::SimulatedSensor sensor(320, 256, "SDB_QXRT408_20000001.bin");
        const auto settings = sensor.LoadSettings();
        const sim::RenderOptions options = sensor.StackOptions(*settings);
        qor::PointCloudProcessor processor;

        // The merge: Clear starts one, then the count and exposure parameters, then one stack per exposure.
        qor::HdrImageStackImpl merge;
        merge.Clear();
        merge.SetStacksRequired(static_cast<std::uint8_t>(EXPOSURES.size()));
        merge.setAcquisitionParams(EXPOSURES, GAINS);
        cv::Mat truth; // the surface points the pixels see, the same in every exposure
        for (std::size_t i = 0; i < EXPOSURES.size(); ++i) {
            const double factor = std::stod(EXPOSURES[i]) / std::stod(EXPOSURES[0]);
            const sim::RenderOptions exposure = ExposureOptions(options, factor);
            const sim::RenderedStack rendered = sensor.Record(exposure);
            truth = rendered.points;
            merge.PushStack(UnscaledStack(rendered, exposure, sensor.Serial()));

            // The same stack alone, scaled to 16 bits as a single exposure is, for comparison.
            const auto single = processor.Process(sim::MakeImageStack(rendered, exposure, sensor.Serial()), settings);
            std::printf("exposure %5s us alone: %lld valid points, median |Z error| %.4f mm\n", EXPOSURES[i].c_str(),
                        single->GetNumberOfValidPoints(), MedianError(*single, rendered.points));
        }
        if (!merge.IsReady()) {
            std::cerr << "multi_exposure: the merge is not complete\n";
            return 1;
        }

        merge.Save("merged"); // writes merged.hdrstack
        auto merged = std::make_shared<qor::HdrImageStackImpl>();
        merged->Load("merged.hdrstack");
        std::printf("merged.hdrstack: %u frames of %u x %u, %u bits\n", merged->Size(), merged->Width(),
                    merged->Height(), merged->BPP());

        const auto cloud = processor.Process(merged, settings);
        std::printf("merged exposures: %lld valid points of %u x %u, median |Z error| %.4f mm\n",
                    cloud->GetNumberOfValidPoints(), cloud->GetWidth(), cloud->GetHeight(), MedianError(*cloud, truth));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "multi_exposure: " << e.what() << "\n";
        return 1;
    }
}
