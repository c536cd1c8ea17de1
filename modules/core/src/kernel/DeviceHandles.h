#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qor/IDevice.h"

namespace qor {
namespace capi {

// The devices of the last enumeration and the handles handed out for them (their raw
// addresses). Device handles are not in the object registry and cannot be destroyed. Used under
// the API lock.
class DeviceHandles {
public:
    // Enumerates again and hands out a handle per device.
    void Refresh();
    // Enumerates again; the handle of the first device with that serial, 2 "Device with specified
    // serial number not found" when none (the handles handed out before stay listed then).
    void* BySerial(std::uint32_t serial);
    // 102 for a handle never handed out, 2 for one whose device the last enumeration dropped.
    std::shared_ptr<IDevice> Find(void* handle) const;
    void Clear();

    std::vector<void*>& Handles() { return handles_; }

private:
    void Enumerate();
    void RebuildHandles();

    std::vector<std::shared_ptr<IDevice>> devices_;
    std::vector<void*> handles_;
};

DeviceHandles& Devices();

} // namespace capi
} // namespace qor
