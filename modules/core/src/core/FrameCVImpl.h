#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "FlyCapture2Image.h"
#include "core/FrameImpl.h"

namespace qor {

// A frame over an OpenCV matrix (single channel, in practice 8 or 16 bits): the frame the
// factory hands out and the result of every conversion and computation. Its time stamp is 0.
class QOR_API FrameCVImpl : public FrameImpl {
public:
    FrameCVImpl();
    // A zeroed height x width matrix of cvType's depth; the first pixels are copied from data
    // when it is not null.
    FrameCVImpl(std::uint32_t width, std::uint32_t height, const void* data, int cvType);
    // A deep copy of the matrix.
    explicit FrameCVImpl(const cv::Mat& mat);
    // A copy of the image's pixels; 12-bit packed images are widened by the SDK to 16 bits.
    explicit FrameCVImpl(FlyCapture2::Image& image);

    // The OpenCV depth of a FlyCapture2 format: CV_16U for RAW16 and RAW12, CV_8U for RAW8 and MONO8.
    static int PixelFormatFCToOpenCV(FlyCapture2::PixelFormat format);

    IFramePtr Clone() const override;
    IFramePtr Get8Bit() const override;
    std::uint32_t GetWidth() const override;
    std::uint32_t GetHeight() const override;
    std::uint32_t GetBitsPerPixel() const override;
    std::uint32_t GetDataSize() const override;
    const void* GetData() const override;
    std::uint64_t GetTimeStamp() const override { return 0; }
    void Save(const std::string& path) const override;
    void Load(const std::string& path) override;
    void Normalize() const override;
    void Normalize8Bit() const override;
    void SetPixel(std::uint32_t row, std::uint32_t col, std::uint16_t value) override;
    std::uint16_t GetPixel(std::uint32_t row, std::uint32_t col) const override;
    IFramePtr Subtract(const IFramePtr& other) override;
    void GetDynamicRange(std::uint16_t& min, std::uint16_t& max) const override;

    // Shares the frame's pixels; the flag is ignored (this frame never holds packed data).
    cv::Mat GetMat(bool scale12To16) const override;
    void* GetData() override;

private:
    // Shared pixels: the const operations that change values (Normalize) change what every
    // holder sees, as the interface promises.
    mutable cv::Mat mat_;
};

} // namespace qor
