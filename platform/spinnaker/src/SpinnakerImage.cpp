/*
 * Holds pixel data together with its size, offsets, format and frame details, and copies, converts
 * and saves it. Images are built through Create, which goes through ResetImage and SetLayout, so
 * the buffer size follows from the geometry and format. The pixels lie either in the image's own
 * buffer or in memory the caller lends, and data_ points at whichever applies. Save runs through
 * Convert unless the file is raw. An image may also carry a callback that hands back a stream
 * buffer, which Release calls once.
 */
#include "SpinnakerImage.h"

#include <cstring>

#include "simcam/ImageFiles.h"
#include "simcam/PixelPacking.h"

namespace Spinnaker {

ImagePtr Image::Create()
{
    return std::make_shared<Image>();
}

ImagePtr Image::Create(const ImagePtr& source)
{
    if (!source)
        throw Exception(SPINNAKER_ERR_INVALID_PARAMETER, "No source image");
    ImagePtr copy =
        Create(source->width_, source->height_, source->offsetX_, source->offsetY_, source->format_, nullptr);
    // The copy has its own buffer even when the source points at borrowed memory. The release
    // callback stays with the source, so the copy holds no stream buffer.
    std::memcpy(copy->data_, source->data_, source->bufferSize_);
    copy->timeStamp_ = source->timeStamp_;
    copy->frameId_ = source->frameId_;
    copy->incomplete_ = source->incomplete_;
    copy->status_ = source->status_;
    return copy;
}

ImagePtr Image::Create(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                       PixelFormatEnums format, void* data)
{
    ImagePtr image = Create();
    image->ResetImage(width, height, offsetX, offsetY, format, data);
    return image;
}

std::size_t Image::BitsPerPixel(PixelFormatEnums format)
{
    switch (format) {
    case PixelFormat_Mono8:
        return 8;
    case PixelFormat_Mono12Packed:
        return 12;
    case PixelFormat_Mono16:
        return 16;
    case PixelFormat_RGB8:
        return 24;
    }
    return 0;
}

void Image::SetLayout(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                      PixelFormatEnums format)
{
    width_ = width;
    height_ = height;
    offsetX_ = offsetX;
    offsetY_ = offsetY;
    format_ = format;
    bufferSize_ =
        height * simcam::RowBytes(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(BitsPerPixel(format)));
}

void Image::ResetImage(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                       PixelFormatEnums format)
{
    ResetImage(width, height, offsetX, offsetY, format, nullptr);
}

void Image::ResetImage(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                       PixelFormatEnums format, void* data)
{
    SetLayout(width, height, offsetX, offsetY, format);
    // Memory passed in is used in place, without a copy: it must hold bufferSize_ bytes and
    // outlive the image's use of it. Without it, the image gets a zero-filled buffer of its own.
    if (data != nullptr) {
        ownBuffer_.clear();
        data_ = static_cast<unsigned char*>(data);
    } else {
        ownBuffer_.assign(bufferSize_, 0);
        data_ = ownBuffer_.data();
    }
}

void Image::Release()
{
    if (!releaseBuffer_)
        throw Exception(SPINNAKER_ERR_INVALID_HANDLE, "The image holds no stream buffer to release");
    // The member is emptied before the call, so a second Release throws instead of giving the
    // buffer back twice. The explicit null is needed because a moved-from std::function has an
    // unspecified value.
    const std::function<void()> release = std::move(releaseBuffer_);
    releaseBuffer_ = nullptr;
    release();
}

ImagePtr Image::Convert(PixelFormatEnums format, ColorProcessingAlgorithm /*algorithm*/) const
{
    ImagePtr result = Create(width_, height_, offsetX_, offsetY_, format, nullptr);
    result->timeStamp_ = timeStamp_;
    const std::size_t pixels = width_ * height_;
    std::vector<std::uint16_t> unpacked;
    const std::uint16_t* values = nullptr;
    if (format_ == PixelFormat_Mono12Packed) {
        // One element more than the image has pixels; the conversions below read only the first
        // width * height values.
        unpacked.resize(pixels + 1);
        simcam::Unpack12(data_, bufferSize_, unpacked.data(), 4);
        values = unpacked.data();
    } else if (format_ == PixelFormat_Mono16) {
        values = reinterpret_cast<const std::uint16_t*>(data_);
    }

    // An equal format is a plain byte copy, which also serves RGB8 and packed data. Otherwise only
    // Mono8 and Mono16 can be targets, and RGB8 cannot be a source.
    if (format == format_) {
        std::memcpy(result->data_, data_, bufferSize_);
    } else if (format == PixelFormat_Mono8 && values != nullptr) {
        simcam::Reduce16To8(values, pixels, result->data_);
    } else if (format == PixelFormat_Mono16 && values != nullptr) {
        std::memcpy(result->data_, values, pixels * sizeof(std::uint16_t));
    } else if (format == PixelFormat_Mono16 && format_ == PixelFormat_Mono8) {
        auto* out = reinterpret_cast<std::uint16_t*>(result->data_);
        // Multiplying by 257 repeats the byte in both halves and so spans the full range: 128
        // becomes 32896 and 255 becomes 65535.
        for (std::size_t i = 0; i < pixels; ++i)
            out[i] = static_cast<std::uint16_t>(data_[i] * 257u);
    } else {
        throw Exception(SPINNAKER_ERR_NOT_IMPLEMENTED, "Conversion between these pixel formats is not supported");
    }
    return result;
}

void Image::Save(const char* path, ImageFileFormat format) const
{
    if (path == nullptr)
        throw Exception(SPINNAKER_ERR_INVALID_PARAMETER, "No file name");
    // An explicit format is cast by value, so both enumerations must keep matching numbers.
    const simcam::FileKind kind =
        format == FROM_FILE_EXT ? simcam::FileKindOfPath(path) : static_cast<simcam::FileKind>(format);
    if (kind == simcam::FileKind::Unknown)
        throw Exception(SPINNAKER_ERR_INVALID_PARAMETER, std::string("Unknown image file extension: ") + path);
    std::string failure;
    if (kind == simcam::FileKind::Raw) {
        failure = simcam::WriteRawFile(path, data_, bufferSize_);
    } else {
        // Sources deeper than 8 bits keep their depth as Mono16 where the file kind allows it; an
        // RGB8 image ends in Convert's exception here, though it can be saved raw.
        const PixelFormatEnums fileFormat =
            simcam::EightBitOnly(kind) || format_ == PixelFormat_Mono8 ? PixelFormat_Mono8 : PixelFormat_Mono16;
        const ImagePtr image = Convert(fileFormat);
        // The last argument is the row length in bytes: 2448 pixels at 16 bits make 4896.
        failure = simcam::WriteImageFile(path, kind, int(height_), int(width_), int(image->GetBitsPerPixel()),
                                         image->data_, width_ * image->GetBitsPerPixel() / 8);
    }
    if (!failure.empty())
        throw Exception(SPINNAKER_ERR_IO, failure);
}

} // namespace Spinnaker
