#include "scanner/ScannerRegistry.h"

#include "qor/IKernel.h"

namespace {

std::mutex& LockOf(std::map<void*, std::unique_ptr<std::mutex>>& locks, void* handle)
{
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
}

bool ScannerRegistry::Remove(void* handle)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return device_map_.erase(handle) == 1;
}

std::mutex& ScannerRegistry::CommandLock(void* handle)
{
    const std::lock_guard<std::mutex> lock(mutex_);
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
        factory = scannerFactory_;
    }
    return factory ? factory(std::move(backend)) : std::make_shared<DeviceInterface>(std::move(backend));
}
