#pragma once

#include <memory>

#include "qor/Export.h"
#include "qor/IContinuousFrameGrabber.h"
#include "qor/IDeviceMgr.h"
#include "qor/IFrame.h"
#include "qor/IImageStack.h"
#include "qor/IImageStackAverage.h"
#include "qor/IImageStackGrabber.h"
#include "qor/IPointCloud.h"
#include "qor/IPointCloudProcessor.h"
#include "qor/ISettings.h"
#include "qor/ISingleFrameGrabber.h"

namespace qor {

// The process-wide factory of the library's objects and holder of the device manager. Every
// Create operation returns a newly made object owned by the shared pointer; objects and the
// device manager live on after Terminate() while they are held.
class QOR_API IKernel {
public:
    virtual ~IKernel() = default;
    // A further owner of the kernel's one device manager.
    virtual std::shared_ptr<IDeviceMgr> GetDeviceManager() const = 0;
    virtual std::shared_ptr<IImageStackAverage> CreateAverageImageStackMaker() const = 0;
    // An empty image stack.
    virtual std::shared_ptr<IImageStack> CreateImageStack() const = 0;
    // An empty point cloud (0 x 0, no texture) to be loaded.
    virtual std::shared_ptr<IPointCloud> CreatePointCloud() const = 0;
    virtual std::shared_ptr<IContinuousFrameGrabber> CreateContinuousFrameGrabber() const = 0;
    // A grabber of the current mode's stacks.
    virtual std::shared_ptr<IImageStackGrabber> CreateImageStackGrabber() const = 0;
    // A grabber of 46-image (true) or 42-image (false) calibration stacks.
    virtual std::shared_ptr<IImageStackGrabber> CreateCalibrationStackGrabber(bool fortySix) const = 0;
    virtual std::shared_ptr<ISingleFrameGrabber> CreateSingleFrameGrabber() const = 0;
    // A settings object with the built-in default settings.
    virtual std::shared_ptr<ISettings> CreateSensorSettings() const = 0;
    virtual std::shared_ptr<IPointCloudProcessor> CreatePointCloudProcessor() const = 0;
    // An empty OpenCV-matrix frame.
    virtual std::shared_ptr<IFrame> CreateFrame() const = 0;
};

// The one kernel, created on the first call after load or after Terminate(). The pointer is valid
// until Terminate().
QOR_API IKernel* Kernel();
// Destroys the kernel (and its share of the device manager); without one it does nothing.
QOR_API void Terminate();

} // namespace qor
