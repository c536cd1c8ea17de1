// A point cloud loaded from a PCM file.
#include "PointCloudFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::LoadPointCloud(data, size, "cloud.pcm", qor::PCM);
    return 0;
}
