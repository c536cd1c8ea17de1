#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "simcam/Camera.h"
#include "simcam/Types.h"

namespace simcam {

class Bus;

// Where the bus's cameras come from. The in-process backend has only the cameras tests add; a
// backend that mirrors the cameras of a simulator process (named by QOR_SIMSENSOR) adds and
// unplugs cameras on each Refresh.
class Backend {
public:
    virtual ~Backend() = default;
    // Called before every listing.
    virtual void Refresh(Bus& bus) = 0;
};

// The process-wide registry of simulated cameras that both camera SDK stand-ins enumerate.
class Bus {
public:
    static Bus& Instance();

    // Adds a camera (FlyCapture-type cameras get their register board); throws
    // std::invalid_argument for a serial already on the bus.
    std::shared_ptr<Camera> Add(CameraSpec spec);
    // Unplugs and removes a camera; false when the serial is not on the bus.
    bool Remove(std::uint32_t serial);
    // Unplugs and removes every camera.
    void Clear();
    // The cameras an SDK sees, in the order they were added.
    std::vector<std::shared_ptr<Camera>> Cameras(Sdk sdk);
    std::shared_ptr<Camera> Find(std::uint32_t serial) const;

    // Replaces the backend (null: the in-process one) and unplugs every camera on the bus.
    void SetBackend(std::unique_ptr<Backend> backend);

    // Fault of the bus itself: the next `count` listings by an SDK fail.
    void FailNextListings(unsigned count);
    // Consumes one failing listing; true when this listing is to fail.
    bool ListingFails();

private:
    Bus();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Camera>> cameras_;
    std::shared_ptr<Backend> backend_;
    unsigned failingListings_ = 0;
};

} // namespace simcam
