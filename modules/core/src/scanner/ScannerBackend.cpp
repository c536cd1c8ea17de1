#include "scanner/ScannerBackend.h"

#include "qor/IDeviceMgr.h"
#include "qor/IKernel.h"

std::vector<std::shared_ptr<qor::IDevice>> KernelBackend::ListDevices()
{
    std::vector<std::shared_ptr<qor::IDevice>> devices;
    qor::Kernel()->GetDeviceManager()->GetDeviceList(devices);
    return devices;
}

std::shared_ptr<qor::IContinuousFrameGrabber> KernelBackend::CreateContinuousFrameGrabber()
{
    return qor::Kernel()->CreateContinuousFrameGrabber();
}

std::shared_ptr<qor::IImageStackGrabber> KernelBackend::CreateImageStackGrabber()
{
    return qor::Kernel()->CreateImageStackGrabber();
}

std::shared_ptr<qor::IPointCloudProcessor> KernelBackend::CreatePointCloudProcessor()
{
    return qor::Kernel()->CreatePointCloudProcessor();
}
