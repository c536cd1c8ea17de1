// Offline scan: turns a sensor database and an image stack file into a point cloud file.
//
//   offline_scan                                  simulated sensor: makes both files, then scans
//   offline_scan --database FILE --stack FILE     scans the given files (a plain or a
//                                                 multi-exposure stack file, told apart by its start)
//   options: --set PATH=VALUE (repeatable; an internal setting, applied just before processing)
//            --out FILE (repeatable; the cloud, in the format of the file name's ending:
//                       .pcm .tif .asc .i.asc .valid.asc .i.valid.asc .raw .bin .sd2)
//            --help
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "GroundTruth.h"
#include "Stopwatch.h"
#include "Usage.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudFileEndings.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"

namespace {

struct Arguments {
    std::string database, stack;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> outputs;
};

const char* const USAGE = "usage: offline_scan [--database FILE --stack FILE] [--set PATH=VALUE]... [--out FILE]...\n"
                          "  FILE of --out ends in .pcm .tif .asc .i.asc .valid.asc .i.valid.asc .raw .bin or .sd2\n";

bool Parse(int argc, char** argv, Arguments& args)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (option == "--database")
            args.database = value;
        else if (option == "--stack")
            args.stack = value;
        else if (option == "--out")
            args.outputs.push_back(value);
        else if (option == "--set") {
            const auto equals = value.find('=');
            if (equals == std::string::npos)
                return false;
            args.settings.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else
            return false;
    }
    return args.database.empty() == args.stack.empty();
}

// An output that is one of the input files (by any name, a link included) would replace it.
bool NamesAnInput(const std::string& out, const Arguments& args)
{
    for (const std::string& input : {args.database, args.stack}) {
        std::error_code error;
        if (out == input || std::filesystem::equivalent(out, input, error))
            return true;
    }
    return false;
}

std::shared_ptr<qor::IImageStack> LoadStack(const std::string& path)
{
    std::shared_ptr<qor::IImageStack> stack;
    if (qor::HdrImageStackImpl::IsMultiExposureFile(path))
        stack = std::make_shared<qor::HdrImageStackImpl>();
    else
        stack = std::make_shared<qor::ImageStackImpl>();
    stack->Load(path);
    return stack;
}

// The simulated sensor: a sphere on a plane half a metre in front of it.
struct Simulation {
    sim::SimSensor sensor;
    sim::RenderedStack truth;
};

Simulation MakeSimulatedFiles(const std::string& database, const std::string& stack, example::Stopwatch& watch)
{
    Simulation simulation;
    simulation.sensor.cameraWidth = 640;
    simulation.sensor.cameraHeight = 512;
    const sim::SensorDatabaseContent content = sim::SimSensorDatabase(simulation.sensor);
    watch.Time("write sensor database", [&] { sim::WriteSensorDatabase(database, content); });

    // The stack the sensor records, coded for the gray-code offset its settings carry.
    qor::SensorSettingsImpl settings;
    settings.SensorDatabase()->setCheckCRC(false);
    settings.SensorDatabase()->Load(database, false);
    sim::RenderOptions options;
    options.width = simulation.sensor.cameraWidth;
    options.height = simulation.sensor.cameraHeight;
    options.frameCount = 28;
    options.format = sim::PixelFormat::Mono12Packed;
    options.gcOffset = settings.GetInt("Test:GCOffset");
    options.noise = 0.002;
    watch.Time("render stack", [&] {
        simulation.truth =
            sim::StackRenderer(*content.calibration, options).Render(sim::Scene::SphereOnPlane(500.0, 25.0, 0.0, 0.0));
    });
    watch.Time("write stack file",
               [&] { sim::MakeImageStack(simulation.truth, options, simulation.sensor.serial)->Save(stack); });
    return simulation;
}

} // namespace

int main(int argc, char** argv)
{
    if (PrintsHelp(argc, argv, USAGE))
        return 0;
    Arguments args;
    if (!Parse(argc, argv, args)) {
        std::cerr << USAGE;
        return 2;
    }
    if (args.outputs.empty())
        args.outputs = {"offline_scan.asc", "offline_scan.pcm"};
    for (const std::string& out : args.outputs)
        if (!qor::PointCloudFileEndingOf(out)) {
            std::cerr << "offline_scan: unknown point-cloud format of " << out << "\n";
            return 2;
        }

    try {
        example::Stopwatch watch;
        std::optional<Simulation> simulation;
        if (args.database.empty()) {
            args.database = "SDB_QXRT408_20000001.bin";
            args.stack = "offline_scan.stack";
            simulation = MakeSimulatedFiles(args.database, args.stack, watch);
            std::printf("simulated sensor: %s and %s written\n", args.database.c_str(), args.stack.c_str());
        }
        for (const std::string& out : args.outputs)
            if (NamesAnInput(out, args)) {
                std::cerr << "offline_scan: the output " << out << " is one of the input files\n";
                return 2;
            }

        // What an application does: a settings object, its sensor database, a stack file.
        auto settings = std::make_shared<qor::SensorSettingsImpl>();
        const int loaded = watch.Time("load sensor database", [&] {
            settings->SensorDatabase()->setCheckCRC(false);
            return settings->SensorDatabase()->Load(args.database, false);
        });
        if (loaded != 0) {
            std::cerr << "offline_scan: cannot load the sensor database " << args.database << " (" << loaded << ")\n";
            return 1;
        }
        const auto stack = watch.Time("load stack file", [&] { return LoadStack(args.stack); });
        if (simulation) {
            // Keeps noise in the projector's shadows out of the cloud (5 % of full scale).
            settings->Set("Processing/GB:Threshold", "3276");
        }
        for (const auto& setting : args.settings)
            settings->Set(setting.first, setting.second);

        qor::PointCloudProcessor processor;
        const std::shared_ptr<qor::IPointCloud> cloud =
            watch.Time("reconstruct", [&] { return processor.Process(stack, settings); });
        for (const std::string& out : args.outputs)
            watch.Time("save " + out, [&] { cloud->Save(out, qor::PointCloudFileEndingOf(out)->format); });

        std::printf("point cloud: %u x %u, %lld valid points\n", cloud->GetWidth(), cloud->GetHeight(),
                    cloud->GetNumberOfValidPoints());
        std::printf("time per stage:\n");
        watch.Print();
        if (simulation)
            example::PrintGroundTruthError(
                cloud->GetWidth(), cloud->GetHeight(), [&](long long index) { return cloud->GetPoint(index).z; },
                simulation->truth.points, stack->Width() / cloud->GetWidth());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "offline_scan: " << e.what() << "\n";
        return 1;
    }
}
