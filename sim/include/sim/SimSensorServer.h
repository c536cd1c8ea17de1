#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimulatedSensor.h"

namespace sim {

// The simulator's endpoint for simcam's remote backend on 127.0.0.1: control connections list the
// sensors' cameras and carry fault and query commands, camera connections serve one sensor's
// camera each (sim/README.md). Every connection has its own thread; Stop (and the destructor)
// closes them all and joins every thread.
class SimSensorServer {
public:
    // Port 0: chosen by the operating system; std::runtime_error when it cannot be bound.
    explicit SimSensorServer(std::vector<std::shared_ptr<SimulatedSensor>> sensors, unsigned short port = 0);
    ~SimSensorServer();
    SimSensorServer(const SimSensorServer&) = delete;
    SimSensorServer& operator=(const SimSensorServer&) = delete;

    unsigned short Port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::vector<std::shared_ptr<SimulatedSensor>>& Sensors() const { return sensors_; }

    // Control commands: "fault <serial> <kind> [argument]", "commands <serial>" (the board's
    // commands, one a line), "log <serial>" (the camera's write log); false with the reason for
    // anything else.
    bool Command(const std::string& text, std::string& reply);

    // Closes every connection and stops accepting, as a simulator that went away.
    void Stop();

private:
    void Accept();
    void Serve(const std::shared_ptr<PeerConnection>& peer);
    void ServeControl(PeerConnection& peer);
    std::shared_ptr<SimulatedSensor> Find(std::uint32_t serial) const;
    simcam::wire::Message ListReply() const;
    void ReapFinished();

    struct Session {
        std::shared_ptr<PeerConnection> peer;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    const std::vector<std::shared_ptr<SimulatedSensor>> sensors_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<Session> sessions_;
    std::thread acceptThread_;
};

} // namespace sim
