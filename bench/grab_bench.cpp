// Stack acquisition speed: 2448 x 2048 12-bit packed frames, fed as fast as a camera stand-in
// can deliver them from its own thread, assembled into 28-frame stacks by the image stack grabber
// (every frame unpacked to 16 bits on the way, as in a real grab).
//
// The camera stand-in answers each software trigger with the 28 frames of one stack, each a
// copy of one packed image, as a camera layer hands out its images. Per row:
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
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "FlyCapture2Image.h"
#include "core/FrameFlyCapImpl.h"
#include "device/ImageStackGrabberImpl.h"
#include "device/LinkedDevice.h"

namespace {

using Clock = std::chrono::steady_clock;
using Command = qor::SerialPort::Command;

constexpr unsigned kWidth = 2448;
constexpr unsigned kHeight = 2048;
constexpr unsigned kFramesPerStack = 28;

double Milliseconds(Clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// A camera with a network board that answers every software trigger with the frames of one
// stack, delivered back to back from its own thread.
class StreamingCamera : public qortest::LinkedDevice {
public:
    StreamingCamera()
        : LinkedDevice(qor::SerialPort::DeviceVendor::Spinnaker),
          image_(kHeight, kWidth, FlyCapture2::PIXEL_FORMAT_RAW12)
    {
        SetModelName("Oryx ORX-10G-51S5M");
        for (unsigned i = 0; i < image_.GetDataSize(); ++i)
            image_.GetData()[i] = static_cast<unsigned char>(i * 7 + i / 4096);
        worker_ = std::thread([this] { Deliver(); });
    }
    ~StreamingCamera() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    bool Connected() const override { return true; }
    void StartCapture() override { SetCapturing(true); }
    void StopCapture() override { SetCapturing(false); }

    std::uint32_t FrameBytes() const { return image_.GetDataSize(); }
    // When the last frame of the latest trigger was handed to the grabber.
    Clock::time_point LastFrameHandedAt() const { return lastFrameHandedAt_.load(); }
    // Time the delivery thread spent in the frame handler since the last reset.
    Clock::duration HandlerTime() const { return Clock::duration(handlerTicks_.load()); }
    void ResetHandlerTime() { handlerTicks_ = 0; }

protected:
    BoardReply SendNetworkCommand(Command command, const std::string&) override
    {
        if (command == Command::SetTriggerSoftware) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pending_ += kFramesPerStack;
            }
            wake_.notify_all();
        }
        return {};
    }

private:
    void Deliver()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || pending_ > 0; });
            if (stopping_)
                return;
            const bool last = --pending_ % kFramesPerStack == 0;
            lock.unlock();
            FlyCapture2::ImageMetadata metadata;
            metadata.embeddedFrameCounter = ++counter_;
            image_.SetMetadata(metadata);
            const qor::IFramePtr frame = std::make_shared<qor::FrameFlyCapImpl>(image_, false);
            const Clock::time_point handed = Clock::now();
            if (last)
                lastFrameHandedAt_ = handed;
            DeliverFrame(frame);
            handlerTicks_ += (Clock::now() - handed).count();
            lock.lock();
        }
    }

    FlyCapture2::Image image_;
    std::uint32_t counter_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    unsigned pending_ = 0;
    bool stopping_ = false;
    std::atomic<Clock::time_point> lastFrameHandedAt_{Clock::time_point()};
    std::atomic<Clock::rep> handlerTicks_{0};
    std::thread worker_;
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
    auto camera = std::make_shared<StreamingCamera>();
    qor::StackGrabberTiming timing;
    timing.startPause = std::chrono::milliseconds(0);
    auto grabber = std::make_shared<qor::ImageStackGrabberImpl>(qor::Normal, timing);
    grabber->CaptureDevice(camera);
    grabber->Start();
    benchmark::DoNotOptimize(grabber->Grab(false)); // warm-up: threads, allocator

    camera->ResetHandlerTime();
    std::uint64_t frames = 0, lost = 0, stacks = 0;
    double latencySum = 0.0, latencyMax = 0.0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        const qor::IImageStackPtr stack = grabber->Grab(false);
        const double latency = Milliseconds(Clock::now() - camera->LastFrameHandedAt());
        const std::uint32_t size = stack ? stack->Size() : 0;
        frames += size;
        lost += kFramesPerStack - size;
        ++stacks;
        latencySum += latency;
        latencyMax = std::max(latencyMax, latency);
    }
    const double elapsedMs = Milliseconds(Clock::now() - start);
    grabber->Stop();

    const double handlerMsPerFrame = Milliseconds(camera->HandlerTime()) / double(stacks * kFramesPerStack);
    state.counters["fps"] = double(frames) * 1000.0 / elapsedMs;
    state.counters["latency_ms"] = latencySum / double(stacks);
    state.counters["latency_max_ms"] = latencyMax;
    state.counters["grab_ms/frame"] = handlerMsPerFrame;
    state.counters["x_copy"] = handlerMsPerFrame / CopyMilliseconds(camera->FrameBytes());
    state.counters["lost"] = double(lost);
}

BENCHMARK(BM_StackGrab)->Name("2448x2048x28/stack_grab")->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
