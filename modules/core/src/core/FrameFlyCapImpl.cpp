/*
 * Wraps a FlyCapture2 image as a frame whose pixels sit in memory the SDK manages, in a caller's
 * buffer the frame took over, or in a pooled buffer filled by a copy. The constructors choose the
 * place, and the other methods work through image_ without asking which it was. Clone and the copy
 * constructor end in CopyImage, as does the conversion of 16-bit data to 8 bits. The image only
 * points into a taken-over or pooled buffer, so that buffer has to live as long as image_ refers
 * to it.
 */
#include "core/FrameFlyCapImpl.h"

#include <cstring>
#include <stdexcept>

#include "core/FrameCVImpl.h"
#include "core/Raw12BitConverter.h"

namespace qor {

namespace {

FlyCapture2::Image OverBuffer(std::uint32_t width, std::uint32_t height, FlyCapture2::PixelFormat format,
                              unsigned char* data)
{
    // Multiplying before dividing keeps the half bytes of packed data: 1280 pixels of 12 bits give
    // 1280 * 12 / 8 = 1920 bytes a row.
    const std::uint32_t stride = width * FrameFlyCapImpl::BppByPixFormat(format) / 8;
    return FlyCapture2::Image(height, width, stride, data, height * stride, format, FlyCapture2::NONE);
}

} // namespace

FrameFlyCapImpl::FrameFlyCapImpl(const FlyCapture2::Image& source, bool share)
{
    if (share)
        image_ = source;
    else
        CopyImage(source);
}

FrameFlyCapImpl::FrameFlyCapImpl(std::uint32_t width, std::uint32_t height, FlyCapture2::PixelFormat format, void* data)
    : ownedBuffer_(static_cast<unsigned char*>(data))
{
    if (data != nullptr) {
        image_ = OverBuffer(width, height, format, ownedBuffer_.get());
    } else {
        BppByPixFormat(format); // refuses formats a frame cannot handle
        image_ = FlyCapture2::Image(height, width, format, FlyCapture2::NONE);
    }
}

FrameFlyCapImpl::FrameFlyCapImpl(const FrameFlyCapImpl& other) : FrameImpl(other)
{
    CopyImage(other.image_);
}

// Frames copied from the camera come at the frame rate: their pixels go into a pooled buffer.
void FrameFlyCapImpl::CopyImage(const FlyCapture2::Image& source)
{
    // An empty source needs no pooled buffer, so the frame still counts as one whose memory the
    // SDK manages.
    if (source.GetData() == nullptr || source.GetDataSize() == 0) {
        image_.DeepCopy(&source);
        return;
    }
    pooledBuffer_ = PixelBufferPool::Instance().Take(source.GetDataSize());
    std::memcpy(pooledBuffer_.get(), source.GetData(), source.GetDataSize());
    // The stride is taken over along with the bytes, so padded rows keep their layout.
    image_ = FlyCapture2::Image(source.GetRows(), source.GetCols(), source.GetStride(), pooledBuffer_.get(),
                                source.GetDataSize(), source.GetPixelFormat(), source.GetBayerTileFormat());
    // The constructor above takes no metadata; without this line the copy would lose the frame
    // counter that GetTimeStamp reads.
    image_.SetMetadata(source.GetMetadata());
}

int FrameFlyCapImpl::PixelFormatFCToOpenCV(FlyCapture2::PixelFormat format)
{
    return FrameCVImpl::PixelFormatFCToOpenCV(format);
}

std::uint32_t FrameFlyCapImpl::BppByPixFormat(FlyCapture2::PixelFormat format)
{
    switch (format) {
    case FlyCapture2::PIXEL_FORMAT_MONO8:
    case FlyCapture2::PIXEL_FORMAT_RAW8:
        return 8;
    case FlyCapture2::PIXEL_FORMAT_RAW16:
        return 16;
    case FlyCapture2::PIXEL_FORMAT_RAW12:
        return 12;
    default:
        throw UnsupportedPixelFormat(format);
    }
}

void FrameFlyCapImpl::ReleaseBuffer()
{
    ownedBuffer_.reset();
    pooledBuffer_.reset();
}

IFramePtr FrameFlyCapImpl::Clone() const
{
    return std::make_shared<FrameFlyCapImpl>(*this);
}

IFramePtr FrameFlyCapImpl::Get8Bit() const
{
    switch (image_.GetPixelFormat()) {
    case FlyCapture2::PIXEL_FORMAT_RAW8:
    case FlyCapture2::PIXEL_FORMAT_MONO8:
        return Clone();
    case FlyCapture2::PIXEL_FORMAT_RAW12:
        // Unpacking with scaling multiplies by 16, so 4095 becomes 65520 and the values span the
        // 16-bit range before the unpacked frame makes its own 8-bit version.
        return Raw12BitConverter::Convert(this, true)->Get8Bit();
    case FlyCapture2::PIXEL_FORMAT_RAW16: {
        FlyCapture2::Image converted;
        CHECK_FC_ERROR(image_.Convert(FlyCapture2::PIXEL_FORMAT_MONO8, &converted));
        // The pixels are copied into a buffer of the new frame, so it does not depend on the local
        // image.
        return std::make_shared<FrameFlyCapImpl>(converted, false);
    }
    default:
        throw ExceptionImpl("Cannot convert to 8-bit frame. Unsupported format");
    }
}

cv::Mat FrameFlyCapImpl::GetMat(bool scale12To16) const
{
    return CopyToMat(PixelFormatFCToOpenCV(image_.GetPixelFormat()), scale12To16);
}

void FrameFlyCapImpl::Save(const std::string& path) const
{
    FlyCapture2::Image copy;
    CHECK_FC_ERROR(copy.DeepCopy(&image_));
    CHECK_FC_ERROR(copy.Save(path.c_str()));
}

void FrameFlyCapImpl::Load(const std::string& path)
{
    // A file that cannot be read throws here, before the frame has changed.
    const cv::Mat grey = LoadGrey(path);
    FlyCapture2::Image loaded(static_cast<unsigned>(grey.rows), static_cast<unsigned>(grey.cols),
                              FlyCapture2::PIXEL_FORMAT_RAW8, FlyCapture2::NONE);
    std::memcpy(loaded.GetData(), grey.data, loaded.GetDataSize());
    image_ = loaded;
    // By now image_ refers to the new pixels; freeing the old buffer any earlier would leave it
    // pointing at freed memory.
    ReleaseBuffer();
}

void FrameFlyCapImpl::Normalize() const
{
    throw std::runtime_error("FrameFlyCapImpl::Normalize is not implemented");
}

void FrameFlyCapImpl::Normalize8Bit() const
{
    throw std::runtime_error("FrameFlyCapImpl::Normalize8Bit is not implemented");
}

void FrameFlyCapImpl::SetPixel(std::uint32_t, std::uint32_t, std::uint16_t)
{
    throw ExceptionImpl("FrameFlyCapImpl::SetPixel not implemented yet");
}

std::uint16_t FrameFlyCapImpl::GetPixel(std::uint32_t, std::uint32_t) const
{
    throw ExceptionImpl("FrameFlyCapImpl::GetPixel not implemented yet");
}

IFramePtr FrameFlyCapImpl::Subtract(const IFramePtr&)
{
    throw std::runtime_error("FrameFlyCapImpl::Subtract Method is not implemented");
}

void FrameFlyCapImpl::GetDynamicRange(std::uint16_t& min, std::uint16_t& max) const
{
    // The SDK's own stride is passed, so padding at the end of a row is not measured as pixels.
    MeasureBufferDynamicRange(image_.GetStride(), min, max);
}

} // namespace qor
