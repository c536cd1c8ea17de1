/*
 * Holds the buffer work that camera frames share, reaching size, depth and pixels through the
 * virtual accessors of the concrete frame. CopyToMat and MeasureBufferDynamicRange branch on the
 * bits per pixel, and both send 12-bit packed data through Raw12BitConverter. LoadGrey is the
 * common first step of loading a file, before a frame kind stores the result its own way.
 */
#include "core/FrameImpl.h"

#include <algorithm>

#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/PixelBufferPool.h"
#include "core/Raw12BitConverter.h"
#include "core/RegularFile.h"

namespace qor {

ExceptionImpl FrameImpl::UnsupportedPixelFormat(std::uint32_t format)
{
    // A 32-bit value needs at most eight hex digits and the terminator, so the text is not cut
    // off.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", format);
    return ExceptionImpl(std::string("The pixel format ") + hex + " is not supported");
}

void FrameImpl::CheckDataSize(std::size_t byteCount, std::uint32_t dataSize)
{
    if (byteCount > dataSize)
        throw ExceptionImpl("Invalid data size");
}

void FrameImpl::SetDataBuffer(void* source, std::size_t byteCount)
{
    CheckDataSize(byteCount, GetDataSize());
    std::memcpy(GetData(), source, byteCount);
}

void FrameImpl::GetDataBufferCopy(void* destination) const
{
    // The destination must have room for GetDataSize() bytes.
    std::memcpy(destination, GetData(), GetDataSize());
}

cv::Mat FrameImpl::LoadGrey(const std::string& path)
{
    // IMREAD_COLOR gives three channels even for a grey file, which the conversion below needs. A
    // path that is no regular file ends in the same error as one that cannot be decoded.
    const cv::Mat image = IsRegularFile(path) ? cv::imread(path, cv::IMREAD_COLOR) : cv::Mat();
    if (image.empty())
        throw ExceptionImpl("Frame load failed");
    cv::Mat grey(image.rows, image.cols, CV_8U);
    cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

cv::Mat FrameImpl::CopyToMat(int depth, bool scale12To16) const
{
    // Every pixel is written: the copied or unpacked values, then zeros where the buffer ends
    // early. The matrices of a camera stream come and go at the frame rate: their buffers are
    // pooled.
    cv::Mat mat =
        PixelBufferPool::Instance().CreateMat(static_cast<int>(GetHeight()), static_cast<int>(GetWidth()), depth);
    std::size_t written = 0;
    if (GetBitsPerPixel() == 12) {
        Raw12BitConverter::Convert(this, mat.ptr<std::uint16_t>(), scale12To16);
        // Three packed bytes hold two pixels: 297 bytes give 198 values, so 396 bytes are written.
        // In a matrix of 200 pixels the last 4 bytes are then zeroed below.
        written = std::size_t(GetDataSize()) / 3 * 2 * sizeof(std::uint16_t);
    } else {
        // A buffer larger than the matrix throws here instead of running past its end.
        CheckDataSize(GetDataSize(), static_cast<std::uint32_t>(mat.total() * mat.elemSize()));
        std::memcpy(mat.data, GetData(), GetDataSize());
        written = GetDataSize();
    }
    const std::size_t bytes = mat.total() * mat.elemSize();
    if (written < bytes)
        std::memset(mat.data + written, 0, bytes - written);
    return mat;
}

void FrameImpl::MeasureBufferDynamicRange(std::size_t rowBytes, std::uint16_t& min, std::uint16_t& max) const
{
    const auto* bytes = static_cast<const unsigned char*>(GetData());
    switch (GetBitsPerPixel()) {
    case 12:
        // The unpacked frame measures itself, on values left in the range 0 to 4095.
        Raw12BitConverter::Convert(this, false)->GetDynamicRange(min, max);
        break;
    case 8:
        MeasureDynamicRange(
            GetWidth(), GetHeight(),
            [&](std::uint32_t r, std::uint32_t c) { return std::uint32_t(bytes[r * rowBytes + c]); }, min, max);
        break;
    case 16:
        MeasureDynamicRange(
            GetWidth(), GetHeight(),
            [&](std::uint32_t r, std::uint32_t c) {
                std::uint16_t value;
                // Copying the two bytes needs no alignment, which reading through a cast pointer
                // would.
                std::memcpy(&value, bytes + r * rowBytes + 2 * std::size_t(c), sizeof value);
                return std::uint32_t(value);
            },
            min, max);
        break;
    default:
        break;
    }
}

} // namespace qor
