#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FlyCapture2Error.h"

namespace FlyCapture2 {

// Pixel formats of camera images; the library handles the mono and raw ones listed first.
enum PixelFormat : std::uint32_t {
    PIXEL_FORMAT_MONO8 = 0x80000000u,
    PIXEL_FORMAT_RAW8 = 0x00400000u,
    PIXEL_FORMAT_RAW16 = 0x00200000u,
    PIXEL_FORMAT_RAW12 = 0x00080000u, // two pixels packed in three bytes
    PIXEL_FORMAT_MONO16 = 0x04000000u,
    PIXEL_FORMAT_RGB8 = 0x08000000u,
};

// Colour filter layout of raw images; the sensors are monochrome.
enum BayerTileFormat { NONE = 0 };

// File formats of Image::Save; FROM_FILE_EXTENSION picks one from the path.
enum ImageFileFormat { FROM_FILE_EXTENSION = -1, PGM = 0, PNG, BMP, TIFF, JPEG, RAW };

// Values the camera embeds in the first pixels of an image, in the camera's order.
struct ImageMetadata {
    std::uint32_t embeddedTimeStamp = 0;
    std::uint32_t embeddedGain = 0;
    std::uint32_t embeddedShutter = 0;
    std::uint32_t embeddedBrightness = 0;
    std::uint32_t embeddedExposure = 0;
    std::uint32_t embeddedWhiteBalance = 0;
    std::uint32_t embeddedFrameCounter = 0;
    std::uint32_t embeddedStrobePattern = 0;
    std::uint32_t embeddedGPIOPinState = 0;
    std::uint32_t embeddedROIPosition = 0;
};

// One camera image: rows x columns pixels of one format over a buffer the image either
// allocates itself (shared by assigned copies) or borrows from its creator.
class Image {
public:
    Image();
    // An image over the caller's buffer, which must outlive the image and its assigned copies.
    Image(unsigned int rows, unsigned int cols, unsigned int stride, unsigned char* data, unsigned int dataSize,
          PixelFormat format, BayerTileFormat bayerFormat = NONE);
    // An image with a zero-filled buffer of its own, rows packed without padding.
    Image(unsigned int rows, unsigned int cols, PixelFormat format, BayerTileFormat bayerFormat = NONE);

    // Copies refer to the same pixel buffer; DeepCopy makes an independent one.
    Image(const Image& other) = default;
    Image& operator=(const Image& other) = default;

    // Replaces this image by an independent copy of the source (pixels and metadata).
    Error DeepCopy(const Image* source);
    // Converts into `destination` (a new buffer of its own): RAW12 to RAW16 (values x 16), RAW12 or
    // 16-bit to MONO8/RAW8 (upper eight of the value's bits), 8-bit to RAW16 (x 257), and any
    // format to itself. Other pairs answer ERROR_NOT_IMPLEMENTED.
    Error Convert(PixelFormat format, Image* destination) const;
    // Writes an image file: PGM, PNG, BMP, TIFF or JPEG (12-bit data is widened to 16 bits, 8-bit
    // for BMP and JPEG) or RAW (the buffer as it is); FROM_FILE_EXTENSION picks by the path's end.
    Error Save(const char* path, ImageFileFormat format = FROM_FILE_EXTENSION) const;

    unsigned int GetRows() const { return rows_; }
    unsigned int GetCols() const { return cols_; }
    unsigned int GetStride() const { return stride_; }
    unsigned int GetBitsPerPixel() const;
    unsigned int GetDataSize() const { return dataSize_; }
    unsigned char* GetData() { return data_; }
    const unsigned char* GetData() const { return data_; }
    PixelFormat GetPixelFormat() const { return format_; }
    BayerTileFormat GetBayerTileFormat() const { return bayerFormat_; }
    ImageMetadata GetMetadata() const { return metadata_; }
    void SetMetadata(const ImageMetadata& metadata) { metadata_ = metadata; }

    // Address of the pixel at (row, col), honouring the stride; 12-bit pixels give the address of
    // their three-byte group.
    unsigned char* operator()(unsigned int row, unsigned int col);
    const unsigned char* operator()(unsigned int row, unsigned int col) const;

    // Bits per pixel of a format: 8, 12 or 16; 24 for RGB8; 0 for an unknown value.
    static unsigned int BitsPerPixel(PixelFormat format);

private:
    void Allocate(unsigned int rows, unsigned int cols, PixelFormat format);
    std::size_t PixelOffset(unsigned int row, unsigned int col) const;

    unsigned int rows_ = 0;
    unsigned int cols_ = 0;
    unsigned int stride_ = 0;
    unsigned int dataSize_ = 0;
    PixelFormat format_ = PIXEL_FORMAT_MONO8;
    BayerTileFormat bayerFormat_ = NONE;
    ImageMetadata metadata_;
    std::shared_ptr<std::vector<unsigned char>> ownBuffer_;
    unsigned char* data_ = nullptr;
};

} // namespace FlyCapture2
