#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qor/Export.h"
#include "qor/Instance.h"

namespace qor {

class IFrame;
// Frames are shared; an empty pointer means "no frame".
using IFramePtr = std::shared_ptr<IFrame>;

// One grey-value image: width x height pixels of 8, 12 (two pixels packed in three bytes) or 16
// bits, rows packed without padding, with a camera-specific time stamp.
class QOR_API IFrame : public Instance {
public:
    // A deep copy of the same kind, with its own pixels and the same time stamp.
    virtual IFramePtr Clone() const = 0;
    // Copies byteCount bytes into the start of the pixel buffer; more than GetDataSize() throws.
    virtual void SetDataBuffer(void* source, std::size_t byteCount) = 0;
    // A new 8-bit frame of the same size; this frame is unchanged.
    virtual IFramePtr Get8Bit() const = 0;
    virtual std::uint32_t GetWidth() const = 0;
    virtual std::uint32_t GetHeight() const = 0;
    virtual std::uint32_t GetBitsPerPixel() const = 0;
    // Bytes of the pixel buffer.
    virtual std::uint32_t GetDataSize() const = 0;
    // Copies GetDataSize() bytes to destination.
    virtual void GetDataBufferCopy(void* destination) const = 0;
    virtual const void* GetData() const = 0;
    // Camera frames: the camera's frame counter or stamp; computed frames: 0.
    virtual std::uint64_t GetTimeStamp() const = 0;
    // Writes an image file whose format follows the path's extension.
    virtual void Save(const std::string& path) const = 0;
    // Replaces the pixels by an image file's, as an 8-bit frame of the file's size.
    virtual void Load(const std::string& path) = 0;
    // Stretches the values over the full range, in place on the shared pixels.
    virtual void Normalize() const = 0;
    // Histogram equalisation of an 8-bit frame, in place on the shared pixels.
    virtual void Normalize8Bit() const = 0;
    // Pixel access; outside the frame SetPixel does nothing and GetPixel answers 0.
    virtual void SetPixel(std::uint32_t row, std::uint32_t col, std::uint16_t value) = 0;
    virtual std::uint16_t GetPixel(std::uint32_t row, std::uint32_t col) const = 0;
    // Not offered by any frame kind: throws.
    virtual IFramePtr Subtract(const IFramePtr& other) = 0;
    // Least and greatest mean of the 3 x 3 blocks on a grid inside the frame's margins.
    virtual void GetDynamicRange(std::uint16_t& min, std::uint16_t& max) const = 0;
};

} // namespace qor
