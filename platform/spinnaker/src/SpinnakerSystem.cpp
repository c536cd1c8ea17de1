/*
 * Keeps the one shared system object and turns the cameras listed on the simulated bus into the
 * SDK's camera objects. UpdateCameras stores the current listing, and GetCameras wraps a snapshot
 * of it through CameraOf, which hands out the same object for as long as somebody holds it. Once
 * ReleaseInstance has run, listing through an old handle throws, while GetInstance makes a new
 * system.
 */
#include "SpinnakerSystem.h"

#include <map>

#include "simcam/Bus.h"

namespace Spinnaker {

namespace {

std::mutex instanceMutex;
SystemPtr instance;

// One camera object per simulated camera while anyone holds it.
std::mutex camerasMutex;
// Ordering by owner keeps a key's place in the map stable after its camera has expired.
std::map<std::weak_ptr<simcam::Camera>, std::weak_ptr<Camera>, std::owner_less<>> cameraObjects;

} // namespace

CameraPtr CameraList::GetByIndex(unsigned index) const
{
    if (index >= cameras_.size())
        throw Exception(SPINNAKER_ERR_INVALID_PARAMETER, "Camera index " + std::to_string(index) + " is not listed");
    return cameras_[index];
}

CameraPtr CameraList::GetBySerial(const std::string& serial) const
{
    for (const CameraPtr& camera : cameras_) {
        if (camera->GetUniqueID() == serial)
            return camera;
    }
    return nullptr;
}

SystemPtr System::GetInstance()
{
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (!instance)
        instance = SystemPtr(new System);
    return instance;
}

void System::ReleaseInstance()
{
    {
        // This lock ends before the reset below, which may destroy the system and mutex_ with it.
        std::lock_guard<std::mutex> lock(mutex_);
        RequireInstance();
        released_ = true;
        cameras_.clear();
    }
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (instance.get() == this)
        instance.reset();
}

void System::RequireInstance() const
{
    if (released_)
        throw Exception(SPINNAKER_ERR_INVALID_HANDLE, "The system instance has been released");
}

bool System::UpdateCameras(bool /*updateInterfaces*/)
{
    simcam::Bus& bus = simcam::Bus::Instance();
    if (bus.ListingFails())
        throw Exception(SPINNAKER_ERR_IO, "Listing the cameras failed");
    auto listed = bus.Cameras(simcam::Sdk::Spinnaker);
    std::lock_guard<std::mutex> lock(mutex_);
    RequireInstance();
    // The comparison includes order, so the same cameras listed in another order count as a
    // change.
    const bool changed = listed != cameras_;
    cameras_ = std::move(listed);
    return changed;
}

CameraList System::GetCameras(bool updateInterfaces, bool updateCameras)
{
    if (updateCameras)
        UpdateCameras(updateInterfaces);
    std::vector<std::shared_ptr<simcam::Camera>> listed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RequireInstance();
        listed = cameras_;
    }
    CameraList list;
    for (const auto& camera : listed)
        list.cameras_.push_back(CameraOf(camera));
    return list;
}

CameraPtr System::CameraOf(const std::shared_ptr<simcam::Camera>& camera)
{
    std::lock_guard<std::mutex> lock(camerasMutex);
    // Entries whose simulated camera or camera object is gone are swept out on each lookup, so the
    // map does not grow with dead cameras.
    for (auto entry = cameraObjects.begin(); entry != cameraObjects.end();)
        entry = entry->first.expired() || entry->second.expired() ? cameraObjects.erase(entry) : std::next(entry);
    // A camera not yet known gets an empty weak pointer here, whose lock yields null and leads to
    // a new object.
    std::weak_ptr<Camera>& known = cameraObjects[camera];
    CameraPtr object = known.lock();
    if (!object) {
        object = CameraPtr(new Camera(camera));
        known = object;
    }
    return object;
}

} // namespace Spinnaker
