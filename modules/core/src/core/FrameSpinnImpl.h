#pragma once

#include <cstdint>

#include "Spinnaker.h"
#include "core/FrameImpl.h"

namespace qor {

// A frame over a Spinnaker image. Packed 12-bit data stays packed and is unpacked on demand; the
// time stamp is taken from the SDK image when the frame is built.
class QOR_API FrameSpinnImpl : public FrameImpl {
public:
    // share false: a deep copy of the source; share true: a new image over the source's buffer,
    // which must outlive the frame.
    FrameSpinnImpl(const Spinnaker::ImagePtr& source, bool share);
    // An image over the caller's buffer (which must outlive the frame), or over a zeroed buffer
    // of the SDK's when data is null; time stamp 0.
    FrameSpinnImpl(std::uint32_t width, std::uint32_t height, Spinnaker::PixelFormatEnums format, void* data);
    FrameSpinnImpl(const FrameSpinnImpl& other);
    FrameSpinnImpl& operator=(const FrameSpinnImpl&) = delete;

    // CV_8U for Mono8, CV_16U for Mono16 and Mono12Packed; others throw.
    static int PixelFormatSpinnToOpenCV(Spinnaker::PixelFormatEnums format);
    // 8, 12 or 16 for the formats the library handles; others throw.
    static std::uint32_t BppByPixFormat(Spinnaker::PixelFormatEnums format);

    const Spinnaker::ImagePtr& GetImage() const { return image_; }

    IFramePtr Clone() const override;
    IFramePtr Get8Bit() const override;
    std::uint32_t GetWidth() const override { return static_cast<std::uint32_t>(image_->GetWidth()); }
    std::uint32_t GetHeight() const override { return static_cast<std::uint32_t>(image_->GetHeight()); }
    std::uint32_t GetBitsPerPixel() const override { return static_cast<std::uint32_t>(image_->GetBitsPerPixel()); }
    std::uint32_t GetDataSize() const override { return static_cast<std::uint32_t>(image_->GetBufferSize()); }
    const void* GetData() const override { return image_->GetData(); }
    std::uint64_t GetTimeStamp() const override { return timeStamp_; }
    void Save(const std::string& path) const override;
    void Load(const std::string& path) override;
    void Normalize() const override;
    void Normalize8Bit() const override;
    void SetPixel(std::uint32_t row, std::uint32_t col, std::uint16_t value) override;
    std::uint16_t GetPixel(std::uint32_t row, std::uint32_t col) const override;
    IFramePtr Subtract(const IFramePtr& other) override;
    void GetDynamicRange(std::uint16_t& min, std::uint16_t& max) const override;

    cv::Mat GetMat(bool scale12To16) const override;
    void* GetData() override { return image_->GetData(); }

private:
    Spinnaker::ImagePtr image_;
    std::uint64_t timeStamp_ = 0;
};

} // namespace qor
