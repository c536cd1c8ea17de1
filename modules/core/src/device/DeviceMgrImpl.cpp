/*
 * Finds the connected cameras and hands out one shared device object per serial. A scan asks
 * Spinnaker first and the FlyCapture2 bus second, and passes the serials taken by the first to the
 * second, since both SDKs can report the same camera. Before building a device, both look for an
 * existing one in the previous list and then among the weak references in made_. GetDevice is a
 * full scan followed by a search, so it can fail in the same ways as a scan.
 */
#include "device/DeviceMgrImpl.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "FlyCapture2.h"
#include "core/ExceptionImpl.h"
#include "device/DeviceFlyCapImpl.h"
#include "device/DeviceSpinImpl.h"

namespace qor {

namespace {

bool Listed(const std::vector<std::shared_ptr<IDevice>>& list, std::uint32_t serial)
{
    return std::any_of(list.begin(), list.end(),
                       [serial](const std::shared_ptr<IDevice>& device) { return device->Serial() == serial; });
}

// The camera's serial from its transport-layer node map, without making a device; 0 when unreadable.
std::uint32_t SerialOf(const Spinnaker::CameraPtr& camera)
{
    const Spinnaker::GenApi::CStringPtr node(
        camera->GetTLDeviceNodeMap().GetNode(Spinnaker::feature::DeviceSerialNumber));
    if (!node.IsValid() || !Spinnaker::GenApi::IsReadable(node))
        return 0;
    // Text without leading digits converts to 0, which callers treat like an unreadable serial.
    return static_cast<std::uint32_t>(std::strtoul(node->GetValue().c_str(), nullptr, 10));
}

} // namespace

DeviceMgrImpl::DeviceMgrImpl() : system_(Spinnaker::System::GetInstance()) {}

DeviceMgrImpl::~DeviceMgrImpl()
{
    try {
        // The list holds camera references, and Spinnaker wants those dropped before its system
        // instance is released.
        cameraList_.Clear();
        system_->ReleaseInstance();
    } catch (...) {
        // The manager goes either way; the SDK has nobody left to report to.
    }
}

void DeviceMgrImpl::GetDeviceList(std::vector<std::shared_ptr<IDevice>>& out) const
{
    std::lock_guard<std::mutex> scan(scanMutex_);
    // Cleared before scanning, so a bus error that ends the scan leaves the caller with an empty
    // list while previousDevices_ keeps its old content.
    out.clear();
    Devices list;
    std::vector<std::uint32_t> spinnakerSerials;
    ScanSpinnaker(list, spinnakerSerials);
    ScanFlyCapture(list, spinnakerSerials);
    // Replaced only after both scans succeed, and copied before the move below empties list. These
    // strong references keep listed devices alive until the next completed scan.
    previousDevices_ = list;
    out = std::move(list);
}

std::shared_ptr<IDevice> DeviceMgrImpl::GetDevice(std::uint32_t serial) const
{
    Devices list;
    GetDeviceList(list);
    for (const auto& device : list) {
        if (device->Serial() == serial)
            return device;
    }
    throw ExceptionImpl("No device found");
}

// Takes no lock: the scans arrive here with scanMutex_ held, and a std::mutex cannot be locked
// twice by one thread.
std::shared_ptr<IDevice> DeviceMgrImpl::OldDevice(std::uint32_t serial) const
{
    for (const auto& device : previousDevices_) {
        if (device->Serial() == serial)
            return device;
    }
    const auto made = made_.find(serial);
    if (made == made_.end())
        return nullptr;
    // Locking gives a strong reference or null in one step; an expired entry is erased and the
    // null is returned.
    auto held = made->second.lock();
    if (!held)
        made_.erase(made);
    return held;
}

bool DeviceMgrImpl::CopyFromOldListBySerial(std::vector<std::shared_ptr<IDevice>>& list, std::uint32_t serial) const
{
    auto device = OldDevice(serial);
    if (!device)
        return false;
    list.push_back(std::move(device));
    return true;
}

void DeviceMgrImpl::AddNew(Devices& list, const std::shared_ptr<IDevice>& device) const
{
    made_[device->Serial()] = device;
    list.push_back(device);
}

void DeviceMgrImpl::ScanSpinnaker(Devices& list, std::vector<std::uint32_t>& spinnakerSerials) const
{
    cameraList_ = system_->GetCameras();
    for (unsigned i = 0; i < cameraList_.GetSize(); ++i) {
        try {
            const Spinnaker::CameraPtr camera = cameraList_.GetByIndex(i);
            const std::uint32_t known = SerialOf(camera);
            if (known != 0 && Listed(list, known))
                continue;
            std::shared_ptr<IDevice> device = known != 0 ? OldDevice(known) : nullptr;
            // A camera whose device the FlyCapture scan made stays the FlyCapture scan's.
            if (device && !std::dynamic_pointer_cast<DeviceSpinImpl>(device))
                continue;
            if (!device) {
                device = std::make_shared<DeviceSpinImpl>(camera, camera->GetTLDeviceNodeMap());
                // A camera whose serial could not be read beforehand is compared only now, through
                // the serial of its new device; a duplicate is dropped before it reaches made_.
                if (Listed(list, device->Serial()))
                    continue;
                made_[device->Serial()] = device;
            }
            list.push_back(device);
            spinnakerSerials.push_back(device->Serial());
        } catch (const std::exception& error) {
            std::cout << "Error creating camera: " << error.what() << std::endl;
        }
    }
}

void DeviceMgrImpl::ScanFlyCapture(Devices& list, const std::vector<std::uint32_t>& spinnakerSerials) const
{
    FlyCapture2::BusManager bus;
    unsigned int count = 0;
    CHECK_FC_ERROR(bus.GetNumOfCameras(&count));
    for (unsigned int i = 0; i < count; ++i) {
        unsigned int serial = 0;
        CHECK_FC_ERROR(bus.GetCameraSerialNumberFromIndex(i, &serial));
        const bool spinnakerCamera =
            std::find(spinnakerSerials.begin(), spinnakerSerials.end(), serial) != spinnakerSerials.end();
        // The order matters: CopyFromOldListBySerial appends to the list when it succeeds, so it
        // runs only after the checks for cameras already listed. The GUID and interface type are
        // then queried just for cameras that need a new device.
        if (spinnakerCamera || Listed(list, serial) || CopyFromOldListBySerial(list, serial))
            continue;
        FlyCapture2::PGRGuid guid;
        CHECK_FC_ERROR(bus.GetCameraFromIndex(i, &guid));
        FlyCapture2::InterfaceType type;
        CHECK_FC_ERROR(bus.GetInterfaceTypeFromGuid(&guid, &type));
        try {
            AddNew(list, std::make_shared<DeviceFlyCapImpl>(guid, serial, type));
        } catch (const std::exception&) {
            // A camera whose device cannot be made is left out.
        }
    }
}

} // namespace qor
