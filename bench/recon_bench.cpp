// Reconstruction speed and memory: PointCloudProcessor::Process on rendered full-resolution
// stacks, with the settings a new settings object holds after the user copy ("default": the
// default filters run) and with the filter order empty ("raw"), at 1 and 8 threads.
//
// Every row reports per call: milliseconds, megapixels per second, each stage's time (t.<stage>,
// ms), the peak of the heap bytes the call added (peak_MB and peak_x_stack, in stack bytes), the
// large buffers (>= 1 MiB) a repeated call allocates (large_allocs, large_MB), the memory it
// touches for the first time (new_memory_MB, from minor page faults), and x_read, the call's time
// over the time to read the stack's bytes once with the same thread count, measured in the same
// run. A summary against the targets follows the table. The context names the processor's core
// count and the instruction set whose kernels the reconstruction chose at run time.
//
//   recon_bench [benchmark flags]      the table and the summary
//   recon_bench --profile=NAME [--calls=N]
//                                      N calls (default 2) of one row, e.g.
//                                      "2448x2048x16/raw/threads:8", for a profiler
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include "AllocationCounter.h"
#include "core/ImageStackImpl.h"
#include "core/system_logger.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "reconstruction/Triangulation.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

struct StackSize {
    int width;
    int height;
    int frames;
    std::string Name() const
    {
        return std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(frames);
    }
};

const StackSize SIZES[] = {{2448, 2048, 16}, {2448, 2048, 28}, {4096, 3000, 28}};
const unsigned int THREADS[] = {1, 8};

// A sphere on a plane filling most of the view, with sensor noise so that the filters have
// outliers to remove.
const sim::Scene SCENE = sim::Scene::SphereOnPlane(520.0, 90.0, 10.0, -5.0);
constexpr double NOISE = 0.004;
// Every camera sees the same view (its focal length grows with its width), and the projector's
// coded stripes span it.
constexpr double CAMERA_FOCAL_PER_COLUMN = 3280.0 / 2448.0;
constexpr double PROJECTOR_FOCAL = 1300.0;

// The benchmark's own working directory: the processor reads "offset.txt" from there.
class WorkingDirectory {
public:
    WorkingDirectory()
        : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("recon_bench-%%%%-%%%%")),
          previous_(boost::filesystem::current_path())
    {
        boost::filesystem::create_directories(path_);
        boost::filesystem::current_path(path_);
    }
    ~WorkingDirectory()
    {
        boost::system::error_code ignored;
        boost::filesystem::current_path(previous_, ignored);
        boost::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    boost::filesystem::path path_, previous_;
};

WorkingDirectory& Directory()
{
    static WorkingDirectory directory;
    return directory;
}

// One simulated sensor with its rendered stack, rendered on first use and kept for the run.
struct Input {
    std::shared_ptr<qor::SensorSettingsImpl> settings;
    std::shared_ptr<qor::ImageStackImpl> stack;
    double stackBytes = 0.0;
    double pixels = 0.0;
};

// A sensor whose projector lights the whole view at the working distance, its axis on the middle
// of the coded stripe range, and whose measuring volume holds the whole view.
sim::SimSensor SensorFor(const sim::RenderOptions& options)
{
    sim::SimSensor sensor;
    sensor.cameraWidth = options.width;
    sensor.cameraHeight = options.height;
    sensor.geometry.cameraFocal = CAMERA_FOCAL_PER_COLUMN * options.width;
    sensor.geometry.projectorFocal = PROJECTOR_FOCAL;
    const sim::StackRenderer probe(sim::SimulatedCalibration(options.width, options.height, sensor.geometry), options);
    sensor.geometry.projectorCentreColumn = (probe.FirstColumn() + probe.LastColumn()) / 2;
    // The measuring volume spans the whole view, so no point falls outside its bounding box.
    const double farthest = sensor.volumeZStart + sensor.volumeDepth;
    sensor.volumeWidth = options.width / sensor.geometry.cameraFocal * farthest;
    sensor.volumeHeight = options.height / sensor.geometry.cameraFocal * farthest;
    return sensor;
}

