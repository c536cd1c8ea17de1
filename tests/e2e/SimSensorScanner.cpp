/*
 * Runs the scanner C API against a simulated sensor program that is started as a process of its
 * own. The fixture's constructor puts short waits, a log folder and loopback addresses in place;
 * StartSimSensor then launches the program and points the process-wide camera bus at it, and after
 * that a test connects, loads the database and triggers, in this order. Handles that Connect gave
 * are kept in a list, so the destructor can disconnect what a test left open. The expected
 * geometry comes from rendering the same tilted plane in the test process.
 */
#include "SimSensorScanner.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "qor/IDevice.h"
#include "qor/ISettings.h"
#include "scanner/PointCloudTruth.h"
#include "scanner/ScannerRegistry.h"
#include "sim/Scene.h"
#include "sim/SimulatedCalibration.h"
#include "sim/SimulatedSensor.h"
#include "simcam/Bus.h"
#include "simcam/RemoteBackend.h"

namespace e2e {

namespace {

// The stack of the scanner's stack mode 1: sixteen fringe frames.
constexpr int kFrames = 28;

// The scene as simsensor's --sensor key and as the renderer's.
const char* const kSceneText = "tilted:480:0.25:-0.15";
sim::Scene TestScene()
{
    // These numbers must stay equal to those in kSceneText: the program renders from the text, the
    // expected truth from this object, and a difference would show up as a point cloud that misses
    // its truth.
    return sim::Scene::TiltedPlane(480.0, 0.25, -0.15);
}

// The scanner's own waits, short: the connection poll every 10 ms, a stack grab gives up after
// five seconds without a frame (simsensor renders a stack when its first frame is asked for).
DeviceInterfaceTiming ShortTiming()
{
    DeviceInterfaceTiming timing;
    timing.pollInterval = 10ms;
    timing.stackGrabber.frameTimeout = 5000ms;
    timing.stackGrabber.waitSlice = 10ms;
    timing.stackGrabber.startPause = 50ms;
    timing.stackGrabber.ledPause = 10ms;
    return timing;
}

} // namespace

std::string SensorSpec::Argument() const
{
    // For kSpinnaker this gives
    // "spinnaker,serial=41000001,width=320,height=256,frames=28,scene=tilted:480:0.25:-0.15".
    // `keys` is appended as it stands, so a non-empty one has to begin with its own comma.
    return std::string(kind == Kind::Spinnaker ? "spinnaker" : "flycapture") + ",serial=" + std::to_string(serial) +
           ",width=" + std::to_string(width) + ",height=" + std::to_string(height) +
           ",frames=" + std::to_string(kFrames) + ",scene=" + kSceneText + keys;
}

sim::RenderedStack SensorSpec::Truth() const
{
    // Size and frame count are the ones Argument() sends to the program, so both renderings match
    // pixel by pixel. `keys` is not read here: a scene given there does not change this truth.
    sim::SimulatedSensorOptions options;
    options.sensor.cameraWidth = width;
    options.sensor.cameraHeight = height;
    options.frameCount = kFrames;
    return sim::StackRenderer(sim::SimulatedCalibration(width, height, options.sensor.geometry),
                              sim::SimulatedSensor::RenderOptionsFor(options))
        .Render(TestScene());
}

SimSensorScannerTest::SimSensorScannerTest()
{
    // The registry is shared by the whole process, so this factory stays in force until the
    // destructor puts empty ones back.
    ScannerRegistry::Instance().SetFactories(
        [](std::shared_ptr<ScannerBackend> backend) {
            return std::make_shared<DeviceInterface>(std::move(backend), ShortTiming());
        },
        {});
    // The function log goes to the test's folder, so a test can show what the scanner reported.
    qortest::WriteFile(dir.file("Mirelta3DDllDebug.txt"), "filename=" + dir.file("scanner.log") + "\n");
    DeviceInterface::SetDebugControlDirectory(dir.path());
    // Discovery and the board links stay on loopback, with waits short enough for a test.
    environment.Set("QOR_BOARD_BROADCAST", "127.0.0.1");
    environment.Set("QOR_BOARD_LOCAL_ADDRESSES", "127.0.0.1");
    environment.Set("QOR_BOARD_LOCAL_DISCOVERY_PORT", "0");
    environment.Set("QOR_BOARD_DEFAULT_IP", "127.0.0.1");
    environment.Set("QOR_BOARD_COMMAND_TIMEOUT_MS", "1000");
    environment.Set("QOR_BOARD_STOP_PAUSE_MS", "0");
}

SimSensorScannerTest::~SimSensorScannerTest()
{
    // Members are destroyed after this body, so the simulator process is still there while the
    // open handles are disconnected. The bus loses its backend after that, which keeps a following
    // test from using an endpoint that has gone.
    for (void* handle : handles_)
        Mirelta3D_Disconnect(handle);
    simcam::Bus::Instance().SetBackend(nullptr);
    ScannerRegistry::Instance().SetFactories({}, {});
    DeviceInterface::SetDebugControlDirectory({});
}

void SimSensorScannerTest::StartSimSensor(const std::vector<SensorSpec>& sensors,
                                          const std::vector<std::string>& options)
{
    // The old process has to end before the new one is constructed, because both use `port_`.
    // Assigning the new pointer directly would start the second while the first still holds the
    // port.
    simsensor.reset();
    std::vector<std::string> arguments{"--port", port_, "--dir", dir.path().string()};
    for (const auto& sensor : sensors) {
        arguments.push_back("--sensor");
        arguments.push_back(sensor.Argument());
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    simsensor = std::make_unique<qortest::SimSensorProcess>(arguments);
    simcam::Bus::Instance().SetBackend(std::make_unique<simcam::RemoteBackend>(simsensor->Endpoint()));
    for (const auto& sensor : simsensor->Sensors()) {
        if (sensor.at("kind") == "spinnaker")
            environment.Set("QOR_BOARD_DISCOVERY_PORT", sensor.at("discovery"));
    }
}

// Serials are compared as text, since the ready line holds strings. An unknown serial throws
// instead of giving an empty line, so a sensor that was not passed to StartSimSensor is named in
// the failure. The reference must not be kept across a restart.
const qortest::SimSensorProcess::Sensor& SimSensorScannerTest::ReadyLine(const SensorSpec& sensor) const
{
    for (const auto& line : simsensor->Sensors()) {
        if (line.at("serial") == std::to_string(sensor.serial))
            return line;
    }
    throw std::runtime_error("simsensor has no sensor " + std::to_string(sensor.serial));
}

void* SimSensorScannerTest::Connect(const SensorSpec& sensor)
{
    std::string port = "1"; // nothing listens there
    if (sensor.kind == SensorSpec::Kind::Spinnaker) {
        const std::string& board = ReadyLine(sensor).at("board");
        port = board.substr(board.rfind(':') + 1);
    }
    // A board on loopback accepts at once; a check that fails waits its whole time-out.
    void* handle = Mirelta3D_Connect("127.0.0.1", port.c_str(), 200);
    if (!handle)
        return nullptr;
    // Recorded before the region is set, so the destructor disconnects the handle even if a step
    // below throws.
    handles_.push_back(handle);
    if (sensor.kind == SensorSpec::Kind::FlyCapture) {
        auto* device = static_cast<qor::IDevice*>(handle);
        // The mode name is read from the device's own settings, so the region goes to the mode in
        // effect: offset 0,0 and 320 by 256 for kFlyCapture.
        device->SetCamSettings(device->GetSettings()->Get("StackAcquisition:Mode"),
                               qor::CamSettings{0, 0, std::uint32_t(sensor.width), std::uint32_t(sensor.height), 0});
    }
    return handle;
}

int SimSensorScannerTest::Disconnect(void* handle)
{
    // The handle leaves the list before the call and whatever the call answers, so the destructor
    // does not disconnect it a second time.
    handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
    return Mirelta3D_Disconnect(handle);
}

int SimSensorScannerTest::LoadDatabase(void* handle, const SensorSpec& sensor)
{
    if (sensor.kind == SensorSpec::Kind::FlyCapture)
        return Mirelta3D_WriteData(handle, ("SetLoadSdb=" + ReadyLine(sensor).at("database")).c_str());
    // The folder has to be set before the load; if that write fails, its code is returned and no
    // load is tried.
    const int path = Mirelta3D_WriteData(handle, ("SetSdbPath=" + dir.path().string() + "/").c_str());
    return path != 0 ? path : Mirelta3D_WriteData(handle, "SetLoadSdbFromSensor");
}

std::vector<std::string> SimSensorScannerTest::LogLines(const std::string& text) const
{
    // The file is read from its start at each call. If it does not exist yet, the first getline
    // fails and the list stays empty.
    std::vector<std::string> lines;
    std::ifstream log(dir.file("scanner.log"));
    for (std::string line; std::getline(log, line, '\r');) { // the log ends its lines with '\r'
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

std::string SimSensorScannerTest::Read(void* handle, const std::string& command, int* result)
{
    // Zeroed first, so a command that writes nothing reads as an empty string. The returned string
    // ends at the first zero byte.
    char buffer[4096] = {};
    const int read = Mirelta3D_ReadData(handle, command.c_str(), buffer, sizeof(buffer));
    if (result)
        *result = read;
    return buffer;
}

int SimSensorScannerTest::TriggerStack(void* handle)
{
    // The order matters: the mode is chosen before acquisition starts, and the trigger needs a
    // running acquisition. A result of 0 means that the three writes were accepted; the point
    // cloud is fetched separately.
    for (const char* command : {"SetCameraMode=1", "SetAcquisitionStart=1", "SetTriggerSoftware"}) {
        const int result = Mirelta3D_WriteData(handle, command);
        if (result != 0)
            return result;
    }
    return 0;
}

void SimSensorScannerTest::ExpectPointCloudOnTruth(void* handle, const sim::RenderedStack& truth, int timeoutMs)
{
    // The namespace is needed, as the bare name would find this member function instead of the
    // shared helper. The helper supplies the buffers and their size; the lambda adds the handle
    // and the time-out.
    qortest::ExpectPointCloudOnTruth(
        [&](PointCloudBuffers& buffers, int size) {
            return Mirelta3D_GetPointCloud(handle, &buffers, size, "C", timeoutMs);
        },
        truth);
}

long long MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    // The cast drops fractions: 1.9 ms counts as 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace e2e
