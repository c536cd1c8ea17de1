// The main job through the scanner C API against the simulated sensor program (simsensor, one
// 2448 x 2048 sensor of 16 frames of each kind on loopback):
// - trigger to point cloud: "SetTriggerSoftware" returns once the grabber holds the stack's last
//   frame ("transfer"), Mirelta3D_GetPointCloud then processes that stack ("processing"); the
//   transfer's bytes (the frames as the camera sends them) over its time, against a plain TCP
//   transfer of the same frames over 127.0.0.1 timed in the same iteration ("loopback");
// - connect and disconnect cycles: resident memory, heap in use and threads before and after.
//
//   sensor_bench [benchmark flags]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "Mirelta3D.h"
#include "sim/LoopbackSocket.h"
#include "simcam/Bus.h"
#include "simcam/Camera.h"
#include "simcam/PixelPacking.h"
#include "support/SimSensorProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 2448, kHeight = 2048, kFrames = 16;
constexpr int kCycles = 100;
const char* const kSpinnaker = "spinnaker";
const char* const kFlyCapture = "flycapture";

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// simsensor with one sensor of each kind, in a working directory of its own (the processor
// reads "offset.txt" from it), its ports in the environment the library reads before anything
// lists the cameras.
class Simulator {
public:
    static Simulator& Instance()
    {
        static Simulator simulator;
        return simulator;
    }

    const qortest::SimSensorProcess::Sensor& Sensor(const std::string& kind) const
    {
        for (const auto& sensor : process_->Sensors()) {
            if (sensor.at("kind") == kind)
                return sensor;
        }
        throw std::runtime_error("sensor_bench: simsensor lists no " + kind + " sensor");
    }

    ~Simulator()
    {
        process_.reset();
        boost::system::error_code ignored;
        boost::filesystem::current_path(previous_, ignored);
        boost::filesystem::remove_all(dir_, ignored);
    }

private:
    Simulator()
        : dir_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("sensor_bench-%%%%-%%%%")),
          previous_(boost::filesystem::current_path())
    {
        boost::filesystem::create_directories(dir_);
        boost::filesystem::current_path(dir_);
        const std::string size = ",width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight) +
                                 ",frames=" + std::to_string(kFrames);
        process_ = std::make_unique<qortest::SimSensorProcess>(std::vector<std::string>{
            "--dir", dir_.string(), "--sensor", kSpinnaker + size, "--sensor", kFlyCapture + size});
        const auto& board = Sensor(kSpinnaker);
        const std::string boardAddress = board.at("board");
        const std::string boardPort = boardAddress.substr(boardAddress.rfind(':') + 1);
        setenv("QOR_SIMSENSOR", process_->Endpoint().c_str(), 1);
        setenv("QOR_BOARD_BROADCAST", "127.0.0.1", 1);
        setenv("QOR_BOARD_DISCOVERY_PORT", board.at("discovery").c_str(), 1);
        setenv("QOR_BOARD_LOCAL_ADDRESSES", "127.0.0.1", 1);
        setenv("QOR_BOARD_DEFAULT_IP", "127.0.0.1", 1);
        setenv("QOR_BOARD_DEFAULT_PORT", boardPort.c_str(), 1);
    }

    boost::filesystem::path dir_, previous_;
    std::unique_ptr<qortest::SimSensorProcess> process_;
};

// A connect to the sensor of a kind. The Spinnaker-type one names its network board's address;
// the FlyCapture-type one's register board sits behind its camera and any address does: the
// Spinnaker-type camera, listed first, then refuses it (port 1) within the short board check.
void* Connect(const std::string& kind)
{
    if (kind != kSpinnaker)
        return Mirelta3D_Connect("127.0.0.1", "1", 50);
    const std::string board = Simulator::Instance().Sensor(kind).at("board");
    return Mirelta3D_Connect("127.0.0.1", board.substr(board.rfind(':') + 1).c_str(), 500);
}

// The disconnect of a connected handle.
struct Disconnect {
    void operator()(void* handle) const { Mirelta3D_Disconnect(handle); }
};
using Connection = std::unique_ptr<void, Disconnect>;

// A scanner connected to one sensor, its database loaded, in the 16-frame stack mode with its
// acquisition running. The Spinnaker-type sensor's database comes from the sensor; the
// FlyCapture-type one's from the file simsensor wrote ("SetLoadSdbFromSensor" gives -105 there).
class Scanner {
public:
    explicit Scanner(const std::string& kind) : kind_(kind), connection_(Connect(kind))
    {
        if (!connection_)
            throw std::runtime_error("sensor_bench: no connection to the " + kind + " sensor");
        Write(kind == kSpinnaker ? std::string("SetLoadSdbFromSensor")
                                 : "SetLoadSdb=" + Simulator::Instance().Sensor(kind).at("database"));
        Write("SetStackAcquisitionMode=2");
        Write("SetCameraMode=1");
        Write("SetAcquisitionStart=1");
    }
    ~Scanner() { Mirelta3D_WriteData(Handle(), "SetAcquisitionStart=0"); }

