// The offline point-cloud road of the scanner C API: Mirelta3D_GetPointCloud (worker thread,
// stack choice, processing, copies into the caller's buffers) against the processor's own
// Process on the same stack and the same settings object, in the same run, calls interleaved:
// Process on the calling thread ("process") and on a new thread of its own, as the C API's
// worker runs it ("process_worker").
// Input: a rendered 2448 x 2048 stack of 16 frames; the sensor's default settings as the
// sensor database loaded by "SetLoadSdb" leaves them; mode "XYZI" with intensities.
//
//   output_bench [benchmark flags]
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "Mirelta3D.h"
#include "reconstruction/PointCloudProcessor.h"
#include "scanner/ScannerOutputAccess.h"
#include "scanner/ScannerRegistry.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 2448, kHeight = 2048, kFrames = 16;

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// An offline scanner with the simulated sensor's database loaded by command and a rendered
// stack as its last stack, in a working directory of its own (the processor reads "offset.txt").
class OfflineScanner {
public:
    OfflineScanner()
        : dir_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("output_bench-%%%%-%%%%")),
          previous_(boost::filesystem::current_path())
    {
        boost::filesystem::create_directories(dir_);
        boost::filesystem::current_path(dir_);
        sim::SimSensor sensor;
        sensor.cameraWidth = kWidth;
        sensor.cameraHeight = kHeight;
        const sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
        const std::string database = (dir_ / "sensor.bin").string();
        sim::WriteSensorDatabase(database, content);

        handle_ = Mirelta3D_Connect("OfflineMode", "0", 0);
        scanner_ = ScannerRegistry::Instance().Find(handle_);
        if (!scanner_ || Mirelta3D_WriteData(handle_, ("SetLoadSdb=" + database).c_str()) != 0)
            throw std::runtime_error("output_bench: the offline scanner does not take the database");

        sim::RenderOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.frameCount = kFrames;
        options.format = sim::PixelFormat::Mono16;
        options.noise = 0.004;
        options.gcOffset = std::stoi(Settings()->Get("Test:GCOffset"));
        const sim::RenderedStack rendered = sim::StackRenderer(*content.calibration, options)
                                                .Render(sim::Scene::SphereOnPlane(520.0, 90.0, 10.0, -5.0));
        stack_ = sim::MakeImageStack(rendered, options, sensor.serial);
        DeviceInterfaceOutputAccess::SetLoadedStack(*scanner_, stack_);
        DeviceInterfaceOutputAccess::SetStackMode(*scanner_, true);
    }
    ~OfflineScanner()
    {
        scanner_.reset();
        Mirelta3D_Disconnect(handle_);
        boost::system::error_code ignored;
        boost::filesystem::current_path(previous_, ignored);
        boost::filesystem::remove_all(dir_, ignored);
    }

    void* Handle() const { return handle_; }
    std::shared_ptr<qor::ImageStackImpl> Stack() const { return stack_; }
    std::shared_ptr<qor::ISettings> Settings() const { return scanner_->Device()->GetSettings(); }

private:
    boost::filesystem::path dir_, previous_;
    void* handle_ = nullptr;
    std::shared_ptr<DeviceInterface> scanner_;
    std::shared_ptr<qor::ImageStackImpl> stack_;
};

void BM_GetPointCloudAgainstProcess(benchmark::State& state)
{
    static OfflineScanner scanner;
    qor::PointCloudProcessor reference;
    reference.SetConfidenceComputation(false);
    const std::size_t points = std::size_t(kWidth) * kHeight;
    std::vector<double> xyz(points * 3);
    std::vector<unsigned short> intensity(points);
    PointCloudBuffers buffers{xyz.data(), intensity.data(), nullptr};
    const int size = int(points * 26);
    // Warm-up of both roads: first-call allocations, the buffer reset, pages of the buffers.
    reference.Process(scanner.Stack(), scanner.Settings());
    if (Mirelta3D_GetPointCloud(scanner.Handle(), &buffers, size, "XYZI", 0) != 0)
        state.SkipWithError("Mirelta3D_GetPointCloud failed");

    // Per road: milliseconds and minor page faults of each call.
    std::map<std::string, std::vector<double>> ms, faults;
    const auto timed = [&](const std::string& road, auto&& call) {
        const long faultsBefore = MinorFaults();
        const Clock::time_point start = Clock::now();
        call();
        ms[road].push_back(Milliseconds(Clock::now() - start));
        faults[road].push_back(double(MinorFaults() - faultsBefore));
    };
    const auto process = [&] { benchmark::DoNotOptimize(reference.Process(scanner.Stack(), scanner.Settings())); };
    for (auto _ : state) {
        timed("process", process);
        timed("process_worker", [&] { std::thread(process).join(); });
        timed("api", [&] {
            if (Mirelta3D_GetPointCloud(scanner.Handle(), &buffers, size, "XYZI", 0) != 0)
                state.SkipWithError("Mirelta3D_GetPointCloud failed");
        });
        state.SetIterationTime(ms["api"].back() / 1000.0);
    }
    for (const auto& road : ms) {
        state.counters[road.first + "_ms"] = Median(road.second);
        state.counters[road.first + "_faults"] = Median(faults[road.first]);
    }
    state.counters["ratio"] = Median(ms["api"]) / Median(ms["process"]);
    state.counters["ratio_worker"] = Median(ms["api"]) / Median(ms["process_worker"]);
}

BENCHMARK(BM_GetPointCloudAgainstProcess)
    ->Name("2448x2048x16/offline")
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
