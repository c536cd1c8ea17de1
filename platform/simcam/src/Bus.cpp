/*
 * Keeps the cameras on the simulated bus and a backend that brings the list up to date. A listing
 * runs the backend first, then copies out the cameras the asking SDK sees. mutex_ guards the list,
 * the backend pointer and the count of listings to fail. It is released before the backend or a
 * camera's Unplug is called, since either may lead back to the bus.
 */
#include "simcam/Bus.h"

#include "simcam/RemoteBackend.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace simcam {

namespace {

// The cameras tests add are all there is.
class InProcessBackend : public Backend {
public:
    void Refresh(Bus&) override {}
};

} // namespace

// The simulator process QOR_SIMSENSOR names, when it names one; otherwise the cameras tests add.
Bus::Bus()
{
    std::unique_ptr<Backend> remote = RemoteBackend::FromEnvironment();
    if (remote)
        backend_ = std::move(remote);
    else
        backend_ = std::make_shared<InProcessBackend>();
}

Bus& Bus::Instance()
{
    // Built at the first call, which is also when the environment is read to choose the backend.
    static Bus bus;
    return bus;
}

std::shared_ptr<Camera> Bus::Add(CameraSpec spec)
{
    auto camera = std::make_shared<Camera>(std::move(spec));
    // Has to follow make_shared: the board is given weak_from_this(), which is still empty inside
    // the constructor.
    camera->AttachBoardIfFlyCaptureType();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& present : cameras_) {
        if (present->Spec().serial == camera->Spec().serial)
            throw std::invalid_argument("Camera serial already on the bus: " + std::to_string(present->Spec().serial));
    }
    cameras_.push_back(camera);
    return camera;
}

bool Bus::Remove(std::uint32_t serial)
{
    std::shared_ptr<Camera> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find_if(cameras_.begin(), cameras_.end(),
                                  [serial](const auto& camera) { return camera->Spec().serial == serial; });
        if (found == cameras_.end())
            return false;
        removed = *found;
        cameras_.erase(found);
    }
    // Unplug may join the delivery thread, whose callback could be waiting for the bus, so mutex_
    // is already free here.
    removed->Unplug();
    return true;
}

void Bus::Clear()
{
    std::vector<std::shared_ptr<Camera>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed.swap(cameras_);
        failingListings_ = 0;
    }
    for (const auto& camera : removed)
        camera->Unplug();
}

std::vector<std::shared_ptr<Camera>> Bus::Cameras(Sdk sdk)
{
    std::shared_ptr<Backend> backend;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        backend = backend_;
    }
    // RemoteBackend adds and removes cameras through the bus, which locks mutex_ again, so holding
    // it here would deadlock. The local shared_ptr keeps the backend alive if SetBackend swaps it
    // meanwhile.
    backend->Refresh(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Camera>> seen;
    std::copy_if(cameras_.begin(), cameras_.end(), std::back_inserter(seen),
                 [sdk](const auto& camera) { return SeenBy(camera->Spec().sdk, sdk); });
    return seen;
}

std::shared_ptr<Camera> Bus::Find(std::uint32_t serial) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& camera : cameras_) {
        if (camera->Spec().serial == serial)
            return camera;
    }
    return nullptr;
}

void Bus::SetBackend(std::unique_ptr<Backend> backend)
{
    std::shared_ptr<Backend> previous =
        backend ? std::shared_ptr<Backend>(std::move(backend)) : std::make_shared<InProcessBackend>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        backend_.swap(previous);
    }
    Clear(); // the cameras of the previous backend are gone with it
}

void Bus::FailNextListings(unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failingListings_ = count;
}

// Each true answer uses up one: after FailNextListings(2) two calls answer true and the third
// false.
bool Bus::ListingFails()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failingListings_ == 0)
        return false;
    --failingListings_;
    return true;
}

} // namespace simcam
