/*
 * Keeps the process-wide tables of scanners, workers and locks by handle, and counts the kernel's
 * users. Lookups hand out shared pointers, so a scanner or worker found before a Remove stays
 * alive until its last holder lets go. The maps and factories share one mutex; the kernel count
 * has its own, so ending the kernel does not block lookups.
 */
#include "scanner/ScannerRegistry.h"

#include "qor/IKernel.h"

namespace {

std::mutex& LockOf(std::map<void*, std::unique_ptr<std::mutex>>& locks, void* handle)
{
    // Creates an empty entry for a new handle, filled just below. The mutex lives on the heap and
    // no entry is erased, so the returned reference stays valid. Callers must hold the registry
    // lock.
    auto& lock = locks[handle];
    if (!lock)
        lock = std::make_unique<std::mutex>();
    return *lock;
}

} // namespace

ScannerRegistry& ScannerRegistry::Instance()
{
    static ScannerRegistry registry;
    return registry;
}

std::shared_ptr<DeviceInterface> ScannerRegistry::Find(void* handle) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = device_map_.find(handle);
    return found == device_map_.end() ? nullptr : found->second;
}

void ScannerRegistry::Add(void* handle, std::shared_ptr<DeviceInterface> scanner)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    device_map_[handle] = std::move(scanner);
    worker_map_[handle] = std::make_shared<ScannerWorker>();
}

bool ScannerRegistry::Remove(void* handle)
{
    std::shared_ptr<ScannerWorker> worker; // joined once the registry lock is released
    // Declared after worker and therefore destroyed first, which puts the release of the worker
    // outside the lock.
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = worker_map_.find(handle);
    if (found != worker_map_.end()) {
        worker = std::move(found->second);
        worker_map_.erase(found);
    }
    return device_map_.erase(handle) == 1;
}

std::shared_ptr<ScannerWorker> ScannerRegistry::Worker(void* handle) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = worker_map_.find(handle);
    return found == worker_map_.end() ? nullptr : found->second;
}

std::mutex& ScannerRegistry::CommandLock(void* handle)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only the lookup is guarded; the caller locks the returned mutex after the registry lock is
    // released.
    return LockOf(mutex_map_, handle);
}

std::mutex& ScannerRegistry::DataLock(void* handle)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return LockOf(datamutex_map_, handle);
}

void ScannerRegistry::EnterKernel()
{
    const std::lock_guard<std::mutex> lock(kernelMutex_);
    ++kernelUsers_;
}

void ScannerRegistry::LeaveKernel(bool terminate)
{
    const std::lock_guard<std::mutex> lock(kernelMutex_);
    // The count drops whatever terminate says, and only the last user's flag matters. Terminate
    // runs under kernelMutex_, so a connect in EnterKernel waits until the kernel has ended.
    if (--kernelUsers_ == 0 && terminate)
        qor::Terminate();
}

int ScannerRegistry::KernelUsers() const
{
    const std::lock_guard<std::mutex> lock(kernelMutex_);
    return kernelUsers_;
}

void ScannerRegistry::SetFactories(ScannerFactory scanner, BackendFactory backend)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    scannerFactory_ = std::move(scanner);
    backendFactory_ = std::move(backend);
}

std::shared_ptr<ScannerBackend> ScannerRegistry::MakeBackend() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return backendFactory_ ? backendFactory_() : std::make_shared<KernelBackend>();
}

std::shared_ptr<DeviceInterface> ScannerRegistry::MakeScanner(std::shared_ptr<ScannerBackend> backend) const
{
    ScannerFactory factory;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the factory runs without the registry lock and may itself call the
        // registry.
        factory = scannerFactory_;
    }
    return factory ? factory(std::move(backend)) : std::make_shared<DeviceInterface>(std::move(backend));
}
