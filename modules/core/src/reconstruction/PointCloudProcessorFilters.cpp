#include "reconstruction/DepthMapFilters.h"
#include "reconstruction/InternalStack.h"
#include "reconstruction/PointCloudProcessor.h"
#include "reconstruction/SmoothingFilters.h"
#include "reconstruction/SurfaceFilters.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {
namespace {

// Filter name and the names of its parameters, in the order they are read.
const std::map<std::string, std::vector<std::string>> FILTER_PARAMETERS = {
    {"Median", {"KernelSize"}},
    {"PMedian", {"KernelSize"}},
    {"FOutliers", {"KernelSize", "Threshold", "Substitute"}},
    {"Mean", {"KernelSize"}},
    {"SOR", {"KernelSize", "sigma", "smooth", "threshold"}},
    {"MSAL", {"it", "rf", "nb"}},
    {"MSAL2", {"it", "rf", "masksize"}},
};

using DepthMapFilter = void (*)(PointCloudImpl&, const filters::FilterParameters&, cv::Mat&,
                                const filters::DepthFilterOptions&);

} // namespace

void PointCloudProcessor::RegisterBuiltInFilters()
{
    filterParamNames_ = FILTER_PARAMETERS;
    // The depth-map filters work through the processor's mask and read the post-median erosion
    // and the thread count of the call they run in.
    const auto depthMapFilter = [this](DepthMapFilter filter) -> Filter {
        return [this, filter](PointCloudImpl& cloud, const filters::FilterParameters& params) {
            const filters::DepthFilterOptions options{postMedianErosion_, postMedianErosionKernel_,
                                                      static_cast<int>(parameters_.threads)};
            filter(cloud, params, stages_.mask, options);
        };
    };
    RegisterFilter("Median", depthMapFilter(filters::MedianFilter3d));
    RegisterFilter("PMedian", depthMapFilter(filters::PseudoMedian));
    RegisterFilter("FOutliers", depthMapFilter(filters::FOutliers));
    RegisterFilter("Mean", depthMapFilter(filters::MeanFilter));
    RegisterFilter("SOR", filters::SOR2);
    // "MSAL" and "MSAL2" may decimate the cloud; the mask then follows the cloud's grid, so that the
    // depth-map filters after them find one mask pixel per point.
    const auto maskFollows = [this](unsigned int factor) {
        stages_.mask =
            TakeEveryNth(stages_.mask, factor, stages_.mask.rows / int(factor), stages_.mask.cols / int(factor));
    };
    RegisterFilter("MSAL", [maskFollows](PointCloudImpl& cloud, const filters::FilterParameters& params) {
        filters::MSAL(cloud, params, maskFollows);
    });
    RegisterFilter("MSAL2", [maskFollows](PointCloudImpl& cloud, const filters::FilterParameters& params) {
        filters::MSALSquaredShape(cloud, params, maskFollows);
    });
}

void PointCloudProcessor::CreateFiltersOrderMap(const SensorSettingsImpl& settings)
{
    for (const auto& row : filterParamNames_) {
        const std::string section = "Processing/" + row.first + ":";
        FilterParams& filter = filterParams_[row.first];
        filter.enabled = settings.GetBool(section + "Enabled");
        for (const std::string& parameter : row.second)
            filter.params[parameter] = settings.Get(section + parameter);
    }
}

void PointCloudProcessor::Filter3d(const std::map<std::string, FilterParams>& params)
{
    for (const std::string& name : filterOrder_) {
        const auto filter = params.find(name);
        if (filter == params.end() || !filter->second.enabled)
            continue;
        const auto function = filters_.find(name);
        if (function == filters_.end())
            continue;
        function->second(*cloud_, filter->second.params);
        stages_.clock.Lap("filter." + name);
    }
}

} // namespace qor
