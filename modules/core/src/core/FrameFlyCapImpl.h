#pragma once

#include <cstdint>
#include <memory>

#include "FlyCapture2Image.h"
#include "core/FrameImpl.h"
#include "core/PixelBufferPool.h"

namespace qor {

// A frame over a FlyCapture2 image. Packed 12-bit data stays packed and is unpacked on demand.
// The buffer belongs to the SDK image, or to the frame: for frames built over a caller's buffer
// and for copies.
class QOR_API FrameFlyCapImpl : public FrameImpl {
public:
    // share false: a deep copy of the source; share true: the source's buffer, which must
    // outlive the frame.
    FrameFlyCapImpl(const FlyCapture2::Image& source, bool share);
    // With data: an image over the caller's buffer of height rows of width * bits / 8 bytes,
    // which the frame takes over (allocated as new unsigned char[]) and frees once. Without
    // data: a zero-filled image the SDK allocates.
    FrameFlyCapImpl(std::uint32_t width, std::uint32_t height, FlyCapture2::PixelFormat format, void* data);
    FrameFlyCapImpl(const FrameFlyCapImpl& other);
    FrameFlyCapImpl& operator=(const FrameFlyCapImpl&) = delete;

    static int PixelFormatFCToOpenCV(FlyCapture2::PixelFormat format);
    // 8, 12 or 16 for the formats the library handles; others throw.
    static std::uint32_t BppByPixFormat(FlyCapture2::PixelFormat format);

    // True when the SDK image manages the buffer; false while the frame owns a caller's buffer or
    // a copy.
    bool SdkOwnsBuffer() const { return !ownedBuffer_ && !pooledBuffer_; }
    // Frees a buffer the frame owns; the image must not be used over it afterwards.
    void ReleaseBuffer();
    const FlyCapture2::Image& GetImage() const { return image_; }

    IFramePtr Clone() const override;
    IFramePtr Get8Bit() const override;
    std::uint32_t GetWidth() const override { return image_.GetCols(); }
    std::uint32_t GetHeight() const override { return image_.GetRows(); }
    std::uint32_t GetBitsPerPixel() const override { return image_.GetBitsPerPixel(); }
    std::uint32_t GetDataSize() const override { return image_.GetDataSize(); }
    const void* GetData() const override { return image_.GetData(); }
    // The camera's embedded frame counter.
    std::uint64_t GetTimeStamp() const override { return image_.GetMetadata().embeddedFrameCounter; }
    void Save(const std::string& path) const override;
    void Load(const std::string& path) override;
    void Normalize() const override;
    void Normalize8Bit() const override;
    void SetPixel(std::uint32_t row, std::uint32_t col, std::uint16_t value) override;
    std::uint16_t GetPixel(std::uint32_t row, std::uint32_t col) const override;
    IFramePtr Subtract(const IFramePtr& other) override;
    void GetDynamicRange(std::uint16_t& min, std::uint16_t& max) const override;

    cv::Mat GetMat(bool scale12To16) const override;
    void* GetData() override { return image_.GetData(); }

private:
    // The image becomes a copy of the source in a buffer of the frame's own.
    void CopyImage(const FlyCapture2::Image& source);

    // Declared before the image so that a buffer handed over is freed even when the
    // constructor fails after taking it.
    std::unique_ptr<unsigned char[]> ownedBuffer_;
    PixelBufferPool::Buffer pooledBuffer_;
    FlyCapture2::Image image_;
};

} // namespace qor
