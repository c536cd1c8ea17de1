#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simcam/Bus.h"
#include "simcam/Wire.h"

namespace simcam {

class RemoteCameraLink;

// The cameras of a simulator process (sim/simsensor) on loopback: each listing asks the simulator
// for its cameras, adds the new ones to the bus (each with a connection of its own that carries its
// frames and register accesses) and removes those that are gone or whose connection closed, so a
// restarted simulator is found again.
class RemoteBackend : public Backend {
public:
    // The environment variable naming the simulator's endpoint.
    static constexpr char kEnvironment[] = "QOR_SIMSENSOR";

    // endpoint: "host:port" in 127.0.0.0/8; std::invalid_argument for anything else.
    explicit RemoteBackend(const std::string& endpoint);
    ~RemoteBackend() override;

    // The backend QOR_SIMSENSOR names; null when it is unset or refused (the reason goes to
    // standard error).
    static std::unique_ptr<Backend> FromEnvironment();

    void Refresh(Bus& bus) override;

    // One control command to the simulator ("fault <serial> <kind> [value]", ...): true when it
    // was carried out; reply holds the simulator's answer or the reason of the failure.
    static bool Command(const std::string& endpoint, const std::string& text, std::string& reply);

private:
    // The simulator's cameras; false when it cannot be reached.
    bool ListCameras(std::vector<CameraSpec>& cameras) const;
    void AddCamera(Bus& bus, CameraSpec spec);

    const wire::Endpoint endpoint_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<RemoteCameraLink>> links_;
};

} // namespace simcam
