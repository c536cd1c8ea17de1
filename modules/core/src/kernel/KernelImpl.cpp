#include "kernel/KernelImpl.h"

#include <opencv2/core/utility.hpp>

#include "core/FrameCVImpl.h"
#include "core/ImageStackAverageImpl.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {

KernelImpl::KernelImpl(restrictor)
{
    cv::setUseOptimized(true);
}

KernelImpl::~KernelImpl() = default;

std::shared_ptr<IImageStackAverage> KernelImpl::CreateAverageImageStackMaker() const
{
    return std::make_shared<ImageStackAverageImpl>();
}

std::shared_ptr<IImageStack> KernelImpl::CreateImageStack() const
{
    return std::make_shared<ImageStackImpl>();
}

std::shared_ptr<IPointCloud> KernelImpl::CreatePointCloud() const
{
    return std::make_shared<PointCloudImpl>(0, 0, IFramePtr(), false);
}

std::shared_ptr<ISettings> KernelImpl::CreateSensorSettings() const
{
    return std::make_shared<SensorSettingsImpl>();
}

std::shared_ptr<IPointCloudProcessor> KernelImpl::CreatePointCloudProcessor() const
{
    return std::make_shared<PointCloudProcessor>();
}

std::shared_ptr<IFrame> KernelImpl::CreateFrame() const
{
    return std::make_shared<FrameCVImpl>();
}

} // namespace qor