// Lenses like a real sensor's: radial and tangential distortion on the camera, radial on the
// projector, so that every lens model of the reconstruction does its full work.
void AddLensDistortion(qor::CalibrationDataImpl& calibration)
{
    calibration.camera.k1 = -0.08;
    calibration.camera.k2 = 0.12;
    calibration.camera.p1 = 0.0004;
    calibration.camera.p2 = -0.0003;
    calibration.projector.k1 = 0.04;
    calibration.projector.k2 = -0.02;
}

Input RenderInput(const StackSize& size)
{
    sim::RenderOptions options;
    options.width = size.width;
    options.height = size.height;
    options.frameCount = size.frames;
    options.format = sim::PixelFormat::Mono16;
    options.noise = NOISE;
    sim::SensorDatabaseContent content = sim::SimSensorDatabase(SensorFor(options));
    AddLensDistortion(*content.calibration);
    const std::string path = Directory().File(size.Name() + ".bin");
    sim::WriteSensorDatabase(path, content);

    Input input;
    input.settings = std::make_shared<qor::SensorSettingsImpl>();
    input.settings->SensorDatabase()->setCheckCRC(false);
    if (input.settings->SensorDatabase()->Load(path, false) != 0)
        throw std::runtime_error("recon_bench: the simulated sensor database does not load");
    input.settings->ApplySettings(false);

    options.gcOffset = input.settings->GetInt("Test:GCOffset");
    const sim::RenderedStack rendered = sim::StackRenderer(*content.calibration, options).Render(SCENE);
    input.stack = sim::MakeImageStack(rendered, options, content.serial);
    input.pixels = double(size.width) * size.height;
    input.stackBytes = input.pixels * size.frames * sizeof(std::uint16_t);
    return input;
}

const Input& InputFor(const StackSize& size)
{
    static std::map<std::string, Input> inputs;
    auto found = inputs.find(size.Name());
    if (found == inputs.end())
        found = inputs.emplace(size.Name(), RenderInput(size)).first;
    return found->second;
}

std::shared_ptr<qor::ISettings> SettingsFor(const Input& input, bool raw, unsigned int threads)
{
    std::shared_ptr<qor::ISettings> settings = input.settings;
    settings->Set("Test:NumThreads", std::to_string(threads));
    settings->Set("Processing:FilterOrder", raw ? "" : input.settings->Get("Processing:FilterOrder"));
    return settings;
}

// Reads every byte of the stack once on `threads` threads; the fastest of a few reads, in ms.
double ReadTime(const qor::ImageStackImpl& stack, unsigned int threads)
{
    std::vector<const std::uint16_t*> frames;
    for (std::uint32_t i = 0; i < stack.Size(); ++i)
        frames.push_back(stack.GetReadyMat(i).ptr<std::uint16_t>());
    const long long pixels = static_cast<long long>(stack.GetReadyMat(0).total());
    double fastest = 1e300;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Clock::time_point start = Clock::now();
        std::uint64_t sum = 0;
        for (const std::uint16_t* frame : frames) {
#pragma omp parallel for schedule(static) num_threads(int(threads)) reduction(+ : sum)
            for (long long i = 0; i < pixels; ++i)
                sum += frame[i];
        }
        benchmark::DoNotOptimize(sum);
        fastest = std::min(fastest, Milliseconds(start, Clock::now()));
    }
    return fastest;
}

struct Row {
    StackSize size;
    bool raw;
    unsigned int threads;
    std::string Name() const
    {
        return size.Name() + (raw ? "/raw" : "/default") + "/threads:" + std::to_string(threads);
    }
};

// What the summary needs of each run of a row (several with --benchmark_repetitions).
struct Result {
    double milliseconds = 0.0;
    double peakPerStack = 0.0;
    double largeAllocations = 0.0;
    double newMemoryMB = 0.0;
};
std::map<std::string, std::vector<Result>> results;

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    for (const StackSize& size : SIZES)
        for (bool raw : {false, true})
            for (unsigned int threads : THREADS)
                rows.push_back({size, raw, threads});
    return rows;
}

