#pragma once

#include <memory>
#include <vector>

#include "qor/IDevice.h"

// What a scanner needs of the process-wide kernel: the device list and the end of the kernel.
// The scanner C API gives each scanner one over qor::Kernel(); tests give their own devices.
class ScannerBackend {
public:
    virtual ~ScannerBackend() = default;

    // The device manager's devices after a rescan of the cameras.
    virtual std::vector<std::shared_ptr<qor::IDevice>> ListDevices() = 0;
    // The connect found no camera at all: the kernel may end once nothing else uses it.
    virtual void RequestTerminate() = 0;
};
