// An "offset.txt" in the working directory: the gray-code offset it gives is added to every code
// of a small decoded image.
#include <vector>

#include <opencv2/core.hpp>

#include "FuzzInput.h"
#include "reconstruction/GrayCode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const qorfuzz::PrivateWorkingDirectory directory;
    static const qor::GrayCode decoder;
    directory.WriteFile("offset.txt", data, size);
    int offset = 0;
    qor::loadOffset(offset);
    std::vector<cv::Mat> planes;
    for (int plane = 0; plane < 8; ++plane)
        planes.push_back(cv::Mat(4, 4, CV_8UC1, cv::Scalar(plane % 2)));
    cv::Mat mask(4, 4, CV_8UC1, cv::Scalar(1));
    cv::Mat gc;
    qorfuzz::ExpectRefusalOrSuccess([&] { decoder.GenerateGCImage(planes, offset, 2, 1, mask, gc); });
    return 0;
}