struct CallFigures {
    double milliseconds = 0.0;
    bench::AllocationCounts allocations;
    double newMemoryBytes = 0.0; // pages touched for the first time (minor page faults)
    long long validPoints = 0;
};

long MinorPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

CallFigures TimedCall(qor::PointCloudProcessor& processor, const Input& input,
                      const std::shared_ptr<qor::ISettings>& settings)
{
    CallFigures figures;
    bench::ResetAllocationCounts();
    const long faults = MinorPageFaults();
    const Clock::time_point start = Clock::now();
    std::shared_ptr<qor::IPointCloud> cloud = processor.Process(input.stack, settings);
    figures.milliseconds = Milliseconds(start, Clock::now());
    figures.allocations = bench::ReadAllocationCounts();
    figures.newMemoryBytes = double(MinorPageFaults() - faults) * double(sysconf(_SC_PAGESIZE));
    figures.validPoints = cloud->GetNumberOfValidPoints();
    return figures;
}

void ProcessRow(benchmark::State& state, const Row& row)
{
    const Input& input = InputFor(row.size);
    const std::shared_ptr<qor::ISettings> settings = SettingsFor(input, row.raw, row.threads);
    qor::PointCloudProcessor processor;
    const CallFigures first = TimedCall(processor, input, settings);

    std::map<std::string, double> stageTimes;
    double total = 0.0, peak = 0.0, largeAllocations = 0.0, largeBytes = 0.0, newMemory = 0.0;
    long long validPoints = 0;
    for (auto _ : state) {
        const CallFigures call = TimedCall(processor, input, settings);
        state.SetIterationTime(call.milliseconds / 1000.0);
        total += call.milliseconds;
        peak = std::max(peak, double(call.allocations.peakBytes));
        largeAllocations += double(call.allocations.largeAllocations);
        largeBytes += double(call.allocations.largeBytes);
        newMemory += call.newMemoryBytes;
        validPoints = call.validPoints;
        for (const qor::StageClock::StageTime& lap : processor.StageTimes())
            stageTimes[lap.stage] += lap.milliseconds;
    }
    const double calls = double(state.iterations());
    const double milliseconds = total / calls;
    const double readTime = ReadTime(*input.stack, row.threads);

    state.counters["ms"] = milliseconds;
    state.counters["MP/s"] = input.pixels / 1e6 / (milliseconds / 1000.0);
    state.counters["x_read"] = milliseconds / readTime;
    state.counters["read_ms"] = readTime;
    state.counters["points_M"] = double(validPoints) / 1e6;
    state.counters["peak_MB"] = std::max(peak, double(first.allocations.peakBytes)) / 1e6;
    state.counters["peak_x_stack"] = std::max(peak, double(first.allocations.peakBytes)) / input.stackBytes;
    state.counters["first_large_allocs"] = double(first.allocations.largeAllocations);
    state.counters["large_allocs"] = largeAllocations / calls;
    state.counters["large_MB"] = largeBytes / calls / 1e6;
    state.counters["new_memory_MB"] = newMemory / calls / 1e6;
    for (const auto& stage : stageTimes)
        state.counters["t." + stage.first] = stage.second / calls;
    results[row.Name()].push_back({milliseconds, std::max(peak, double(first.allocations.peakBytes)) / input.stackBytes,
                                   largeAllocations / calls, newMemory / calls / 1e6});
}

void Check(const char* target, bool measured, bool met, const std::string& figures)
{
    std::printf("  %-58s %-6s %s\n", target,
                !measured ? "n/a"
                : met     ? "met"
                          : "MISSED",
                measured ? figures.c_str() : "");
}

std::string Format(const char* format, double a, double b = 0.0)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

