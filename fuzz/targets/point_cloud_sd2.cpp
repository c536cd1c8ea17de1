// A point cloud loaded from an SD2 file.
#include "PointCloudFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::LoadPointCloud(data, size, "cloud.sd2", qor::SD2);
    return 0;
}
