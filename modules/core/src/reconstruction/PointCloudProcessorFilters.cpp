#include <functional>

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

// A built-in depth-map filter as the processor registers it; the filter chain recognises it by its
// type and function, so that a filter registered in its place is never bypassed.
struct DepthMapFilterEntry {
    DepthMapFilter filter;
    cv::Mat* mask;
    std::function<filters::DepthFilterOptions()> options;
    void operator()(PointCloudImpl& cloud, const filters::FilterParameters& params) const
    {
        filter(cloud, params, *mask, options());
    }
};

// The entry of a built-in depth-map filter, or null for any other function.
const DepthMapFilterEntry* BuiltIn(const PointCloudProcessor::Filter* function, DepthMapFilter filter)
{
    const DepthMapFilterEntry* entry = function ? function->target<DepthMapFilterEntry>() : nullptr;
    return entry && entry->filter == filter ? entry : nullptr;
}

} // namespace

void PointCloudProcessor::RegisterBuiltInFilters()
{
    filterParamNames_ = FILTER_PARAMETERS;
    // The depth-map filters work through the processor's mask and read the post-median erosion
    // and the thread count of the call they run in.
    const auto options = [this] {
        return filters::DepthFilterOptions{postMedianErosion_, postMedianErosionKernel_,
                                           static_cast<int>(parameters_.threads)};
    };
    const auto entry = [this, options](DepthMapFilter filter) {
        return DepthMapFilterEntry{filter, &stages_.mask, options};
    };
    RegisterFilter("Median", entry(filters::MedianFilter3d));
    RegisterFilter("PMedian", entry(filters::PseudoMedian));
    RegisterFilter("FOutliers", entry(filters::FOutliers));
    RegisterFilter("Mean", entry(filters::MeanFilter));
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
    // The registered function of the filter at an index of the order, or null when it does not run.
    const auto runs = [&](std::size_t index) -> const Filter* {
        const auto filter = params.find(filterOrder_[index]);
        if (filter == params.end() || !filter->second.enabled)
            return nullptr;
        const auto function = filters_.find(filterOrder_[index]);
        return function == filters_.end() ? nullptr : &function->second;
    };
    for (std::size_t index = 0; index < filterOrder_.size(); ++index) {
        const Filter* function = runs(index);
        if (!function)
            continue;
        const std::string& name = filterOrder_[index];
        std::size_t next = index + 1;
        while (next < filterOrder_.size() && !runs(next))
            ++next;
        // The built-in FOutliers with the built-in PMedian next share one pass over the cloud.
        const DepthMapFilterEntry* outliers = BuiltIn(function, filters::FOutliers);
        if (outliers && next < filterOrder_.size() && BuiltIn(runs(next), filters::PseudoMedian)) {
            filters::FOutliersThenPseudoMedian(*cloud_, params.at(name).params, params.at(filterOrder_[next]).params,
                                               *outliers->mask, outliers->options());
            stages_.clock.Lap("filter.FOutliers+PMedian");
            index = next;
            continue;
        }
        (*function)(*cloud_, params.at(name).params);
        stages_.clock.Lap("filter." + name);
    }
}

} // namespace qor
