// The class interface in five minutes (README.md shows this file): a sensor database and a stack
// file, as scripts/demo.sh --offline leaves them in build/demo/run, turned into a point cloud file.
#include <iostream>

#include "qor/Qor.h"

int main()
{
    int exitCode = 1;
    try {
        qor::IKernel* kernel = qor::Kernel(); // makes every object; created on first use
        std::shared_ptr<qor::ISettings> settings = kernel->CreateSensorSettings();        // built-in defaults
        int result = settings->SensorDatabase()->Load("SDB_QXRT408_20000001.bin", false); // 0: loaded
        if (result != 0) {
            std::cerr << "cannot load the sensor database: " << result << "\n"; // -105, -106
        } else {
            std::shared_ptr<qor::IImageStack> stack = kernel->CreateImageStack();
            stack->Load("offline_scan.stack");     // gray-code + phase frames
            settings->Set("Test:NumThreads", "8"); // any internal setting by path
            std::shared_ptr<qor::IPointCloud> cloud = kernel->CreatePointCloudProcessor()->Process(stack, settings);
            cloud->Save("scan.pcm", qor::PCM); // PCM, TIF, ASC..., RAW, BIN, SD2
            std::cout << cloud->GetWidth() << " x " << cloud->GetHeight() << " points, "
                      << cloud->GetNumberOfValidPoints() << " measured\n";
            exitCode = 0;
        }
    } catch (const qor::IException& e) { // the library's errors: a qor::ErrorType code and its text
        std::cerr << "error " << e.type() << ": " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    qor::Terminate(); // ends the kernel; objects still held live on
    return exitCode;
}
