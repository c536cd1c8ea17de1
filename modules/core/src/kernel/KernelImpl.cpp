/*
 * Makes the library's objects behind their interfaces. Each Create method builds a fresh object
 * and gives the caller shared ownership of it, keeping no reference here, while GetDeviceManager
 * answers the same manager each time. Callers see interface types only, so a concrete class can be
 * swapped in this one place.
 */
#include "kernel/KernelImpl.h"

#include <opencv2/core/utility.hpp>

#include "core/FrameCVImpl.h"
#include "core/ImageStackAverageImpl.h"
#include "core/ImageStackImpl.h"
#include "device/ContinuousFrameGrabberImpl.h"
#include "device/DeviceMgrImpl.h"
#include "device/ImageStackGrabberImpl.h"
#include "device/SingleFrameGrabberImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {

KernelImpl::KernelImpl(restrictor) : deviceManager_(std::make_shared<DeviceMgrImpl>())
{
    // The switch is global to OpenCV and not tied to this object, and nothing here turns it back
    // when the kernel goes.
    cv::setUseOptimized(true);
}

KernelImpl::~KernelImpl() = default;

std::shared_ptr<IDeviceMgr> KernelImpl::GetDeviceManager() const
{
    return deviceManager_;
}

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
    // Both numbers are zero and the frame pointer is empty, so the cloud starts without a frame
    // behind it.
    return std::make_shared<PointCloudImpl>(0, 0, IFramePtr(), false);
}

std::shared_ptr<IContinuousFrameGrabber> KernelImpl::CreateContinuousFrameGrabber() const
{
    return std::make_shared<ContinuousFrameGrabberImpl>();
}

std::shared_ptr<IImageStackGrabber> KernelImpl::CreateImageStackGrabber() const
{
    return std::make_shared<ImageStackGrabberImpl>(Normal);
}

std::shared_ptr<IImageStackGrabber> KernelImpl::CreateCalibrationStackGrabber(bool fortySix) const
{
    // The class is the same as for normal stacks; only the mode differs, Calibration46 for true
    // and Calibration42 for false.
    return std::make_shared<ImageStackGrabberImpl>(fortySix ? Calibration46 : Calibration42);
}

std::shared_ptr<ISingleFrameGrabber> KernelImpl::CreateSingleFrameGrabber() const
{
    return std::make_shared<SingleFrameGrabberImpl>();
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
