// Sensor demo: the main job of an application with a sensor, through the scanner C API alone
// (Mirelta3D.h, libMirelta3D.so): connect the sensor by its board's address, load its sensor
// database from the sensor, switch to stack mode and start acquisition, trigger one stack, fetch
// its point cloud, save it, stop and disconnect. It prints the time of each step, a few points and,
// for simsensor's scene, the error against ground truth (the only part that uses the simulator).
//
//   sensor_demo --board IP:PORT [--mode N] [--dir DIR] [--out FILE]
//     --board  the board's address and command port (simsensor prints it as board=IP:PORT)
//     --mode   the stack acquisition mode (default 2: 16-frame stacks; 1: 28 frames)
//     --dir    where the sensor database downloaded from the sensor is kept (default: ".")
//     --out    the point cloud as a text file, "x y z intensity" a line (default: sensor_demo.xyzi)
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "GroundTruth.h"
#include "Mirelta3D.h"
#include "Stopwatch.h"
#include "Usage.h"
#include "sim/SimulatedCalibration.h"
#include "sim/SimulatedSensor.h"
#include "sim/StackRenderer.h"

namespace {

const char* const USAGE =
    "usage: sensor_demo --board IP:PORT [--mode N] [--dir DIR] [--out FILE]\n"
    "  scans once with the sensor whose board answers at IP:PORT and compares the point cloud\n"
    "  with simsensor's scene sphere:500:25:0:0 (start simsensor with that scene)\n"
    "  --mode N    stack acquisition mode (default 2: 16-frame stacks; 1: 28 frames)\n"
    "  --dir DIR   folder for the sensor database downloaded from the sensor (default: .)\n"
    "  --out FILE  the point cloud as text, one \"x y z intensity\" a line (default: sensor_demo.xyzi)\n";

struct Arguments {
    std::string ip, port;
    std::string mode = "2";
    std::string dir = ".";
    std::string out = "sensor_demo.xyzi";
};

// The arguments, or nothing when they are not the usage's.
std::optional<Arguments> Parse(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--board") {
            const std::size_t colon = value.rfind(':');
            if (colon == std::string::npos)
                return std::nullopt;
            args.ip = value.substr(0, colon);
            args.port = value.substr(colon + 1);
        } else if (option == "--mode")
            args.mode = value;
        else if (option == "--dir")
            args.dir = value;
        else if (option == "--out")
            args.out = value;
        else
            return std::nullopt;
    }
    if (argc % 2 == 0 || args.ip.empty())
        return std::nullopt;
    return args;
}

// A scanner call's result: 0 is success; otherwise the step and its code are printed.
bool Succeeded(int result, const std::string& step)
{
    if (result != 0)
        std::fprintf(stderr, "sensor_demo: %s failed: %d\n", step.c_str(), result);
    return result == 0;
}

std::string Read(void* scanner, const char* command)
{
    char answer[256] = "";
    return Succeeded(Mirelta3D_ReadData(scanner, command, answer, sizeof(answer)), command) ? answer : "";
}

bool Write(void* scanner, const std::string& command)
{
    return Succeeded(Mirelta3D_WriteData(scanner, command.c_str()), command);
}

// One organised point cloud in the caller's buffers, as Mirelta3D_GetPointCloud fills them.
struct Cloud {
    int cameraWidth = 0, cameraHeight = 0;
    int factor = 1; // camera pixels per cloud point along each axis
    int width = 0, height = 0;
    std::vector<double> xyz;
    std::vector<unsigned short> intensity;
};

int ReadNumber(void* scanner, const char* command)
{
    return std::stoi("0" + Read(scanner, command));
}

// The buffers hold a point per camera pixel, which any cloud fits; the cloud itself is the camera's
// size divided by the resize factor.
bool GetPointCloud(void* scanner, Cloud& cloud)
{
    cloud.cameraWidth = ReadNumber(scanner, "GetPixelXmax");
    cloud.cameraHeight = ReadNumber(scanner, "GetPixelYmax");
    cloud.factor = std::max(1, ReadNumber(scanner, "GetSDKResizeFactorValue"));
    cloud.width = cloud.cameraWidth / cloud.factor;
    cloud.height = cloud.cameraHeight / cloud.factor;
    const std::size_t points = static_cast<std::size_t>(cloud.cameraWidth) * cloud.cameraHeight;
    cloud.xyz.assign(3 * points, 0.0);
    cloud.intensity.assign(points, 0);
    PointCloudBuffers buffers{cloud.xyz.data(), cloud.intensity.data(), nullptr};
    const int size = static_cast<int>(points * (3 * sizeof(double) + sizeof(unsigned short)));
    return points > 0 && Succeeded(Mirelta3D_GetPointCloud(scanner, &buffers, size, "XYZI", 30000), "point cloud");
}

