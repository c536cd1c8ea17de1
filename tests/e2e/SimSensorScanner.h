#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Mirelta3D.h"
#include "settings/ScopedWorkingDirectory.h"
#include "sim/StackRenderer.h"
#include "support/ScopedEnvironment.h"
#include "support/SimSensorProcess.h"
#include "support/TempDir.h"

namespace e2e {

using namespace std::chrono_literals;

// One sensor of the simsensor program: its kind, serial and camera size. Every sensor of these
// tests looks at the same tilted plane.
struct SensorSpec {
    enum class Kind { Spinnaker, FlyCapture };
    Kind kind = Kind::Spinnaker;
    std::uint32_t serial = 0;
    int width = 320;
    int height = 256;
    std::string keys{}; // further --sensor keys, ",key=value" each (a scene here replaces the plane)

    // simsensor's --sensor value.
    std::string Argument() const;
    // What the sensor records of its scene, with the surface point each pixel sees. It builds
    // default settings, which put the built-in camera modes back into the process's mode table:
    // take it before connecting.
    sim::RenderedStack Truth() const;
};

const SensorSpec kSpinnaker{SensorSpec::Kind::Spinnaker, 41000001};
const SensorSpec kFlyCapture{SensorSpec::Kind::FlyCapture, 41000002};

// The scanner C API against the simsensor program: the camera bus mirrors simsensor, the board
// links point at its boards on loopback with short time-outs, and the scanners still connected at
// the end are disconnected.
class SimSensorScannerTest : public ::testing::Test {
public:
    SimSensorScannerTest();
    ~SimSensorScannerTest() override;

    // Starts simsensor with these sensors and further options (--fault ...). A running one is
    // stopped first; the port of the previous one is used again, so a restart is the same
    // endpoint.
    void StartSimSensor(const std::vector<SensorSpec>& sensors, const std::vector<std::string>& options = {});
    // Connects the sensor through the scanner C API (a network board at its board port; a
    // register board passes without a check); null when the connect failed. A network board's
    // factory settings size its stack modes to its camera; for a register-board device the current
    // mode's region is set to the (small) sensor through the class interface, as its factory
    // tables would have it.
    void* Connect(const SensorSpec& sensor);
    // Disconnects a handle Connect gave; its result.
    int Disconnect(void* handle);
    // Loads the sensor database: a network board's from the board (into the test's folder), a register board's from the
    // file simsensor wrote.
    int LoadDatabase(void* handle, const SensorSpec& sensor);
    // A read command's answer; the result goes to `result`.
    static std::string Read(void* handle, const std::string& command, int* result = nullptr);
    // Stack mode, acquisition started, a software trigger: the result of the first failing write.
    static int TriggerStack(void* handle);
    // The point cloud of the last trigger, checked against the sensor's truth.
    static void ExpectPointCloudOnTruth(void* handle, const sim::RenderedStack& truth, int timeoutMs = 0);

    // The lines of the scanner's function log (kept in the test's folder) that hold `text`.
    std::vector<std::string> LogLines(const std::string& text) const;

    // The fields of simsensor's ready line for the sensor.
    const qortest::SimSensorProcess::Sensor& ReadyLine(const SensorSpec& sensor) const;

    qortest::TempDir dir;
    // The board links write the board's settings files into the working directory.
    qortest::ScopedWorkingDirectory workingDirectory{dir.path()};
    std::unique_ptr<qortest::SimSensorProcess> simsensor;
    qortest::ScopedEnvironment environment;

private:
    std::string port_ = qortest::SimSensorProcess::RestartablePort();
    std::vector<void*> handles_;
};

// Milliseconds since `start`.
long long MillisecondsSince(std::chrono::steady_clock::time_point start);

} // namespace e2e
