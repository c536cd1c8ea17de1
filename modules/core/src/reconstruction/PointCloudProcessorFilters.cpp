#include "core/ExceptionImpl.h"
#include "reconstruction/PointCloudProcessor.h"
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

// Stands in for a filter this library does not build yet: a call that switches it on and
// names it in the filter order fails instead of returning an unfiltered cloud.
PointCloudProcessor::Filter Unavailable(const std::string& name)
{
    return [name](PointCloudImpl&, const std::map<std::string, std::string>&) {
        throw ExceptionImpl(name + ": this filter is not available in this build");
    };
}

} // namespace

void PointCloudProcessor::RegisterBuiltInFilters()
{
    filterParamNames_ = FILTER_PARAMETERS;
    for (const auto& row : FILTER_PARAMETERS)
        RegisterFilter(row.first, Unavailable(row.first));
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
        if (function != filters_.end())
            function->second(*cloud_, filter->second.params);
    }
}

} // namespace qor
