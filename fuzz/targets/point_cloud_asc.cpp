// A point cloud loaded from an ASC file.
#include "PointCloudFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::LoadPointCloud(data, size, "cloud.asc", qor::ASC);
    return 0;
}