    void* Handle() const { return connection_.get(); }

    void Write(const std::string& command) const
    {
        const int result = Mirelta3D_WriteData(Handle(), command.c_str());
        if (result != 0)
            throw std::runtime_error("sensor_bench: \"" + command + "\" gives " + std::to_string(result));
    }

    // The sensor's camera on the library's side of the simulated bus.
    std::shared_ptr<simcam::Camera> Camera() const
    {
        const auto sdk = kind_ == kSpinnaker ? simcam::Sdk::Spinnaker : simcam::Sdk::FlyCapture2;
        const auto serial = std::stoul(Simulator::Instance().Sensor(kind_).at("serial"));
        for (const auto& camera : simcam::Bus::Instance().Cameras(sdk)) {
            if (camera->Spec().serial == serial)
                return camera;
        }
        throw std::runtime_error("sensor_bench: the " + kind_ + " camera is not on the bus");
    }

private:
    std::string kind_;
    Connection connection_;
};

// Bytes of one frame as the camera sends it: its region in its pixel format.
std::size_t FrameBytes(const simcam::Camera& camera)
{
    const simcam::Region region = camera.GetRegion();
    return simcam::RowBytes(region.width, simcam::BitsPerPixel(camera.GetPixelFormat())) * region.height;
}

// A socket, closed with its owner.
class Socket {
public:
    Socket() = default;
    ~Socket() { Reset(-1); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return fd_; }
    void Reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A TCP connection over 127.0.0.1 through which frames of a size go one send a frame, the way
// the camera's frames come: the time from the first send until the last byte is received.
class LoopbackTransfer {
public:
    LoopbackTransfer()
    {
        unsigned short port = 0;
        listener_.Reset(sim::BindLoopbackSocket(SOCK_STREAM, port));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        sender_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
        if (::listen(listener_.Fd(), 1) != 0 || sender_.Fd() < 0 ||
            ::connect(sender_.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("sensor_bench: no loopback connection");
        receiver_.Reset(::accept(listener_.Fd(), nullptr, nullptr));
        const timeval wait{10, 0}; // every receive is bounded
        if (receiver_.Fd() < 0 || ::setsockopt(receiver_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0)
            throw std::runtime_error("sensor_bench: no loopback connection");
    }

    Clock::duration Transfer(std::size_t frameBytes, int frames)
    {
        sent_.resize(frameBytes, 0x5a);
        received_.resize(frameBytes);
        const Clock::time_point start = Clock::now();
        std::thread sending([&] {
            for (int frame = 0; frame < frames && SendAll(sent_); ++frame) {
            }
        });
        try {
            for (int frame = 0; frame < frames; ++frame)
                ReceiveAll(received_);
        } catch (...) {
            ::shutdown(sender_.Fd(), SHUT_RDWR); // a sender blocked on a full connection returns
            sending.join();
            throw;
        }
        const Clock::duration took = Clock::now() - start;
        sending.join();
        return took;
    }

private:
    bool SendAll(const std::vector<std::uint8_t>& bytes) const
    {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t sent = ::send(sender_.Fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += std::size_t(sent);
        }
        return true;
    }
    void ReceiveAll(std::vector<std::uint8_t>& bytes) const
    {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t got = ::recv(receiver_.Fd(), bytes.data() + done, bytes.size() - done, 0);
            if (got <= 0)
                throw std::runtime_error("sensor_bench: the loopback transfer ended early");
            done += std::size_t(got);
        }
    }

    Socket listener_, sender_, receiver_;
    std::vector<std::uint8_t> sent_, received_;
};

// Points with a measured depth (invalid ones have none, or the reset's -1).
std::size_t ValidPoints(const std::vector<double>& xyz)
{
    std::size_t valid = 0;
    for (std::size_t z = 2; z < xyz.size(); z += 3)
        valid += std::isfinite(xyz[z]) && xyz[z] > 0.0;
    return valid;
}

void BM_TriggerToPointCloud(benchmark::State& state, const char* kind)
{
    try {
        Simulator::Instance();
        Scanner scanner(kind);
        const std::size_t points = std::size_t(kWidth) * kHeight;
        std::vector<double> xyz(points * 3);
        std::vector<unsigned short> intensity(points);
        PointCloudBuffers buffers{xyz.data(), intensity.data(), nullptr};
        const int size = int(points * 26);
        const auto pointCloud = [&] {
            const int result = Mirelta3D_GetPointCloud(scanner.Handle(), &buffers, size, "XYZI", 0);
            if (result != 0)
                throw std::runtime_error("sensor_bench: Mirelta3D_GetPointCloud gives " + std::to_string(result));
        };
        // Warm-up: simsensor renders the stack in the format asked on the first trigger; the
        // first processing allocates, the buffers' pages are touched.
        scanner.Write("SetTriggerSoftware");
        pointCloud();
        const auto camera = scanner.Camera();
        const std::size_t frameBytes = FrameBytes(*camera);
        LoopbackTransfer loopback;

        std::vector<double> transferMs, processingMs, loopbackMs, frames, validPoints;
        for (auto _ : state) {
            const std::uint64_t framesBefore = camera->FrameCounter();
            const Clock::time_point trigger = Clock::now();
            scanner.Write("SetTriggerSoftware");
            const Clock::time_point stacked = Clock::now();
            pointCloud();
            const Clock::time_point done = Clock::now();
            transferMs.push_back(Milliseconds(stacked - trigger));
            processingMs.push_back(Milliseconds(done - stacked));
            frames.push_back(double(camera->FrameCounter() - framesBefore));
            validPoints.push_back(double(ValidPoints(xyz)));
            loopbackMs.push_back(Milliseconds(loopback.Transfer(frameBytes, int(frames.back()))));
            state.SetIterationTime(std::chrono::duration<double>(done - trigger).count());
        }
        const double stackMB = Median(frames) * double(frameBytes) / 1e6;
        const double transfer = Median(transferMs), plain = Median(loopbackMs);
        state.counters["transfer_ms"] = transfer;
        state.counters["processing_ms"] = Median(processingMs);
        state.counters["frames"] = Median(frames);
        state.counters["points_M"] = Median(validPoints) / 1e6;
        state.counters["stack_MB"] = stackMB;
        state.counters["MB/s"] = stackMB / transfer * 1000.0;
        state.counters["loopback_ms"] = plain;
        state.counters["loopback_MB/s"] = stackMB / plain * 1000.0;
        state.counters["of_loopback"] = plain / transfer;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// Resident memory (VmRSS) of this process, MB.
double ResidentMB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return double(std::stol(line.substr(6))) * 1024.0 / 1e6; // the line counts KiB
    }
    return -1.0;
}

// Heap bytes in use (allocated and not yet freed, mapped blocks included), MB: what a leak
// raises, where resident memory also follows the allocator's arenas and free lists.
double HeapInUseMB()
{
    const struct mallinfo2 heap = mallinfo2();
    return double(heap.uordblks + heap.hblkhd) / 1e6;
}

long Threads()
{
    long count = 0;
    for (boost::filesystem::directory_iterator task("/proc/self/task"), end; task != end; ++task)
        ++count;
    return count;
}

// The simulated cameras keep every line of their write logs (a test aid of the camera layer, not
// the library's memory): cleared before each reading.
void ClearCameraWriteLogs()
{
    for (const auto sdk : {simcam::Sdk::Spinnaker, simcam::Sdk::FlyCapture2}) {
        for (const auto& camera : simcam::Bus::Instance().Cameras(sdk))
            camera->ClearWriteLog();
    }
}

void BM_ConnectCycles(benchmark::State& state, const char* kind)
{
    try {
        Simulator::Instance();
        const auto cycle = [&] {
            if (!Connection(Connect(kind)))
                throw std::runtime_error(std::string("sensor_bench: no connection to the ") + kind + " sensor");
        };
        cycle(); // warm-up
        ClearCameraWriteLogs();
        const double memoryBefore = ResidentMB();
        const long threadsBefore = Threads();
        const double heapBefore = HeapInUseMB();
        std::vector<double> cycleMs;
        for (auto _ : state) {
            for (int i = 0; i < kCycles; ++i) {
                const Clock::time_point start = Clock::now();
                cycle();
                cycleMs.push_back(Milliseconds(Clock::now() - start));
            }
        }
        ClearCameraWriteLogs();
        state.counters["cycles"] = double(cycleMs.size());
        state.counters["cycle_ms"] = Median(cycleMs);
        state.counters["rss_before_MB"] = memoryBefore;
        state.counters["rss_after_MB"] = ResidentMB();
        state.counters["heap_before_MB"] = heapBefore;
        state.counters["heap_after_MB"] = HeapInUseMB();
        state.counters["threads_before"] = double(threadsBefore);
        state.counters["threads_after"] = double(Threads());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

BENCHMARK_CAPTURE(BM_TriggerToPointCloud, spinnaker, kSpinnaker)
    ->Name("2448x2048x16/spinnaker/trigger_to_cloud")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TriggerToPointCloud, flycapture, kFlyCapture)
    ->Name("2448x2048x16/flycapture/trigger_to_cloud")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectCycles, spinnaker, kSpinnaker)
    ->Name("spinnaker/connect_cycles")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectCycles, flycapture, kFlyCapture)
    ->Name("flycapture/connect_cycles")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
