/*
 * Wraps a Spinnaker image as a frame and keeps the time stamp beside it, because an image rebuilt
 * over a bare buffer is not given one. Each constructor makes a new SDK image object, so resetting
 * it in Load does not disturb the object the caller passed in. The pixels are a copy, a buffer of
 * the SDK's, or a caller's buffer that must stay alive. Matrix copies and the dynamic range are
 * left to FrameImpl, which picks its path by the bits per pixel.
 */
#include "core/FrameSpinnImpl.h"

#include <cstring>
#include <stdexcept>

namespace qor {

namespace {

Spinnaker::ImagePtr ImageOf(const Spinnaker::ImagePtr& source, bool share)
{
    if (!source)
        throw ExceptionImpl("Cannot make a frame of an empty Spinnaker image");
    if (!share)
        return Spinnaker::Image::Create(source);
    // The new image gets the source's data pointer but no reference to the source, so nothing here
    // keeps that buffer alive.
    return Spinnaker::Image::Create(source->GetWidth(), source->GetHeight(), 0, 0, source->GetPixelFormat(),
                                    source->GetData());
}

} // namespace

// image_ is declared before timeStamp_ and so initialised first: ImageOf rejects a null source
// before the time stamp is read through it. Swapping the two fields would break that.
FrameSpinnImpl::FrameSpinnImpl(const Spinnaker::ImagePtr& source, bool share)
    : image_(ImageOf(source, share)), timeStamp_(source->GetTimeStamp())
{
}

FrameSpinnImpl::FrameSpinnImpl(std::uint32_t width, std::uint32_t height, Spinnaker::PixelFormatEnums format,
                               void* data)
    : image_(Spinnaker::Image::Create())
{
    BppByPixFormat(format); // refuses formats a frame cannot handle
    image_->ResetImage(width, height, 0, 0, format, data);
}

FrameSpinnImpl::FrameSpinnImpl(const FrameSpinnImpl& other)
    : FrameImpl(other), image_(Spinnaker::Image::Create(other.image_)), timeStamp_(other.timeStamp_)
{
}

int FrameSpinnImpl::PixelFormatSpinnToOpenCV(Spinnaker::PixelFormatEnums format)
{
    // Packed 12-bit pixels are unpacked into 16-bit values by CopyToMat, so depths 12 and 16 both
    // give CV_16U.
    return BppByPixFormat(format) == 8 ? CV_8U : CV_16U;
}

std::uint32_t FrameSpinnImpl::BppByPixFormat(Spinnaker::PixelFormatEnums format)
{
    switch (format) {
    case Spinnaker::PixelFormat_Mono8:
        return 8;
    case Spinnaker::PixelFormat_Mono12Packed:
        return 12;
    case Spinnaker::PixelFormat_Mono16:
        return 16;
    default:
        throw UnsupportedPixelFormat(format);
    }
}

IFramePtr FrameSpinnImpl::Clone() const
{
    return std::make_shared<FrameSpinnImpl>(*this);
}

IFramePtr FrameSpinnImpl::Get8Bit() const
{
    switch (image_->GetPixelFormat()) {
    case Spinnaker::PixelFormat_Mono8:
        return Clone();
    case Spinnaker::PixelFormat_Mono12Packed:
    case Spinnaker::PixelFormat_Mono16:
        return std::make_shared<FrameSpinnImpl>(image_->Convert(Spinnaker::PixelFormat_Mono8, Spinnaker::DEFAULT),
                                                false);
    default:
        throw ExceptionImpl("Cannot convert to 8-bit frame. Unsupported format");
    }
}

cv::Mat FrameSpinnImpl::GetMat(bool scale12To16) const
{
    return CopyToMat(PixelFormatSpinnToOpenCV(image_->GetPixelFormat()), scale12To16);
}

void FrameSpinnImpl::Save(const std::string& path) const
{
    // Saving goes through a deep copy, which leaves the frame's own image out of the SDK's save.
    Spinnaker::Image::Create(image_)->Save(path.c_str());
}

void FrameSpinnImpl::Load(const std::string& path)
{
    const cv::Mat grey = LoadGrey(path);
    // Without a data argument the SDK allocates the buffer, so a frame that shared memory stops
    // using it here. timeStamp_ keeps its earlier value.
    image_->ResetImage(static_cast<std::size_t>(grey.cols), static_cast<std::size_t>(grey.rows), 0, 0,
                       Spinnaker::PixelFormat_Mono8);
    std::memcpy(image_->GetData(), grey.data, image_->GetBufferSize());
}

void FrameSpinnImpl::Normalize() const
{
    throw std::runtime_error("FrameSpinnImpl::Normalize is not implemented");
}

void FrameSpinnImpl::Normalize8Bit() const
{
    throw std::runtime_error("FrameSpinnImpl::Normalize8Bit is not implemented");
}

void FrameSpinnImpl::SetPixel(std::uint32_t, std::uint32_t, std::uint16_t)
{
    throw ExceptionImpl("FrameSpinnImpl::SetPixel not implemented yet");
}

std::uint16_t FrameSpinnImpl::GetPixel(std::uint32_t, std::uint32_t) const
{
    throw ExceptionImpl("FrameSpinnImpl::GetPixel not implemented yet");
}

IFramePtr FrameSpinnImpl::Subtract(const IFramePtr&)
{
    throw std::runtime_error("FrameSpinnImpl::Subtract Method is not implemented");
}

void FrameSpinnImpl::GetDynamicRange(std::uint16_t& min, std::uint16_t& max) const
{
    // Rows are taken to follow each other without padding: 1280 pixels of 16 bits give 1280 * 16 /
    // 8 = 2560 bytes. Widening first keeps the product from overflowing 32 bits.
    MeasureBufferDynamicRange(std::size_t(GetWidth()) * GetBitsPerPixel() / 8, min, max);
}

} // namespace qor
