#pragma once

#include <memory>

#include "qor/Export.h"
#include "qor/IFrame.h"
#include "qor/IImageStack.h"
#include "qor/IImageStackAverage.h"
#include "qor/IPointCloud.h"
#include "qor/IPointCloudProcessor.h"
#include "qor/ISettings.h"

namespace qor {

// The process-wide factory of the library's objects. Every Create operation returns a newly made
// object owned by the shared pointer; objects live on after Terminate() while they are held.
class QOR_API IKernel {
public:
    virtual ~IKernel() = default;
    virtual std::shared_ptr<IImageStackAverage> CreateAverageImageStackMaker() const = 0;
    // An empty image stack.
    virtual std::shared_ptr<IImageStack> CreateImageStack() const = 0;
    // An empty point cloud (0 x 0, no texture) to be loaded.
    virtual std::shared_ptr<IPointCloud> CreatePointCloud() const = 0;
    // A settings object with the built-in default settings.
    virtual std::shared_ptr<ISettings> CreateSensorSettings() const = 0;
    virtual std::shared_ptr<IPointCloudProcessor> CreatePointCloudProcessor() const = 0;
    // An empty OpenCV-matrix frame.
    virtual std::shared_ptr<IFrame> CreateFrame() const = 0;
};

// The one kernel, created on the first call after load or after Terminate(). The pointer is valid
// until Terminate().
QOR_API IKernel* Kernel();
// Destroys the kernel; without one it does nothing.
QOR_API void Terminate();

} // namespace qor
