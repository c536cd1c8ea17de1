#pragma once

#include <memory>
#include <vector>

#include "device/ImageStackGrabberImpl.h"
#include "qor/IContinuousFrameGrabber.h"
#include "qor/IDevice.h"
#include "qor/IImageStackGrabber.h"
#include "qor/IPointCloudProcessor.h"

// What a scanner needs of the process-wide kernel: the device list, its grabbers and processor,
// and the end of the kernel.
// The scanner C API gives each scanner one over qor::Kernel(); tests give their own devices.
class ScannerBackend {
public:
    virtual ~ScannerBackend() = default;

    // The device manager's devices after a rescan of the cameras.
    virtual std::vector<std::shared_ptr<qor::IDevice>> ListDevices() = 0;
    // The connect found no camera at all: the kernel may end once nothing else uses it.
    void RequestTerminate() { terminateRequested_ = true; }
    bool TerminateRequested() const { return terminateRequested_; }
    virtual std::shared_ptr<qor::IContinuousFrameGrabber> CreateContinuousFrameGrabber() = 0;
    // A grabber of normal stacks with the scanner's waits.
    virtual std::shared_ptr<qor::IImageStackGrabber> CreateImageStackGrabber(const qor::StackGrabberTiming& timing) = 0;
    virtual std::shared_ptr<qor::IPointCloudProcessor> CreatePointCloudProcessor() = 0;

private:
    bool terminateRequested_ = false;
};

// The backend over qor::Kernel(), created on first use.
class KernelBackend : public ScannerBackend {
public:
    std::vector<std::shared_ptr<qor::IDevice>> ListDevices() override;
    std::shared_ptr<qor::IContinuousFrameGrabber> CreateContinuousFrameGrabber() override;
    std::shared_ptr<qor::IImageStackGrabber> CreateImageStackGrabber(const qor::StackGrabberTiming& timing) override;
    std::shared_ptr<qor::IPointCloudProcessor> CreatePointCloudProcessor() override;
};
