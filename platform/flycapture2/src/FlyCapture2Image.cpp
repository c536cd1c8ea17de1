/*
 * Holds pixels either in a shared buffer of its own or in memory borrowed from the caller, and
 * converts and saves them. Allocate and DeepCopy give an image its own buffer, while the
 * constructor that takes a data pointer borrows. Save writes raw files straight from the buffer
 * and sends the other kinds through Convert first, so a pixel format Convert refuses can only be
 * saved raw.
 */
#include "FlyCapture2Image.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "simcam/ImageFiles.h"
#include "simcam/PixelPacking.h"

namespace FlyCapture2 {

namespace {

bool IsEightBit(PixelFormat format)
{
    return format == PIXEL_FORMAT_MONO8 || format == PIXEL_FORMAT_RAW8;
}

bool IsSixteenBit(PixelFormat format)
{
    return format == PIXEL_FORMAT_RAW16 || format == PIXEL_FORMAT_MONO16;
}

} // namespace

Image::Image() = default;

// Borrows data without copying it: ownBuffer_ stays empty, so the memory must outlive this image
// and any plain copy of it.
Image::Image(unsigned int rows, unsigned int cols, unsigned int stride, unsigned char* data, unsigned int dataSize,
             PixelFormat format, BayerTileFormat bayerFormat)
    : rows_(rows), cols_(cols), stride_(stride), dataSize_(dataSize), format_(format), bayerFormat_(bayerFormat),
      data_(data)
{
}

Image::Image(unsigned int rows, unsigned int cols, PixelFormat format, BayerTileFormat bayerFormat)
    : bayerFormat_(bayerFormat)
{
    Allocate(rows, cols, format);
}

void Image::Allocate(unsigned int rows, unsigned int cols, PixelFormat format)
{
    rows_ = rows;
    cols_ = cols;
    format_ = format;
    stride_ = static_cast<unsigned int>(simcam::RowBytes(cols, BitsPerPixel(format)));
    dataSize_ = rows * stride_;
    // A fresh zero-filled buffer replaces the old one instead of resizing it, so an image still
    // sharing the old buffer keeps its pixels.
    ownBuffer_ = std::make_shared<std::vector<unsigned char>>(dataSize_);
    data_ = ownBuffer_->data();
}

unsigned int Image::BitsPerPixel(PixelFormat format)
{
    if (IsEightBit(format))
        return 8;
    if (format == PIXEL_FORMAT_RAW12)
        return 12;
    if (IsSixteenBit(format))
        return 16;
    if (format == PIXEL_FORMAT_RGB8)
        return 24;
    return 0;
}

unsigned int Image::GetBitsPerPixel() const
{
    return BitsPerPixel(format_);
}

Error Image::DeepCopy(const Image* source)
{
    if (source == nullptr)
        return Error(ERROR_INVALID_PARAMETER, "No source image");
    Image copy = *source;
    // The plain copy still points at the source's pixels until this gives it a buffer of its own.
    // Finishing the copy before assigning to *this lets source be this very image.
    copy.ownBuffer_ = std::make_shared<std::vector<unsigned char>>(source->data_, source->data_ + source->dataSize_);
    copy.data_ = copy.ownBuffer_->data();
    *this = std::move(copy);
    return Error();
}

std::size_t Image::PixelOffset(unsigned int row, unsigned int col) const
{
    // Raw12 packs two pixels into three bytes, so an odd column gives the start of its pair:
    // columns 4 and 5 both give 6. With 16-bit pixels column 5 gives 5 * 2 = 10.
    const std::size_t column = format_ == PIXEL_FORMAT_RAW12 ? col / 2 * 3 : col * (GetBitsPerPixel() / 8);
    return static_cast<std::size_t>(row) * stride_ + column;
}

unsigned char* Image::operator()(unsigned int row, unsigned int col)
{
    return data_ + PixelOffset(row, col);
}

const unsigned char* Image::operator()(unsigned int row, unsigned int col) const
{
    return data_ + PixelOffset(row, col);
}

Error Image::Convert(PixelFormat format, Image* destination) const
{
    if (destination == nullptr)
        return Error(ERROR_INVALID_PARAMETER, "No destination image");
    // A borrowed buffer can be shorter than rows times stride, and unpacking would then read past
    // its end. An image without data passes only when that product is 0.
    if ((data_ == nullptr && dataSize_ > 0) || static_cast<std::size_t>(rows_) * stride_ > dataSize_)
        return Error(ERROR_INVALID_PARAMETER, "Image buffer is smaller than its rows");
    if (format == format_)
        return destination->DeepCopy(this);

    // The result is built apart and moved out only on success, so a refused conversion leaves the
    // destination as it was, and the destination may be this image.
    Image result(rows_, cols_, format, bayerFormat_);
    result.metadata_ = metadata_;
    const std::size_t pixels = static_cast<std::size_t>(rows_) * cols_;
    std::vector<std::uint16_t> wide;
    const std::uint16_t* values = nullptr;
    if (format_ == PIXEL_FORMAT_RAW12) {
        // The extra element keeps the vector from being empty, so values is non-null even for an
        // image with no pixels.
        wide.resize(pixels + 1);
        // Source rows start stride_ bytes apart but unpacked rows start cols_ elements apart,
        // which drops any row padding: with 640 columns, row 2 starts at element 1280.
        for (unsigned int row = 0; row < rows_; ++row)
            simcam::Unpack12((*this)(row, 0), stride_, wide.data() + static_cast<std::size_t>(row) * cols_, 4);
        values = wide.data();
    } else if (IsSixteenBit(format_)) {
        values = reinterpret_cast<const std::uint16_t*>(data_);
    }

    if (IsEightBit(format) && values != nullptr) {
        simcam::Reduce16To8(values, pixels, result.data_);
    } else if (IsEightBit(format) && IsEightBit(format_)) {
        std::memcpy(result.data_, data_, std::min<std::size_t>(dataSize_, result.dataSize_));
    } else if (IsSixteenBit(format) && values != nullptr) {
        std::memcpy(result.data_, values, pixels * sizeof(std::uint16_t));
    } else if (IsSixteenBit(format) && IsEightBit(format_)) {
        auto* out = reinterpret_cast<std::uint16_t*>(result.data_);
        // Multiplying by 257 repeats the byte in both halves and maps full scale to full scale:
        // 255 becomes 65535 and 128 becomes 32896 (0x8080).
        for (std::size_t i = 0; i < pixels; ++i)
            out[i] = static_cast<std::uint16_t>(data_[i] * 257u);
    } else {
        return Error(ERROR_NOT_IMPLEMENTED, "Conversion between these pixel formats is not supported");
    }
    *destination = std::move(result);
    return Error();
}

Error Image::Save(const char* path, ImageFileFormat format) const
{
    if (path == nullptr)
        return Error(ERROR_INVALID_PARAMETER, "No file name");
    // The cast relies on ImageFileFormat and FileKind using the same numbers, so a change to
    // either enum must be matched in the other.
    const simcam::FileKind kind =
        format == FROM_FILE_EXTENSION ? simcam::FileKindOfPath(path) : static_cast<simcam::FileKind>(format);
    if (kind == simcam::FileKind::Unknown)
        return Error(ERROR_INVALID_PARAMETER, std::string("Unknown image file extension: ") + path);
    std::string failure;
    if (kind == simcam::FileKind::Raw) {
        failure = simcam::WriteRawFile(path, data_, dataSize_);
    } else {
        // Raw12 pixels become Raw16 for a PNG but Mono8 for a JPEG; 8-bit pixels stay 8-bit for
        // every kind.
        const PixelFormat fileFormat =
            simcam::EightBitOnly(kind) || IsEightBit(format_) ? PIXEL_FORMAT_MONO8 : PIXEL_FORMAT_RAW16;
        Image image;
        const Error converted = Convert(fileFormat, &image);
        if (converted != ERROR_OK)
            return converted;
        failure = simcam::WriteImageFile(path, kind, int(rows_), int(cols_), int(image.GetBitsPerPixel()), image.data_,
                                         image.stride_);
    }
    return failure.empty() ? Error() : Error(ERROR_IO, failure);
}

} // namespace FlyCapture2
