/*
 * Implements a frame on top of an OpenCV matrix, filled from raw memory, another matrix, a camera
 * image or an image file. Construction and cloning copy pixels, whereas the matrix and data
 * accessors expose the frame's own storage, so writes through them change the frame. Normalising
 * also works in place, even though it is const. The bit depth taken from the matrix decides the
 * scaling and the way pixels are read and written.
 */
#include "core/FrameCVImpl.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace qor {

FrameCVImpl::FrameCVImpl() = default;

FrameCVImpl::FrameCVImpl(std::uint32_t width, std::uint32_t height, const void* data, int cvType)
    : mat_(cv::Mat::zeros(static_cast<int>(height), static_cast<int>(width), CV_MAT_TYPE(cvType)))
{
    // A freshly created matrix has no gaps between rows, so one copy fills it; data must hold at
    // least width x height values of the matrix's depth.
    if (data != nullptr)
        std::memcpy(mat_.data, data, mat_.elemSize1() * width * height);
}

FrameCVImpl::FrameCVImpl(const cv::Mat& mat) : mat_(mat.clone()) {}

FrameCVImpl::FrameCVImpl(FlyCapture2::Image& image)
{
    // Done first, so that an unsupported format throws before anything is converted or allocated.
    const int depth = PixelFormatFCToOpenCV(image.GetPixelFormat());
    FlyCapture2::Image widened;
    const FlyCapture2::Image* source = &image;
    if (image.GetPixelFormat() == FlyCapture2::PIXEL_FORMAT_RAW12) {
        CHECK_FC_ERROR(image.Convert(FlyCapture2::PIXEL_FORMAT_RAW16, &widened));
        source = &widened;
    }
    mat_.create(static_cast<int>(source->GetRows()), static_cast<int>(source->GetCols()), depth);
    const std::size_t rowBytes = mat_.cols * mat_.elemSize();
    // Both checks guard the row copies below: 1280 columns of 16 bits need a stride of at least
    // 2560 bytes, and the buffer must hold stride x rows bytes.
    if (static_cast<std::size_t>(source->GetStride()) < rowBytes ||
        static_cast<std::size_t>(source->GetStride()) * source->GetRows() > source->GetDataSize())
        throw ExceptionImpl("The image buffer is smaller than its rows");
    // Copies row by row because the camera's stride may include padding that the matrix does not
    // have.
    for (int row = 0; row < mat_.rows; ++row)
        std::memcpy(mat_.ptr(row), (*source)(static_cast<unsigned>(row), 0), rowBytes);
}

int FrameCVImpl::PixelFormatFCToOpenCV(FlyCapture2::PixelFormat format)
{
    switch (format) {
    case FlyCapture2::PIXEL_FORMAT_RAW16:
    case FlyCapture2::PIXEL_FORMAT_RAW12:
        return CV_16U;
    case FlyCapture2::PIXEL_FORMAT_RAW8:
    case FlyCapture2::PIXEL_FORMAT_MONO8:
        return CV_8U;
    default:
        throw UnsupportedPixelFormat(format);
    }
}

IFramePtr FrameCVImpl::Clone() const
{
    return std::make_shared<FrameCVImpl>(mat_);
}

