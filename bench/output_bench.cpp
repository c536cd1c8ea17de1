// The offline point-cloud road of the scanner C API: Mirelta3D_GetPointCloud (worker thread,
// stack choice, processing, copies into the caller's buffers) against the processor's own
// Process on the same stack and the same settings object, in the same run, calls interleaved:
// Process on the calling thread ("process") and on a new thread of its own, as the C API's
// worker runs it ("process_worker").
// Input: a rendered 2448 x 2048 stack of 16 frames; the sensor's default settings as the
// sensor database loaded by "SetLoadSdb" leaves them; mode "XYZI" with intensities.
// The text save: "SavePointCloud" with format "XYZI" against the class interface's ASC save with
// intensities (ASCPlusI) of the same cloud, the one the point-cloud call left current.
//
//   output_bench [benchmark flags]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "Mirelta3D.h"
#include "core/FrameCVImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "scanner/ScannerOutputAccess.h"
#include "scanner/ScannerRegistry.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 2448, kHeight = 2048, kFrames = 16;
constexpr int kSaveThreads = 8;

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

// Per road: milliseconds and minor page faults of each call.
class RoadTimes {
public:
    template <class Call> void Time(const std::string& road, Call&& call)
    {
        const long faultsBefore = MinorFaults();
        const Clock::time_point start = Clock::now();
        call();
        ms_[road].push_back(Milliseconds(Clock::now() - start));
        faults_[road].push_back(double(MinorFaults() - faultsBefore));
    }
    double LastMs(const std::string& road) const { return ms_.at(road).back(); }
    double MedianMs(const std::string& road) const { return Median(ms_.at(road)); }
    // The medians of every road as counters <road>_ms and <road>_faults.
    void Report(benchmark::State& state) const
    {
        for (const auto& road : ms_) {
            state.counters[road.first + "_ms"] = Median(road.second);
            state.counters[road.first + "_faults"] = Median(faults_.at(road.first));
        }
        state.counters["threads"] = omp_get_max_threads();
    }

private:
    std::map<std::string, std::vector<double>> ms_, faults_;
};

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
    std::shared_ptr<qor::IPointCloud> Cloud() const { return DeviceInterfaceOutputAccess::PointCloud(*scanner_); }
    void SetCloud(std::shared_ptr<qor::IPointCloud> cloud)
    {
        DeviceInterfaceOutputAccess::SetPointCloud(*scanner_, std::move(cloud));
    }

private:
    boost::filesystem::path dir_, previous_;
    void* handle_ = nullptr;
    std::shared_ptr<DeviceInterface> scanner_;
    std::shared_ptr<qor::ImageStackImpl> stack_;
};

// One scanner and stack for every row: rendering the stack takes longer than the rows.
OfflineScanner& SharedScanner()
{
    static OfflineScanner scanner;
    return scanner;
}

void BM_GetPointCloudAgainstProcess(benchmark::State& state)
{
    OfflineScanner& scanner = SharedScanner();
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

    RoadTimes times;
    const auto process = [&] { benchmark::DoNotOptimize(reference.Process(scanner.Stack(), scanner.Settings())); };
    for (auto _ : state) {
        times.Time("process", process);
        times.Time("process_worker", [&] { std::thread(process).join(); });
        times.Time("api", [&] {
            if (Mirelta3D_GetPointCloud(scanner.Handle(), &buffers, size, "XYZI", 0) != 0)
                state.SkipWithError("Mirelta3D_GetPointCloud failed");
        });
        state.SetIterationTime(times.LastMs("api") / 1000.0);
    }
    times.Report(state);
    state.counters["ratio"] = times.MedianMs("api") / times.MedianMs("process");
    state.counters["ratio_worker"] = times.MedianMs("api") / times.MedianMs("process_worker");
}

