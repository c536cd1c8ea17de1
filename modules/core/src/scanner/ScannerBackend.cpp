/*
 * Forwards the scanner's requests to the process-wide kernel, fetching it anew on each call
 * instead of storing it. Only the image stack grabber is built here directly.
 */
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

// The grabber of normal stacks the kernel makes, with the waits the scanner was given.
std::shared_ptr<qor::IImageStackGrabber> KernelBackend::CreateImageStackGrabber(const qor::StackGrabberTiming& timing)
{
    // Does not go through qor::Kernel(), so that the caller's timing reaches the grabber's
    // constructor.
    return std::make_shared<qor::ImageStackGrabberImpl>(qor::Normal, timing);
}

std::shared_ptr<qor::IPointCloudProcessor> KernelBackend::CreatePointCloudProcessor()
{
    return qor::Kernel()->CreatePointCloudProcessor();
}
