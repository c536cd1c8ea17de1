// The API in five minutes (README.md shows this file): a sensor database and a stack file, as
// scripts/demo.sh leaves them in build/demo/run, turned into a point cloud file.
#include <iostream>

#include "Usage.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"

int main(int argc, char** argv)
{
    if (example::PrintsHelp(argc, argv, "usage: five_minutes (in the folder of the demo's files)\n"))
        return 0;
    try {
        auto settings = std::make_shared<qor::SensorSettingsImpl>();                      // built-in defaults
        int result = settings->SensorDatabase()->Load("SDB_QXRT408_20000001.bin", false); // 0: loaded
        if (result != 0) {
            std::cerr << "cannot load the sensor database: " << result << "\n"; // -105, -106
            return 1;
        }
        auto stack = std::make_shared<qor::ImageStackImpl>();
        stack->Load("offline_scan.stack");     // gray-code + phase frames
        settings->Set("Test:NumThreads", "8"); // any internal setting by path
        qor::PointCloudProcessor processor;
        std::shared_ptr<qor::IPointCloud> cloud = processor.Process(stack, settings);
        cloud->Save("scan.pcm", qor::PCM); // PCM, TIF, ASC..., RAW, BIN, SD2
        std::cout << cloud->GetWidth() << " x " << cloud->GetHeight() << " points, " << cloud->GetNumberOfValidPoints()
                  << " measured\n";
        return 0;
    } catch (const std::exception& e) { // qor::ExceptionImpl: a qor::IException and a std::exception
        std::cerr << e.what() << "\n";
        return 1;
    }
}
