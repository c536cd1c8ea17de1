#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SpinnakerException.h"

namespace Spinnaker {

// Pixel formats of camera images; the library handles the three mono ones.
enum PixelFormatEnums {
    PixelFormat_Mono8 = 0,
    PixelFormat_Mono16 = 1,
    PixelFormat_Mono12Packed = 11, // two pixels packed in three bytes
    PixelFormat_RGB8 = 35,
};

// Colour processing of conversions; mono images have none.
enum ColorProcessingAlgorithm { DEFAULT = 0, NO_COLOR_PROCESSING };

// File formats of Image::Save; FROM_FILE_EXT picks one from the path.
enum ImageFileFormat { FROM_FILE_EXT = -1, PGM = 0, PNG, BMP, TIFF, JPEG, RAW };

class Image;

// The SDK's reference-counted image handle.
class ImagePtr : public std::shared_ptr<Image> {
public:
    using std::shared_ptr<Image>::shared_ptr;
    ImagePtr(std::shared_ptr<Image> image) : std::shared_ptr<Image>(std::move(image)) {}
    bool IsValid() const { return get() != nullptr; }
};

// One camera image: width x height pixels of one format over a buffer the image allocates or
// borrows from its creator, with the camera's time stamp.
class Image {
public:
    // An empty image.
    static ImagePtr Create();
    // An independent copy of the source (pixels and time stamp).
    static ImagePtr Create(const ImagePtr& source);
    // An image over the caller's buffer (which must outlive it), or a zeroed buffer of its own
    // when data is null.
    static ImagePtr Create(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                           PixelFormatEnums format, void* data);

    std::size_t GetWidth() const { return width_; }
    std::size_t GetHeight() const { return height_; }
    std::size_t GetXOffset() const { return offsetX_; }
    std::size_t GetYOffset() const { return offsetY_; }
    std::size_t GetBitsPerPixel() const { return BitsPerPixel(format_); }
    std::size_t GetBufferSize() const { return bufferSize_; }
    void* GetData() { return data_; }
    const void* GetData() const { return data_; }
    PixelFormatEnums GetPixelFormat() const { return format_; }
    std::uint64_t GetTimeStamp() const { return timeStamp_; }
    void SetTimeStamp(std::uint64_t timeStamp) { timeStamp_ = timeStamp; }

    // A new image in the format: Mono12Packed to Mono16 (values x 16), Mono12Packed or Mono16 to
    // Mono8 (upper eight bits), Mono8 to Mono16 (x 257), any format to itself. Others throw.
    ImagePtr Convert(PixelFormatEnums format, ColorProcessingAlgorithm algorithm = DEFAULT) const;
    // Gives the image a new size and format over a zeroed buffer of its own, or over the caller's.
    void ResetImage(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                    PixelFormatEnums format);
    void ResetImage(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                    PixelFormatEnums format, void* data);
    // Writes an image file (12-bit data widened to 16 bits; 8 bits for BMP and JPEG) or the raw
    // buffer; throws Exception on failure.
    void Save(const char* path, ImageFileFormat format = FROM_FILE_EXT) const;

    // 8, 12 or 16 for the mono formats, 24 for RGB8, 0 otherwise.
    static std::size_t BitsPerPixel(PixelFormatEnums format);

private:
    void SetLayout(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                   PixelFormatEnums format);

    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::size_t offsetX_ = 0;
    std::size_t offsetY_ = 0;
    std::size_t bufferSize_ = 0;
    PixelFormatEnums format_ = PixelFormat_Mono8;
    std::uint64_t timeStamp_ = 0;
    std::vector<unsigned char> ownBuffer_;
    unsigned char* data_ = nullptr;
};

} // namespace Spinnaker
