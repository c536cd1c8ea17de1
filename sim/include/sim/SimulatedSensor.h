#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/FakeNetworkBoard.h"
#include "sim/Scene.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SensorLight.h"
#include "sim/StackRenderer.h"
#include "simcam/RegisterDevice.h"
#include "simcam/SerialRegisterBoard.h"
#include "simcam/Types.h"
#include "simcam/Wire.h"

namespace sim {

// Which board a sensor has: behind its camera's serial registers, or on the network.
enum class SensorKind { FlyCapture, Spinnaker };

struct SimulatedSensorOptions {
    SensorKind kind = SensorKind::Spinnaker;
    SimSensor sensor; // identity, camera size, head geometry, measuring volume
    Scene scene = Scene::Plane(500.0);
    int frameCount = 16;              // frames of one stack
    std::string model;                // camera model; empty: the kind's 2448 x 2048 model
    std::string databasePath;         // where the sensor's database file is written; empty: not written
    unsigned short boardPort = 0;     // network board's command port (0: chosen by the system)
    unsigned short discoveryPort = 0; // network board's discovery port (0: chosen by the system)
    double noise = 0.0;               // deviation of each frame's noise, as a fraction of full scale
    unsigned int seed = 1;            // seed of the first frame's noise; each frame served adds one
};

// One connection of the simulator: a lock serialises its senders.
class PeerConnection {
public:
    explicit PeerConnection(simcam::wire::Connection connection) : connection_(std::move(connection)) {}
    bool Send(const simcam::wire::Message& message);
    bool SendPart(const simcam::wire::Message& message, std::size_t count);
    bool Receive(simcam::wire::Message& message, std::chrono::milliseconds timeout);
    void Shutdown() { connection_.Shutdown(); }

private:
    std::mutex sendMutex_;
    simcam::wire::Connection connection_;
};

// One whole simulated sensor: calibration, database, scene and renderer, the camera that simcam's
// remote backend mirrors, and its board (the register board behind the camera, or a network board
// on loopback). A trigger on the board sends the attached camera connection a trigger of one
// stack; its frame requests then get the stack's frames one by one, rendered once per pixel
// format. Faults are played on request (Fault).
class SimulatedSensor : public simcam::FrameTrigger, public std::enable_shared_from_this<SimulatedSensor> {
public:
    // Builds the sensor; call Start once it is owned by a shared pointer. Throws
    // std::invalid_argument for options no sensor has and std::runtime_error when the database
    // cannot be written or a board port cannot be bound.
    static std::shared_ptr<SimulatedSensor> Create(const SimulatedSensorOptions& options);
    ~SimulatedSensor() override;

    // How the sensor renders its stacks (in Mono16): its size and frame count, and the stripe
    // numbering the library's built-in settings decode.
    static RenderOptions RenderOptionsFor(const SimulatedSensorOptions& options);

    const SimulatedSensorOptions& Options() const { return options_; }
    std::uint32_t Serial() const { return options_.sensor.serial; }
    simcam::CameraSpec CameraSpec() const;
    const std::vector<std::uint8_t>& Database() const { return database_; }
    // The network board (Spinnaker kind) or null.
    FakeNetworkBoard* NetworkBoard() const { return networkBoard_.get(); }

    // The sensor's triggers go to this camera connection from now on (before it is told it is
    // accepted, so no trigger sent after the greeting is missed).
    void AttachCamera(const std::shared_ptr<PeerConnection>& peer);
    // Serves the attached camera connection until it closes.
    void ServeCamera(const std::shared_ptr<PeerConnection>& peer);

    // Plays a fault ("late-reply", "no-reply", "garbage", "close-mid-transfer", "close-mid-frame",
    // "drop-frames", "overheat", "exit-mid-stack", "clear"); answers false with the reason for a
    // fault it does not know or cannot play.
    bool Fault(const std::string& kind, const std::string& argument, std::string& reply);
    // Runs when a stack reaches the frame an exit-mid-stack fault names (the program exits there).
    void SetExitHandler(std::function<void()> handler);
    // Board commands received: network command lines, or register-board commands in hexadecimal.
    std::vector<std::string> BoardCommands() const;
    // The write log lines the mirrored camera reported.
    std::vector<std::string> CameraLog() const;

    void TriggerFrames(unsigned count, std::function<void()> done) override;
    void SetStreaming(bool streaming) override;

private:
    explicit SimulatedSensor(const SimulatedSensorOptions& options);
    void Start();
    void OnBoardCommand(const std::string& name, const std::string& value);
    // Follows the LED commands the register board received since the last call.
    void FollowRegisterCommands();
    // Answers one request of the camera connection; false when the connection is to close.
    bool Answer(PeerConnection& peer, const simcam::wire::Message& request);
    bool AnswerFrame(PeerConnection& peer, std::uint32_t id, simcam::wire::Reader& reader);
    bool AnswerRegisters(PeerConnection& peer, const simcam::wire::Message& request, std::uint32_t id,
                         simcam::wire::Reader& reader);
    void ReleaseLateAcknowledges();
    void SendEvent(const simcam::wire::Message& message);
    // The frame a request asks for: frame `index` of the stack when triggered, else the lit frame.
    cv::Mat FrameFor(simcam::PixelFormat format, int index, bool triggered, double exposureUs, double gainDb);

    const SimulatedSensorOptions options_;
    const qor::CalibrationDataImpl calibration_;
    const std::vector<std::uint8_t> database_;
    std::shared_ptr<simcam::SerialRegisterBoard> registerBoard_;
    std::unique_ptr<FakeNetworkBoard> networkBoard_;

    const StackRenderer renderer_;
    std::mutex renderMutex_;
    RenderedStack geometry_; // rendered at the first frame asked for
    // Frames rendered at one light and format (without noise): a stack is rendered once per light.
    PixelFormat cachedFormat_ = PixelFormat::Mono16;
    FrameLight cachedLight_;
    std::map<int, cv::Mat> cachedFrames_;
    unsigned int framesServed_ = 0;

    mutable std::mutex mutex_;
    std::shared_ptr<PeerConnection> peer_;
    std::deque<std::function<void()>> stacksPending_; // done callbacks of triggers sent
    int cursor_ = 0;                                  // next frame of the stack
    unsigned dropFrames_ = 0;
    bool closeMidFrame_ = false;
    int exitAfterFrames_ = -1;
    bool lateAcknowledges_ = false;
    std::chrono::milliseconds lateDelay_{500};
    std::chrono::steady_clock::time_point lateSince_;
    std::function<void()> exitHandler_;
    std::vector<std::string> cameraLog_;
    SensorLight light_;
    std::size_t registerCommandsSeen_ = 0;
};

} // namespace sim
