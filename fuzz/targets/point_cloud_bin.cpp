// A point cloud loaded from a BIN file.
#include "PointCloudFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::LoadPointCloud(data, size, "cloud.bin", qor::BIN);
    return 0;
}
