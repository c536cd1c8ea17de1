#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "scanner/DeviceInterface.h"
#include "scanner/ScannerWorker.h"

// The scanner C API's process-wide state: the connected scanners by handle with the worker their
// operations run on, each handle's command and data lock, and the count of the kernel's users
// (connected scanners and connects in flight). The registry lock is held only for a map
// operation, never while a handle's lock is awaited.
class ScannerRegistry {
public:
    using ScannerFactory = std::function<std::shared_ptr<DeviceInterface>(std::shared_ptr<ScannerBackend>)>;
    using BackendFactory = std::function<std::shared_ptr<ScannerBackend>()>;

    static ScannerRegistry& Instance();

    // The registered scanner; empty for an unknown handle (nothing is added).
    std::shared_ptr<DeviceInterface> Find(void* handle) const;
    // Registers the scanner with a worker of its own.
    void Add(void* handle, std::shared_ptr<DeviceInterface> scanner);
    // Removes the entry; true when there was one to remove. Its worker's threads are joined here,
    // or when the last call still running on it has ended.
    bool Remove(void* handle);
    // The registered scanner's worker; empty for an unknown handle.
    std::shared_ptr<ScannerWorker> Worker(void* handle) const;
    // The handle's locks, created on first use and kept for the life of the process.
    std::mutex& CommandLock(void* handle);
    std::mutex& DataLock(void* handle);

    // A connect starts using the kernel; a failed connect or a disconnect stops. When the last
    // user stops and terminate is set, the kernel ends (qor::Terminate).
    void EnterKernel();
    void LeaveKernel(bool terminate);
    int KernelUsers() const;

    // What a connect creates; tests give scanners over their own devices. An empty function
    // restores the default (a DeviceInterface over the kernel).
    void SetFactories(ScannerFactory scanner, BackendFactory backend);
    std::shared_ptr<ScannerBackend> MakeBackend() const;
    std::shared_ptr<DeviceInterface> MakeScanner(std::shared_ptr<ScannerBackend> backend) const;

private:
    ScannerRegistry() = default;

    mutable std::mutex mutex_;
    std::map<void*, std::shared_ptr<DeviceInterface>> device_map_;
    std::map<void*, std::shared_ptr<ScannerWorker>> worker_map_;
    std::map<void*, std::unique_ptr<std::mutex>> mutex_map_;
    std::map<void*, std::unique_ptr<std::mutex>> datamutex_map_;
    ScannerFactory scannerFactory_;
    BackendFactory backendFactory_;

    mutable std::mutex kernelMutex_;
    int kernelUsers_ = 0;
};
