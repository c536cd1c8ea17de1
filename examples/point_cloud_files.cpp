// Point-cloud files: reads a cloud, prints its size, valid points and bounding box, and writes it
// in another format. The format follows the file name's ending:
//   .pcm  .tif  .asc  .i.asc (with intensity)  .valid.asc (valid points only)  .i.valid.asc
//   .raw  .bin  .sd2
// All nine are written. PCM, ASC, BIN and SD2 are read; the ASC reader also takes the other ASC
// files (the intensity column is dropped, the points of a valid-only file fill the grid from its
// start). The formats with intensity (.i.asc, .i.valid.asc, .sd2) write the cloud's texture, which
// of the files read only SD2 brings along.
//
//   point_cloud_files              scans a simulated sensor to simulated.sd2, converts it to simulated.asc
//   point_cloud_files IN OUT       converts the file IN to the file OUT
//   point_cloud_files --help
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "SimulatedSensor.h"
#include "Usage.h"
#include "reconstruction/PointCloudFileEndings.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "sim/RenderedImageStack.h"

namespace {

// A cloud as a scan makes it, saved as SD2 so that the texture travels with the points.
void ScanSimulatedSensor(const std::string& path)
{
    const example::SimulatedSensor sensor(160, 128, "SDB_QXRT408_20000001.bin");
    const auto settings = sensor.LoadSettings();
    const sim::RenderOptions options = sensor.StackOptions(*settings);
    const auto stack = sim::MakeImageStack(sensor.Record(options), options, sensor.Serial());
    qor::PointCloudProcessor processor;
    processor.Process(stack, settings)->Save(path, qor::SD2);
    std::printf("simulated scan written to %s\n", path.c_str());
}

// A point has a measurement unless its z is -1; the count the file stored is printed beside ours.
void PrintSummary(const qor::IPointCloud& cloud)
{
    const long long size = static_cast<long long>(cloud.GetWidth()) * cloud.GetHeight();
    qor::Point3d low{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                     std::numeric_limits<float>::max(), 0.0f};
    qor::Point3d high{-low.x, -low.y, -low.z, 0.0f};
    long long valid = 0;
    for (long long i = 0; i < size; ++i) {
        const qor::Point3d p = cloud.GetPoint(i);
        if (p.z == -1.0f || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            continue;
        ++valid;
        low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z), 0.0f};
        high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z), 0.0f};
    }
    std::printf("size: %u x %u (%lld points)\n", cloud.GetWidth(), cloud.GetHeight(), size);
    std::printf("valid points: %lld (the file's count: %lld)\n", valid, cloud.GetNumberOfValidPoints());
    if (valid > 0)
        std::printf("bounding box: x %.3f .. %.3f, y %.3f .. %.3f, z %.3f .. %.3f mm\n", low.x, high.x, low.y, high.y,
                    low.z, high.z);
}

} // namespace

int main(int argc, char** argv)
{
    const char* const usage = "usage: point_cloud_files [IN OUT]\n";
    if (PrintsHelp(argc, argv, usage))
        return 0;
    if (argc != 1 && argc != 3) {
        std::cerr << usage;
        return 2;
    }
    const std::string in = argc == 3 ? argv[1] : "simulated.sd2";
    const std::string out = argc == 3 ? argv[2] : "simulated.asc";
    const std::optional<qor::PointCloudFileEnding> inFormat = qor::PointCloudFileEndingOf(in);
    const std::optional<qor::PointCloudFileEnding> outFormat = qor::PointCloudFileEndingOf(out);
    if (!inFormat || !inFormat->reader) {
        std::cerr << "point_cloud_files: " << in << " is not a .pcm, .asc, .bin or .sd2 file\n";
        return 2;
    }
    if (!outFormat) {
        std::cerr << "point_cloud_files: unknown point-cloud format of " << out << "\n";
        return 2;
    }

    try {
        if (argc == 1)
            ScanSimulatedSensor(in);

        // An empty cloud takes the size and points of the file it loads.
        auto cloud = std::make_shared<qor::PointCloudImpl>(0, 0, nullptr, false);
        cloud->Load(in, *inFormat->reader);
        std::printf("%s:\n", in.c_str());
        PrintSummary(*cloud);

        cloud->Save(out, outFormat->format);
        std::printf("written to %s\n", out.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "point_cloud_files: " << e.what() << "\n";
        return 1;
    }
}
