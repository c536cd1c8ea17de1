/*
 * Answers questions about the cameras on the simulated bus: how many there are, and how index,
 * serial number, guid and interface type relate. Lookups by index or serial number take a fresh
 * listing from the simcam bus, while the guid lookup goes through the bridge. Each public method
 * checks its pointers first, then whether listing fails, and writes its output only on success.
 */
#include "FlyCapture2BusManager.h"

#include <memory>
#include <vector>

#include "SimcamBridge.h"
#include "simcam/Bus.h"

namespace FlyCapture2 {

namespace {

// The cameras seen now; false when the bus fails the listing.
bool ListCameras(std::vector<std::shared_ptr<simcam::Camera>>& cameras)
{
    // The failure switch is asked before the cameras are fetched, so on false the caller's vector
    // stays as it was.
    auto& bus = simcam::Bus::Instance();
    if (bus.ListingFails())
        return false;
    cameras = bus.Cameras(simcam::Sdk::FlyCapture2);
    return true;
}

const Error& ListingFailed()
{
    // Built once on first use and shared by every method here, so a failed listing reads the same
    // whichever call met it.
    static const Error error(ERROR_FAILED, "Simulated failure of the camera listing");
    return error;
}

// The camera at an index of the listing, or the error that prevents it.
Error CameraAt(unsigned int index, std::shared_ptr<simcam::Camera>& camera)
{
    // An index holds only for the listing taken in this call; if the bus changes between two
    // calls, the same index may name another camera.
    std::vector<std::shared_ptr<simcam::Camera>> cameras;
    if (!ListCameras(cameras))
        return ListingFailed();
    // With two cameras, indexes 0 and 1 pass and 2 is refused; on an empty bus even 0 is refused.
    if (index >= cameras.size())
        return Error(ERROR_INVALID_PARAMETER, "No camera at index " + std::to_string(index));
    camera = cameras[index];
    return Error();
}

} // namespace

Error BusManager::GetNumOfCameras(unsigned int* count)
{
    std::vector<std::shared_ptr<simcam::Camera>> cameras;
    if (count == nullptr)
        return Error(ERROR_INVALID_PARAMETER);
    if (!ListCameras(cameras))
        return ListingFailed();
    *count = static_cast<unsigned int>(cameras.size());
    return Error();
}

Error BusManager::GetCameraFromIndex(unsigned int index, PGRGuid* guid)
{
    std::shared_ptr<simcam::Camera> camera;
    if (guid == nullptr)
        return Error(ERROR_INVALID_PARAMETER);
    const Error error = CameraAt(index, camera);
    if (error == ERROR_OK)
        *guid = bridge::GuidOf(*camera);
    return error;
}

Error BusManager::GetCameraSerialNumberFromIndex(unsigned int index, unsigned int* serial)
{
    std::shared_ptr<simcam::Camera> camera;
    if (serial == nullptr)
        return Error(ERROR_INVALID_PARAMETER);
    const Error error = CameraAt(index, camera);
    if (error == ERROR_OK)
        *serial = camera->Spec().serial;
    return error;
}

Error BusManager::GetCameraFromSerialNumber(unsigned int serial, PGRGuid* guid)
{
    std::vector<std::shared_ptr<simcam::Camera>> cameras;
    if (guid == nullptr)
        return Error(ERROR_INVALID_PARAMETER);
    if (!ListCameras(cameras))
        return ListingFailed();
    // The first match in bus order wins if two cameras share a serial number.
    for (const auto& camera : cameras) {
        if (camera->Spec().serial == serial) {
            *guid = bridge::GuidOf(*camera);
            return Error();
        }
    }
    return Error(ERROR_NOT_FOUND, "No camera with serial number " + std::to_string(serial));
}

Error BusManager::GetInterfaceTypeFromGuid(PGRGuid* guid, InterfaceType* type)
{
    if (guid == nullptr || type == nullptr)
        return Error(ERROR_INVALID_PARAMETER);
    // This lookup does not go through ListCameras, so it must ask for the simulated failure itself
    // to fail along with the others.
    if (simcam::Bus::Instance().ListingFails())
        return ListingFailed();
    const auto camera = bridge::CameraOf(*guid);
    if (!camera)
        return Error(ERROR_NOT_FOUND, "No camera with this guid");
    *type = bridge::InterfaceOf(*camera);
    return Error();
}

} // namespace FlyCapture2
