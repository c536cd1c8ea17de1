#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SpinnakerException.h"
#include "SpinnakerPtr.h"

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

// How a camera image arrived; complete images with missing packets were resent.
enum ImageStatus { IMAGE_UNKNOWN_ERROR = -1, IMAGE_NO_ERROR = 0, IMAGE_MISSING_PACKETS = 1 };

class Camera;
class Image;

using ImagePtr = SmartPtr<Image>;

// One camera image: width x height pixels of one format over a buffer the image allocates or
// borrows from its creator, with the camera's time stamp, frame number and arrival status.
class Image {
public:
    // An empty image.
    static ImagePtr Create();
    // An independent copy of the source (pixels, time stamp, frame number and status); it holds no
    // stream buffer.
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
    std::uint64_t GetFrameID() const { return frameId_; }
    bool IsIncomplete() const { return incomplete_; }
    ImageStatus GetImageStatus() const { return status_; }

    // Gives an image taken with Camera::GetNextImage back to the camera's stream buffers (the
    // camera has a few; while all are held, frames are lost). Throws for images that hold none:
    // created ones, copies, images delivered by events and images already released.
    void Release();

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
    friend class Camera;

    void SetLayout(std::size_t width, std::size_t height, std::size_t offsetX, std::size_t offsetY,
                   PixelFormatEnums format);

    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::size_t offsetX_ = 0;
    std::size_t offsetY_ = 0;
    std::size_t bufferSize_ = 0;
    PixelFormatEnums format_ = PixelFormat_Mono8;
    std::uint64_t timeStamp_ = 0;
    std::uint64_t frameId_ = 0;
    bool incomplete_ = false;
    ImageStatus status_ = IMAGE_NO_ERROR;
    std::function<void()> releaseBuffer_; // set while the image holds a camera's stream buffer
    std::vector<unsigned char> ownBuffer_;
    unsigned char* data_ = nullptr;
};

} // namespace Spinnaker