// A cloud of the camera's size with a depth at every point (a wavy surface about 500 mm away) and
// a 16-bit texture.
std::shared_ptr<qor::IPointCloud> MeasuredCloud()
{
    cv::Mat texture(kHeight, kWidth, CV_16U);
    auto cloud = std::make_shared<qor::PointCloudImpl>(kWidth, kHeight, nullptr, false);
    for (int row = 0; row < kHeight; ++row)
        for (int column = 0; column < kWidth; ++column) {
            const int index = row * kWidth + column;
            const float x = 0.07f * (column - kWidth / 2), y = 0.07f * (row - kHeight / 2);
            cloud->PushPoint({x, y, 500.0f + 3.0f * std::sin(0.05f * x) * std::cos(0.03f * y), 0.0f}, index);
            texture.at<std::uint16_t>(index) = std::uint16_t(index * 37);
        }
    cloud->SetTexture(std::make_shared<qor::FrameCVImpl>(texture));
    return cloud;
}

// "SavePointCloud" (through the C API's worker) with a format against the class interface's ASC
// save of the same cloud: the one the point-cloud call left current, or the measured cloud above;
// files in the scanner's working directory; both with teams of kSaveThreads (the worker's team is
// the size the processor last set on it).
void BM_SavePointCloudAgainstAscSave(benchmark::State& state, const std::string& format, qor::PointCloudFormat asc,
                                     bool everyPointMeasured)
{
    OfflineScanner& scanner = SharedScanner();
    const std::string processingThreads = scanner.Settings()->Get("Test:NumThreads");
    scanner.Settings()->Set("Test:NumThreads", std::to_string(kSaveThreads));
    omp_set_num_threads(kSaveThreads);
    const std::size_t points = std::size_t(kWidth) * kHeight;
    std::vector<double> xyz(points * 3);
    std::vector<unsigned short> intensity(points);
    PointCloudBuffers buffers{xyz.data(), intensity.data(), nullptr};
    if (Mirelta3D_GetPointCloud(scanner.Handle(), &buffers, int(points * 26), "XYZI", 0) != 0 ||
        Mirelta3D_WriteData(scanner.Handle(), ("SetPointCloudFormat=" + format).c_str()) != 0)
        state.SkipWithError("no point cloud to save");
    if (everyPointMeasured)
        scanner.SetCloud(MeasuredCloud());
    const std::shared_ptr<qor::IPointCloud> cloud = scanner.Cloud();
    RoadTimes times;
    for (auto _ : state) {
        times.Time("save_text", [&] {
            if (Mirelta3D_WriteData(scanner.Handle(), "SavePointCloud=cloud.txt") != 0)
                state.SkipWithError("SavePointCloud failed");
        });
        times.Time("asc_save", [&] { cloud->Save("cloud.asc", asc); });
        state.SetIterationTime(times.LastMs("save_text") / 1000.0);
    }
    times.Report(state);
    state.counters["ratio"] = times.MedianMs("save_text") / times.MedianMs("asc_save");
    state.counters["text_MB"] = double(boost::filesystem::file_size("cloud.txt")) / 1e6;
    state.counters["asc_MB"] = double(boost::filesystem::file_size("cloud.asc")) / 1e6;
    long long measured = 0;
    for (long long index = 0; index < static_cast<long long>(points); ++index)
        measured += cloud->GetPoint(index).z >= 0;
    state.counters["measured_M"] = double(measured) / 1e6;
    scanner.Settings()->Set("Test:NumThreads", processingThreads);
}

BENCHMARK(BM_GetPointCloudAgainstProcess)
    ->Name("2448x2048x16/offline")
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

// Every point against ASC with intensities ("NaN" for a point without a depth), the points with a
// depth against the ASC file of only those, and every point of a cloud measured everywhere.
const bool kSaveRows = [] {
    const struct {
        const char* name;
        const char* format;
        qor::PointCloudFormat asc;
        bool everyPointMeasured;
    } rows[] = {
        {"2448x2048x16/save_XYZI", "XYZI", qor::ASCPlusI, false},
        {"2448x2048x16/save_XYZINN", "XYZINN", qor::ASCPlusIValidOnly, false},
        {"2448x2048/measured/save_XYZI", "XYZI", qor::ASCPlusI, true},
    };
    for (const auto& row : rows)
        benchmark::RegisterBenchmark(row.name,
                                     [row](benchmark::State& state) {
                                         BM_SavePointCloudAgainstAscSave(state, row.format, row.asc,
                                                                         row.everyPointMeasured);
                                     })
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