void PrintPoints(const Cloud& cloud)
{
    long long measured = 0;
    unsigned darkest = 65535, brightest = 0; // intensities of the measured points
    const std::size_t points = static_cast<std::size_t>(cloud.width) * cloud.height;
    for (std::size_t i = 0; i < points; ++i) {
        if (cloud.xyz[3 * i + 2] == -1.0)
            continue;
        ++measured;
        darkest = std::min<unsigned>(darkest, cloud.intensity[i]);
        brightest = std::max<unsigned>(brightest, cloud.intensity[i]);
    }
    std::printf("point cloud: %d x %d, %lld measured\n", cloud.width, cloud.height, measured);
    if (measured > 0)
        std::printf("intensity of the measured points: %u to %u\n", darkest, brightest);
    const int w = cloud.width, h = cloud.height;
    const struct {
        const char* name;
        int column, row;
    } samples[] = {{"centre", w / 2, h / 2},
                   {"left", w / 2 - w / 6, h / 2},
                   {"right", w / 2 + w / 6, h / 2},
                   {"top", w / 2, h / 2 - h / 6},
                   {"bottom", w / 2, h / 2 + h / 6}};
    for (const auto& sample : samples) {
        const std::size_t i = static_cast<std::size_t>(sample.row) * w + sample.column;
        std::printf("  %-6s pixel (%4d, %4d): (%9.3f, %9.3f, %9.3f) mm, intensity %u\n", sample.name, sample.column,
                    sample.row, cloud.xyz[3 * i], cloud.xyz[3 * i + 1], cloud.xyz[3 * i + 2], cloud.intensity[i]);
    }
}

// The scan itself: every step through the scanner C API, timed. False after the first failure.
bool Scan(void* scanner, const Arguments& args, Cloud& cloud, example::Stopwatch& watch)
{
    int status = 0;
    Mirelta3D_GetSensorStatus(scanner, &status); // 1 connected, 2 database loaded, 4 acquiring, ...
    std::printf("connected: sensor %s, camera %s, status %d\n", Read(scanner, "GetSerialNumber").c_str(),
                Read(scanner, "GetCameraSerialnumber").c_str(), status);
    // The download lands in the database folder, which must end with a separator.
    return watch.Time("load database from sensor", [&] {
        return Write(scanner, "SetSdbPath=" + args.dir + "/") && Write(scanner, "SetLoadSdbFromSensor") &&
               Read(scanner, "GetSdbLoaded") == "1";
    }) && watch.Time("stack mode, acquisition on", [&] {
        return Write(scanner, "SetCameraMode=1\rSetStackAcquisitionMode=" + args.mode + "\rSetAcquisitionStart=1");
    }) && watch.Time("trigger (stack recorded)", [&] {
        return Write(scanner, "SetTriggerSoftware");
    }) && watch.Time("point cloud", [&] {
        return GetPointCloud(scanner, cloud);
    }) && watch.Time("save " + args.out, [&] {
        return Write(scanner, "SetPointCloudFormat=XYZI\rSavePointCloud=" + args.out);
    }) && watch.Time("acquisition off", [&] { return Write(scanner, "SetAcquisitionStop"); });
}

// The ground truth: what each pixel of simsensor's width x height Spinnaker-type sensor sees of
// the scene, rendered as the simulator renders that sensor's stacks.
cv::Mat TruthPoints(int width, int height)
{
    sim::SimulatedSensorOptions sensor;
    sensor.sensor.cameraWidth = width;
    sensor.sensor.cameraHeight = height;
    sensor.scene = sim::Scene::SphereOnPlane(500.0, 25.0, 0.0, 0.0);
    const qor::CalibrationDataImpl calibration = sim::SimulatedCalibration(width, height, sensor.sensor.geometry);
    return sim::StackRenderer(calibration, sim::SimulatedSensor::RenderOptionsFor(sensor)).Render(sensor.scene).points;
}

} // namespace

int main(int argc, char** argv)
{
    if (PrintsHelp(argc, argv, USAGE))
        return 0;
    const std::optional<Arguments> parsed = Parse(argc, argv);
    if (!parsed) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const Arguments& args = *parsed;
    char version[32] = "";
    Mirelta3D_GetDllVersion(version, sizeof(version));
    std::printf("library %s; sensor at %s:%s\n", version, args.ip.c_str(), args.port.c_str());

    example::Stopwatch watch;
    void* scanner = watch.Time("connect", [&] { return Mirelta3D_Connect(args.ip.c_str(), args.port.c_str(), 2000); });
    if (!scanner) {
        std::fprintf(stderr, "sensor_demo: no sensor at %s:%s\n", args.ip.c_str(), args.port.c_str());
        return 1;
    }
    Cloud cloud;
    const bool scanned = Scan(scanner, args, cloud, watch);
    const bool disconnected =
        watch.Time("disconnect", [&] { return Succeeded(Mirelta3D_Disconnect(scanner), "disconnect"); });
    if (scanned)
        PrintPoints(cloud);
    std::printf("time per step:\n");
    watch.Print();
    if (!scanned || !disconnected)
        return 1;
    std::printf("point cloud saved as %s\n", args.out.c_str());
    example::PrintGroundTruthError(
        cloud.width, cloud.height, [&](long long index) { return cloud.xyz[3 * index + 2]; },
        TruthPoints(cloud.cameraWidth, cloud.cameraHeight), static_cast<unsigned int>(cloud.factor));
    return 0;
}