void PrintSummary()
{
    std::printf(
        "\nTargets (2448 x 2048, 8 threads, median of the runs; this machine has %d cores, kernels for %s%s):\n",
        omp_get_num_procs(), qor::Triangulation::InstructionSet(),
        bench::AllocationCounterActive() ? "" : ", memory not counted in this build");
    // The median time of a row's runs, -1 for a row that did not run.
    const auto ms = [](const std::string& name) {
        const auto found = results.find(name);
        if (found == results.end())
            return -1.0;
        std::vector<double> times;
        for (const Result& run : found->second)
            times.push_back(run.milliseconds);
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const double d16 = ms("2448x2048x16/default/threads:8"), d28 = ms("2448x2048x28/default/threads:8");
    const double r16 = ms("2448x2048x16/raw/threads:8");
    Check("16 frames, default settings: <= 40 ms", d16 >= 0, d16 <= 40, Format("%.1f ms", d16));
    Check("28 frames, default settings: <= 60 ms", d28 >= 0, d28 <= 60, Format("%.1f ms", d28));
    Check("16 frames, raw: <= 25 ms", r16 >= 0, r16 <= 25, Format("%.1f ms", r16));
    for (const Row& row : Rows()) {
        if (row.threads != 8 || row.size.width != 2448)
            continue;
        Row single = row;
        single.threads = 1;
        const double one = ms(single.Name()), eight = ms(row.Name());
        const std::string target = row.size.Name() + (row.raw ? " raw" : " default") + ": 1 -> 8 threads >= 6x";
        Check(target.c_str(), one >= 0 && eight > 0, one >= 6 * eight, Format("%.2fx", one / eight));
    }
    double worstPeak = 0.0, worstLarge = 0.0, worstNew = 0.0;
    for (const auto& row : results) {
        for (const Result& run : row.second) {
            worstPeak = std::max(worstPeak, run.peakPerStack);
            worstLarge = std::max(worstLarge, run.largeAllocations);
            worstNew = std::max(worstNew, run.newMemoryMB);
        }
    }
    const bool counted = bench::AllocationCounterActive() && !results.empty();
    Check("peak added memory <= 2 x stack bytes (every row)", counted, worstPeak <= 2.0,
          Format("worst %.2f x stack", worstPeak));
    Check("repeated call: no new large buffers (every row)", counted, worstLarge == 0.0,
          Format("worst %.0f allocations >= 1 MiB, %.1f MB new pages per call", worstLarge, worstNew));
}

int Profile(const std::string& name, int calls)
{
    for (const Row& row : Rows()) {
        if (row.Name() != name)
            continue;
        const Input& input = InputFor(row.size);
        const std::shared_ptr<qor::ISettings> settings = SettingsFor(input, row.raw, row.threads);
        qor::PointCloudProcessor processor;
        for (int call = 0; call < calls; ++call) {
            const CallFigures figures = TimedCall(processor, input, settings);
            std::printf("%s call %d: %.1f ms, peak %.0f MB, %lld large allocations, %.1f MB new pages, %lld points\n",
                        name.c_str(), call + 1, figures.milliseconds, figures.allocations.peakBytes / 1e6,
                        static_cast<long long>(figures.allocations.largeAllocations), figures.newMemoryBytes / 1e6,
                        figures.validPoints);
            for (const qor::StageClock::StageTime& lap : processor.StageTimes())
                std::printf("  %-24s %8.2f ms\n", lap.stage.c_str(), lap.milliseconds);
        }
        return 0;
    }
    std::fprintf(stderr, "recon_bench: no row named %s\n", name.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // The processor logs every call; the log stays quiet for the measurement.
    SystemLogger::getInstance().setLogLevel(LOG_ERROR);
    std::string profile;
    int calls = 2;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--profile=", 10) == 0)
            profile = argv[i] + 10;
        else if (std::strncmp(argv[i], "--calls=", 8) == 0)
            calls = std::max(1, std::atoi(argv[i] + 8));
        else
            rest.push_back(argv[i]);
    }
    const std::string cores = std::to_string(omp_get_num_procs());
    const std::string instructionSet = qor::Triangulation::InstructionSet();
    if (!profile.empty()) {
        std::printf("%s cores, kernels for %s\n", cores.c_str(), instructionSet.c_str());
        return Profile(profile, calls);
    }
    benchmark::AddCustomContext("cores", cores);
    benchmark::AddCustomContext("instruction_set", instructionSet);

    for (const Row& row : Rows()) {
        benchmark::RegisterBenchmark(("Process/" + row.Name()).c_str(),
                                     [row](benchmark::State& state) { ProcessRow(state, row); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
