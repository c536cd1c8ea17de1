#include "core/FrameImpl.h"

#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/Raw12BitConverter.h"

namespace qor {

ExceptionImpl FrameImpl::UnsupportedPixelFormat(std::uint32_t format)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", format);
    return ExceptionImpl(std::string("The pixel format ") + hex + " is not supported");
}

void FrameImpl::CheckDataSize(std::size_t byteCount, std::uint32_t dataSize)
{
    if (byteCount > dataSize)
        throw ExceptionImpl("Invalid data size");
}

cv::Mat FrameImpl::LoadGrey(const std::string& path)
{
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty())
        throw ExceptionImpl("Frame load failed");
    cv::Mat grey(image.rows, image.cols, CV_8U);
    cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

cv::Mat FrameImpl::CopyToMat(int depth, bool scale12To16) const
{
    cv::Mat mat = cv::Mat::zeros(static_cast<int>(GetHeight()), static_cast<int>(GetWidth()), depth);
    const std::size_t matBytes = mat.total() * mat.elemSize();
    if (GetBitsPerPixel() == 12) {
        // Each three bytes become two 16-bit values; a buffer larger than the frame would overrun.
        CheckDataSize(std::size_t(GetDataSize()) / 3 * 4, static_cast<std::uint32_t>(matBytes));
        Raw12BitConverter::Convert(this, mat.ptr<std::uint16_t>(), scale12To16);
    } else {
        CheckDataSize(GetDataSize(), static_cast<std::uint32_t>(matBytes));
        std::memcpy(mat.data, GetData(), GetDataSize());
    }
    return mat;
}

} // namespace qor
