#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Spinnaker.h"
#include "qor/IDeviceMgr.h"

namespace qor {

// The device manager over the Spinnaker system instance and the FlyCapture2 bus. A camera that
// already has a device object (listed by an earlier scan, or still held by a caller) gets that
// same object; a new device object is made only for a camera that has none, so a rescan never
// builds and drops a second object over a camera that a held device uses. Each serial is
// listed once per scan. Scans are serialised.
class DeviceMgrImpl : public IDeviceMgr {
public:
    DeviceMgrImpl();
    ~DeviceMgrImpl() override;
    DeviceMgrImpl(const DeviceMgrImpl&) = delete;
    DeviceMgrImpl& operator=(const DeviceMgrImpl&) = delete;

    // Spinnaker device creation errors go to standard output and skip the camera, FlyCapture
    // device creation errors skip it silently; a FlyCapture2 bus error throws code 2 and keeps
    // the previous list.
    void GetDeviceList(std::vector<std::shared_ptr<IDevice>>& out) const override;
    std::shared_ptr<IDevice> GetDevice(std::uint32_t serial) const override;

    // Appends the device object that the camera of this serial already has; false when it has none.
    bool CopyFromOldListBySerial(std::vector<std::shared_ptr<IDevice>>& list, std::uint32_t serial) const;

private:
    using Devices = std::vector<std::shared_ptr<IDevice>>;

    void ScanSpinnaker(Devices& list, std::vector<std::uint32_t>& spinnakerSerials) const;
    void ScanFlyCapture(Devices& list, const std::vector<std::uint32_t>& spinnakerSerials) const;
    void AddNew(Devices& list, const std::shared_ptr<IDevice>& device) const;
    // The device object that the camera of this serial already has; empty when it has none.
    std::shared_ptr<IDevice> OldDevice(std::uint32_t serial) const;

    Spinnaker::SystemPtr system_;
    mutable std::mutex scanMutex_;
    mutable Spinnaker::CameraList cameraList_;
    mutable Devices previousDevices_;
    // Every device object made, so that a camera that drops out of a scan and comes back while a
    // caller still holds its device gets that device again.
    mutable std::map<std::uint32_t, std::weak_ptr<IDevice>> made_;
};

} // namespace qor
