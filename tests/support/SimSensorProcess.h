#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qortest {

// The simsensor program, started for one test: the constructor waits (bounded) for its ready
// line, the destructor stops it (SIGTERM, then SIGKILL when it does not go) and reaps it. When the
// thread that started it ends first (the test aborted or was killed), the program is killed with
// it: start it on a thread that outlives it.
class SimSensorProcess {
public:
    // One sensor of the ready lines: its key=value fields (serial, kind, endpoint, board,
    // discovery, width, height, frames, database).
    using Sensor = std::map<std::string, std::string>;

    // arguments: simsensor's options (--sensor ..., --fault ..., --dir ...). Throws
    // std::runtime_error when the program does not get ready within the time-out.
    explicit SimSensorProcess(const std::vector<std::string>& arguments,
                              std::chrono::milliseconds readyTimeout = std::chrono::seconds(60));
    ~SimSensorProcess();
    SimSensorProcess(const SimSensorProcess&) = delete;
    SimSensorProcess& operator=(const SimSensorProcess&) = delete;

    // "127.0.0.1:port", the value for QOR_SIMSENSOR.
    const std::string& Endpoint() const { return endpoint_; }
    const std::vector<Sensor>& Sensors() const { return sensors_; }
    pid_t Pid() const { return pid_; }

    // A control command ("fault <serial> <kind> [arg]", "commands <serial>", "log <serial>");
    // throws std::runtime_error with the program's reason when it fails.
    std::string Command(const std::string& text) const;
    // Sends the signal and waits (bounded) for the program to end; its exit status, or 128 +
    // signal when a signal ended it, or -1 when it did not end in time.
    int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits (bounded) for the program to end by itself; as Stop.
    int Wait(std::chrono::milliseconds timeout);

    // A free port of 127.0.0.1 below the system's range for outgoing connections, for a
    // simulator that a test restarts on its port: a port the system chose itself could be taken
    // by another process's outgoing connection between the stop and the restart.
    static std::string RestartablePort();

private:
    void ReadReadyLines(int out, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::string endpoint_;
    std::vector<Sensor> sensors_;
};

} // namespace qortest
