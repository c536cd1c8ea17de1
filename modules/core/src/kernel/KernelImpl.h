#pragma once

#include "kernel/Singleton.h"
#include "qor/IKernel.h"

namespace qor {

// The one kernel of the process, living in static storage (see singleton); it makes the device
// manager when it is made.
class KernelImpl : public singleton<KernelImpl, 0>, public IKernel {
public:
    explicit KernelImpl(restrictor);
    ~KernelImpl() override;

    std::shared_ptr<IDeviceMgr> GetDeviceManager() const override;
    std::shared_ptr<IImageStackAverage> CreateAverageImageStackMaker() const override;
    std::shared_ptr<IImageStack> CreateImageStack() const override;
    std::shared_ptr<IPointCloud> CreatePointCloud() const override;
    std::shared_ptr<IContinuousFrameGrabber> CreateContinuousFrameGrabber() const override;
    std::shared_ptr<IImageStackGrabber> CreateImageStackGrabber() const override;
    std::shared_ptr<IImageStackGrabber> CreateCalibrationStackGrabber(bool fortySix) const override;
    std::shared_ptr<ISingleFrameGrabber> CreateSingleFrameGrabber() const override;
    std::shared_ptr<ISettings> CreateSensorSettings() const override;
    std::shared_ptr<IPointCloudProcessor> CreatePointCloudProcessor() const override;
    std::shared_ptr<IFrame> CreateFrame() const override;

private:
    std::shared_ptr<IDeviceMgr> deviceManager_;
};

} // namespace qor
