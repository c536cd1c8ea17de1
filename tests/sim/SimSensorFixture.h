#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/SimSensorServer.h"
#include "sim/SimulatedCalibration.h"
#include "sim/SimulatedSensor.h"
#include "sim/StackRenderer.h"
#include "simcam/Bus.h"
#include "simcam/Camera.h"
#include "simcam/RemoteBackend.h"
#include "simcam/SerialRegisterBoard.h"

namespace simsensortest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr std::uint32_t kSpinnakerSerial = 31000001;
constexpr std::uint32_t kFlyCaptureSerial = 31000002;

inline sim::SimulatedSensorOptions SmallSensor(sim::SensorKind kind, std::uint32_t serial)
{
    sim::SimulatedSensorOptions options;
    options.kind = kind;
    options.sensor.serial = serial;
    options.sensor.cameraWidth = kWidth;
    options.sensor.cameraHeight = kHeight;
    options.scene = sim::Scene::TiltedPlane(500.0, 0.1, 0.05);
    return options;
}

// The frames the renderer gives for such a sensor, as raw 16-bit bytes.
inline std::vector<Bytes> RendererFrames(const sim::SimulatedSensorOptions& options)
{
    const sim::RenderOptions render = sim::SimulatedSensor::RenderOptionsFor(options);
    const sim::RenderedStack stack =
        sim::StackRenderer(sim::SimulatedCalibration(render.width, render.height, options.sensor.geometry), render)
            .Render(options.scene);
    std::vector<Bytes> frames;
    for (const cv::Mat& frame : stack.frames)
        frames.emplace_back(frame.datastart, frame.dataend);
    return frames;
}

// Takes every complete frame from the camera's delivery thread, before the camera asks for the
// next one (the retrieval queue would drop the oldest of a stack delivered faster than a test
// retrieves it, and an unplugged camera keeps none). Frames cut off by a closing connection are
// left out.
class FrameCollector {
public:
    simcam::FrameCallback Callback()
    {
        return [this](const simcam::FramePtr& frame) {
            if (frame->incomplete)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(frame->pixels);
            arrived_.notify_all();
        };
    }
    // The frames once `count` came, or those that came within the bound.
    std::vector<Bytes> Wait(std::size_t count, std::chrono::milliseconds bound = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, bound, [&] { return frames_.size() >= count; });
        return frames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Bytes> frames_;
};

// A camera mirrored from the simulator, connected and capturing full 16-bit frames on trigger,
// into the collector or (without one) for retrieval.
inline std::shared_ptr<simcam::Camera> CapturingCamera(simcam::Sdk sdk, FrameCollector* collector = nullptr)
{
    const auto cameras = simcam::Bus::Instance().Cameras(sdk);
    if (cameras.size() != 1)
        return nullptr;
    const auto camera = cameras.front();
    simcam::TriggerState trigger;
    trigger.on = true;
    EXPECT_EQ(camera->Connect(), simcam::Status::Ok);
    EXPECT_EQ(camera->SetImageFormat({0, 0, kWidth, kHeight}, simcam::PixelFormat::Mono16), simcam::Status::Ok);
    EXPECT_EQ(camera->SetTrigger(trigger), simcam::Status::Ok);
    EXPECT_EQ(camera->StartCapture(collector ? collector->Callback() : nullptr), simcam::Status::Ok);
    return camera;
}

// Retrieves frames until `count` came or one retrieval fails; the pixels of those that came.
inline std::vector<Bytes> Retrieve(simcam::Camera& camera, int count, simcam::Status& last,
                                   std::chrono::milliseconds timeout = 5s)
{
    std::vector<Bytes> frames;
    last = simcam::Status::Ok;
    while (static_cast<int>(frames.size()) < count) {
        simcam::FramePtr frame;
        last = camera.Retrieve(timeout, frame);
        if (last != simcam::Status::Ok)
            break;
        frames.push_back(frame->pixels);
    }
    return frames;
}

// Register-board access through the camera's serial registers.
// Starts a retrieval that blocks on the camera, runs `stop` once it waits and returns how the
// retrieval ended.
template <typename Stop> simcam::Status StatusOfRetrievalBlockedDuring(simcam::Camera& camera, Stop stop)
{
    simcam::Status waited = simcam::Status::Ok;
    std::thread retrieval([&] {
        simcam::FramePtr frame;
        waited = camera.Retrieve(std::chrono::seconds(60), frame);
    });
    while (camera.WaitingRetrievals() == 0)
        std::this_thread::yield();
    stop();
    retrieval.join();
    return waited;
}

inline void SendBoardCommand(simcam::Camera& camera, const Bytes& command)
{
    constexpr std::uint32_t block = simcam::Camera::kSerialBlockOffset;
    EXPECT_EQ(camera.WriteBlock(block + simcam::SerialRegisterBoard::DataBlock, command.data(), command.size()),
              simcam::Status::Ok);
    EXPECT_EQ(camera.WriteRegister(block + simcam::SerialRegisterBoard::TransmitControl, 0), simcam::Status::Ok);
}

// The bytes the board sent, once at least `count` wait (bounded); empty when they do not come.
inline Bytes ReadBoardBytes(simcam::Camera& camera, std::size_t count)
{
    constexpr std::uint32_t block = simcam::Camera::kSerialBlockOffset;
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::uint32_t status = 0;
    do {
        if (camera.ReadRegister(block + simcam::SerialRegisterBoard::ReceiveControl, status) != simcam::Status::Ok)
            return {};
    } while ((status >> 24) < count && std::chrono::steady_clock::now() < end);
    if ((status >> 24) < count)
        return {};
    EXPECT_EQ(camera.WriteRegister(block + simcam::SerialRegisterBoard::ReceiveControl,
                                   static_cast<std::uint32_t>(count) << 16),
              simcam::Status::Ok);
    Bytes bytes(count);
    EXPECT_EQ(camera.ReadBlock(block + simcam::SerialRegisterBoard::DataBlock, bytes.data(), bytes.size()),
              simcam::Status::Ok);
    return bytes;
}

// The bus mirrors the simulator at `endpoint`; the in-process backend again afterwards.
class RemoteBusTest : public ::testing::Test {
protected:
    void UseSimulator(const std::string& endpoint)
    {
        simcam::Bus::Instance().SetBackend(std::make_unique<simcam::RemoteBackend>(endpoint));
    }
    void TearDown() override { simcam::Bus::Instance().SetBackend(nullptr); }
};

} // namespace simsensortest
