// Stack acquisition speed: 2448 x 2048 12-bit packed frames from a simulated camera, delivered as
// fast as the camera layer can, assembled into 28-frame stacks by the image stack grabber (every
// frame unpacked to 16 bits on the way, as in a real grab).
//
// The camera (a Grasshopper3 5 MP model on the simulated bus, in this process) sits under the
// FlyCapture2 layer and the device of its kind; its register board answers every software trigger
// with the 28 frames of one stack, which the camera renders back to back on its delivery thread,
// each a copy of one packed image. Per row:
//   fps             frames per second through the whole chain (trigger to returned stack)
//   latency_ms      mean time from handing the stack's last frame to the grabber until Grab returns
//   latency_max_ms  the worst of those
//   grab_ms/frame   time the delivery thread spends in the grabber's frame handler per frame
//   x_copy          grab_ms/frame over the time of one copy of the frame's bytes, measured in
//                   the same run
//   lost            frames missing from the stacks (stacks that came back empty or short)
//
//   grab_bench [benchmark flags]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "FlyCapture2.h"
#include "device/DeviceFlyCapImpl.h"
#include "device/ImageStackGrabberImpl.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"
#include "simcam/Bus.h"
#include "simcam/SerialRegisterBoard.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kWidth = 2448;
constexpr unsigned kHeight = 2048;
constexpr unsigned kFramesPerStack = 28;
constexpr std::uint32_t kSerial = 15170001;

double Milliseconds(Clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// One packed 12-bit image with non-zero bytes.
std::vector<std::uint8_t> PackedImage()
{
    std::vector<std::uint8_t> image(std::size_t(kWidth) * kHeight * 3 / 2);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    return image;
}

// The camera and its register board alone on the simulated bus, for as long as it lives.
class SimulatedCamera {
public:
    SimulatedCamera()
    {
        simcam::Bus::Instance().Clear();
        simcam::CameraSpec spec;
        spec.serial = kSerial;
        spec.model = "Grasshopper3 GS3-U3-51S5M";
        spec.sensorWidth = kWidth;
        spec.sensorHeight = kHeight;
        spec.source = [image = PackedImage()](const simcam::FrameRequest&) { return image; };
        simcam::Bus::Instance().Add(spec)->Board()->SetStackImages(kFramesPerStack);
    }
    ~SimulatedCamera() { simcam::Bus::Instance().Clear(); }
    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    static std::uint32_t FrameBytes() { return kWidth * kHeight * 3 / 2; }
};

// The device of the camera's kind, connected, with settings in the mode "Regular_28". The board
// link looks for replies every millisecond.
std::shared_ptr<qor::DeviceFlyCapImpl> ConnectedDevice()
{
    FlyCapture2::PGRGuid guid;
    FlyCapture2::BusManager().GetCameraFromSerialNumber(kSerial, &guid);
    qor::DeviceFlyCapImpl::Timing timing;
    timing.link.receivePoll = std::chrono::milliseconds(1);
    timing.link.readyPoll = std::chrono::milliseconds(1);
    auto device = std::make_shared<qor::DeviceFlyCapImpl>(guid, kSerial, FlyCapture2::INTERFACE_USB3, timing);
    auto settings = std::make_shared<qor::SensorSettingsImpl>();
    settings->Set("StackAcquisition:Mode", "Regular_28");
    device->SetSettings(settings);
    device->Connect();
    return device;
}

// The stack grabber, timing how long the camera's thread spends in its frame handler and when
// the last frame was handed over.
class TimedGrabber : public qor::ImageStackGrabberImpl {
public:
    explicit TimedGrabber(qor::StackGrabberTiming timing) : ImageStackGrabberImpl(qor::Normal, std::move(timing)) {}

    void OnFrameReady(const qor::IFramePtr& frame) override
    {
        const Clock::time_point handed = Clock::now();
        lastFrameHandedAt_ = handed;
        ImageStackGrabberImpl::OnFrameReady(frame);
        handlerTicks_ += (Clock::now() - handed).count();
    }

    // When the latest frame was handed to the grabber.
    Clock::time_point LastFrameHandedAt() const { return lastFrameHandedAt_.load(); }
    // Time spent in the frame handler since the last reset.
    Clock::duration HandlerTime() const { return Clock::duration(handlerTicks_.load()); }
    void ResetHandlerTime() { handlerTicks_ = 0; }

private:
    std::atomic<Clock::time_point> lastFrameHandedAt_{Clock::time_point()};
    std::atomic<Clock::rep> handlerTicks_{0};
};

// Milliseconds of one copy of n bytes between two buffers already in memory (best of 20).
double CopyMilliseconds(std::size_t n)
{
    std::vector<unsigned char> source(n, 1), target(n, 0);
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
        const Clock::time_point start = Clock::now();
        std::memcpy(target.data(), source.data(), n);
        benchmark::DoNotOptimize(target.data());
        best = std::min(best, Milliseconds(Clock::now() - start));
    }
    return best;
}

void BM_StackGrab(benchmark::State& state)
{
    qor::DeviceModeHelper::SetCamSettingsLoaded(true);
    SimulatedCamera camera;
    const std::shared_ptr<qor::DeviceFlyCapImpl> device = ConnectedDevice();
    qor::StackGrabberTiming timing;
    timing.startPause = std::chrono::milliseconds(0);
    timing.ledPause = std::chrono::milliseconds(0);
    auto grabber = std::make_shared<TimedGrabber>(timing);
    grabber->CaptureDevice(device);
    grabber->Start();
    benchmark::DoNotOptimize(grabber->Grab(false)); // warm-up: threads, allocator

    grabber->ResetHandlerTime();
    std::uint64_t frames = 0, lost = 0, stacks = 0;
    double latencySum = 0.0, latencyMax = 0.0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        const qor::IImageStackPtr stack = grabber->Grab(false);
        const double latency = Milliseconds(Clock::now() - grabber->LastFrameHandedAt());
        const std::uint32_t size = stack ? stack->Size() : 0;
        frames += size;
        lost += kFramesPerStack - size;
        ++stacks;
        latencySum += latency;
        latencyMax = std::max(latencyMax, latency);
    }
    const double elapsedMs = Milliseconds(Clock::now() - start);
    grabber->Stop();
    const double handlerMsPerFrame = Milliseconds(grabber->HandlerTime()) / double(stacks * kFramesPerStack);
    grabber.reset();
    device->Disconnect();

    state.counters["fps"] = double(frames) * 1000.0 / elapsedMs;
    state.counters["latency_ms"] = latencySum / double(stacks);
    state.counters["latency_max_ms"] = latencyMax;
    state.counters["grab_ms/frame"] = handlerMsPerFrame;
    state.counters["x_copy"] = handlerMsPerFrame / CopyMilliseconds(SimulatedCamera::FrameBytes());
    state.counters["lost"] = double(lost);
}

BENCHMARK(BM_StackGrab)->Name("2448x2048x28/stack_grab")->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
