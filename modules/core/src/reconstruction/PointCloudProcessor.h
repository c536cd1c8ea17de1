#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "qor/IPointCloudProcessor.h"
#include "reconstruction/PointCloudProcessorStages.h"

namespace qor {

class PointCloudImpl;
class SensorSettingsImpl;

// The library's structured-light reconstruction (see IPointCloudProcessor). It reads its
// settings afresh on every call and keeps the last call's mask, GC, phase and confidence images.
class QOR_API PointCloudProcessor : public IPointCloudProcessor {
public:
    // A filter's switch and parameter texts, as read from the settings.
    struct FilterParams {
        std::map<std::string, std::string> params;
        bool enabled = false;
    };
    using Filter = std::function<void(PointCloudImpl& cloud, const std::map<std::string, std::string>& params)>;

    PointCloudProcessor();

    std::shared_ptr<IFrame> GetGCImage() override;
    void GetGCImageBuf(void* destination, unsigned long count, unsigned int size) const override;
    std::shared_ptr<IFrame> GetMaskImage() override;
    void GetMaskImageBuf(void* destination, unsigned long count, unsigned int size) const override;
    void LoadMaskImage(const std::string& path, int width, int height) override;
    void SetConfidenceComputation(bool enabled) override { confidenceComputation_ = enabled; }
    std::shared_ptr<IFrame> GetPhaseImage() override;
    void GetPhaseImageBuf(void* destination, unsigned long count, unsigned int size) const override;
    std::shared_ptr<IPointCloud> Process(std::shared_ptr<IImageStack> stack,
                                         std::shared_ptr<ISettings> settings) override;
    std::shared_ptr<IPointCloud> Process(std::shared_ptr<IImageStack> stack, std::shared_ptr<ISettings> settings,
                                         std::shared_ptr<IFrame> mask) override;

    // Reads every registered filter's switch and parameter texts from the settings.
    void CreateFiltersOrderMap(const SensorSettingsImpl& settings);
    // Runs the switched-on filters of the filter order on the cloud under construction.
    void Filter3d(const std::map<std::string, FilterParams>& params);
    // Puts a filter into the registry under its name (replacing the entry of that name).
    void RegisterFilter(const std::string& name, Filter filter) { filters_[name] = std::move(filter); }

    // The state a call leaves behind.
    unsigned int PatternMode() const { return parameters_.patternMode; }
    unsigned int CodeVariant() const { return parameters_.codeVariant; }
    unsigned int ThreadCount() const { return parameters_.threads; }
    bool FadingCompensationEnabled() const { return parameters_.fadingCompensation; }
    bool PostMedianErosion() const { return postMedianErosion_; }
    int PostMedianErosionKernel() const { return postMedianErosionKernel_; }
    const std::vector<std::string>& FilterOrder() const { return filterOrder_; }
    const std::map<std::string, FilterParams>& FilterParameters() const { return filterParams_; }
    const GrayCode& GrayCodeTable() const { return stages_.grayCode(); }
    const Phase& PhaseTables() const { return stages_.phaseTables(); }
    // Wall-clock time of each stage of the last call, in the order they ended.
    const std::vector<StageClock::StageTime>& StageTimes() const { return stages_.clock.Laps(); }

private:
    // The cloud a caller has let go, kept for the next call of the same size. Shared with the
    // handles the processor hands out, which may outlive it.
    struct CloudPool {
        std::mutex mutex;
        std::shared_ptr<PointCloudImpl> spare;
    };
    // The cloud the caller has let go, or null.
    std::shared_ptr<PointCloudImpl> TakeSpareCloud();
    // A cloud of the working size without texture: the spare one reset, or a new one.
    std::shared_ptr<PointCloudImpl> MakeCloud(std::shared_ptr<PointCloudImpl> spare);
    // The caller's handle of a cloud: when the caller's last reference goes, the cloud goes back
    // to the pool (or away, when the processor is gone).
    std::shared_ptr<IPointCloud> Lend(std::shared_ptr<PointCloudImpl> cloud);

    // The seven filter names with their parameter names; filters not built in this library
    // raise an error when a call runs them.
    void RegisterBuiltInFilters();
    // Writes the call's mask into the mask image, which keeps its memory for the next call.
    using MaskFill = std::function<void(cv::Mat& mask)>;
    std::shared_ptr<IPointCloud> Process(const std::shared_ptr<IImageStack>& stack, ISettings& settings,
                                         const MaskFill& fillMask);
    std::vector<cv::Mat> MakeInternalStack(const std::shared_ptr<IImageStack>& stack, unsigned int resizeFactor) const;
    void SetWorkingSize(const IImageStack& stack, unsigned int resizeFactor);
    void ToSensorFrame(const CalibrationDataImpl& calibration);

    PointCloudProcessorStages stages_; // mask, GC, phase and confidence images and the stages
    StageParameters parameters_;
    PointCloudImpl* cloud_ = nullptr; // the cloud under construction
    unsigned int rows_ = 0, cols_ = 0;
    bool prefilter_ = false;
    unsigned int prefilterKernel_ = 3;
    bool postMedianErosion_ = false;
    int postMedianErosionKernel_ = 0;
    bool confidenceComputation_ = false;
    cv::Mat loadedMask_;
    bool maskImageLoaded_ = false;
    std::map<std::string, Filter> filters_;
    std::vector<std::string> filterOrder_;
    std::map<std::string, FilterParams> filterParams_;
    std::map<std::string, std::vector<std::string>> filterParamNames_;
    std::shared_ptr<CloudPool> cloudPool_ = std::make_shared<CloudPool>();
};

} // namespace qor