IFramePtr FrameCVImpl::Get8Bit() const
{
    auto result = std::make_shared<FrameCVImpl>();
    // 257 maps the full 16-bit range exactly onto 8 bits, since 65535 / 257 = 255; a value of 1000
    // becomes 4.
    mat_.convertTo(result->mat_, CV_8U, mat_.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
    return result;
}

std::uint32_t FrameCVImpl::GetWidth() const
{
    return static_cast<std::uint32_t>(mat_.cols);
}

std::uint32_t FrameCVImpl::GetHeight() const
{
    return static_cast<std::uint32_t>(mat_.rows);
}

std::uint32_t FrameCVImpl::GetBitsPerPixel() const
{
    if (mat_.cols == 0 || mat_.rows == 0)
        return 0;
    return static_cast<std::uint32_t>(8 * mat_.elemSize1());
}

std::uint32_t FrameCVImpl::GetDataSize() const
{
    return GetWidth() * GetHeight() * GetBitsPerPixel() / 8;
}

const void* FrameCVImpl::GetData() const
{
    return mat_.data;
}

void* FrameCVImpl::GetData()
{
    return mat_.data;
}

cv::Mat FrameCVImpl::GetMat(bool /*scale12To16*/) const
{
    return mat_;
}

void FrameCVImpl::Save(const std::string& path) const
{
    cv::Mat image;
    // The factor is 2^(8 - bits): 1/256 for 16-bit data and 1 for 8-bit data. 65535 / 256 rounds
    // to 256 and saturates to 255.
    mat_.convertTo(image, CV_8U, std::ldexp(1.0, 8 - static_cast<int>(GetBitsPerPixel())));
    if (!cv::imwrite(path, image))
        throw std::runtime_error("Cannot save image " + path);
}

void FrameCVImpl::Load(const std::string& path)
{
    // Replaces the matrix instead of overwriting its pixels, so a matrix handed out earlier keeps
    // the old image.
    mat_ = LoadGrey(path);
}

void FrameCVImpl::Normalize() const
{
    if (mat_.type() == CV_8UC1) {
        cv::equalizeHist(mat_, mat_);
        return;
    }
    double minValue = 0, maxValue = 0;
    cv::minMaxIdx(mat_, &minValue, &maxValue);
    cv::subtract(mat_, cv::Scalar(minValue), mat_);
    // A uniform frame is all 0 after the subtraction; scaling it would divide by zero.
    if (maxValue == minValue)
        return;
    const std::uint32_t bits = GetBitsPerPixel();
    const double range = bits <= 16 ? std::ldexp(1.0, static_cast<int>(bits)) : 1.0;
    // Stretches the shifted values over the full range. With 16 bits, a minimum of 100 and a
    // maximum of 356, the factor is 65536 / 256 = 256, so 101 becomes 256 and the maximum
    // saturates at 65535.
    mat_.convertTo(mat_, mat_.type(), range / (maxValue - minValue), 0);
}

void FrameCVImpl::Normalize8Bit() const
{
    // equalizeHist accepts only 8-bit single-channel data, so a 16-bit frame makes OpenCV throw.
    cv::equalizeHist(mat_, mat_);
}

void FrameCVImpl::SetPixel(std::uint32_t row, std::uint32_t col, std::uint16_t value)
{
    // Positions outside the frame are ignored here and read as 0 in GetPixel, so an empty frame is
    // never dereferenced.
    if (row >= GetHeight() || col >= GetWidth())
        return;
    unsigned char* pixel = mat_.data + row * mat_.step[0] + col * mat_.elemSize();
    if (mat_.type() == CV_8UC1)
        *pixel = cv::saturate_cast<unsigned char>(value / 257.0); // the scale of Get8Bit
    else
        *reinterpret_cast<std::uint16_t*>(pixel) = value;
}

std::uint16_t FrameCVImpl::GetPixel(std::uint32_t row, std::uint32_t col) const
{
    if (row >= GetHeight() || col >= GetWidth())
        return 0;
    const unsigned char* pixel = mat_.data + row * mat_.step[0] + col * mat_.elemSize();
    if (mat_.type() == CV_8UC1)
        return *pixel;
    return *reinterpret_cast<const std::uint16_t*>(pixel);
}

IFramePtr FrameCVImpl::Subtract(const IFramePtr& /*other*/)
{
    throw std::runtime_error("Method is not implemented");
}

void FrameCVImpl::GetDynamicRange(std::uint16_t& min, std::uint16_t& max) const
{
    const std::uint32_t bits = GetBitsPerPixel();
    if (bits == 8)
        MeasureDynamicRange(
            GetWidth(), GetHeight(),
            [this](std::uint32_t r, std::uint32_t c) { return std::uint32_t(mat_.at<std::uint8_t>(int(r), int(c))); },
            min, max);
    else if (bits == 16)
        MeasureDynamicRange(
            GetWidth(), GetHeight(),
            [this](std::uint32_t r, std::uint32_t c) { return std::uint32_t(mat_.at<std::uint16_t>(int(r), int(c))); },
            min, max);
    else if (bits == 0)
        min = max = 0;
}

} // namespace qor
