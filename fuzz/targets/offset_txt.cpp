// An "offset.txt" in the working directory: the gray-code offset it gives is added to every code
// of a small decoded image.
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
    cv::Mat codes(4, 4, CV_16UC1, cv::Scalar(0x154));
    cv::Mat mask(4, 4, CV_8UC1, cv::Scalar(1));
    cv::Mat gc;
    qorfuzz::ExpectRefusalOrSuccess([&] { decoder.GenerateGCImage(codes, offset, 2, 1, mask, gc); });
    return 0;
}
