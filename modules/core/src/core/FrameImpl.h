#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "core/ExceptionImpl.h"
#include "qor/IFrame.h"

namespace qor {

// Base of the library's frame kinds: adds the OpenCV matrix view and writable pixels.
class QOR_API FrameImpl : public IFrame {
public:
    using IFrame::GetData;

    // The pixels as a matrix of the frame's size; 12-bit packed data is unpacked into 16-bit
    // values, multiplied by 16 when scale12To16 is set. OpenCV-matrix frames share their pixels
    // with the matrix, camera frames hand out a copy.
    virtual cv::Mat GetMat(bool scale12To16) const = 0;
    virtual void* GetData() = 0;

    // Copies into and out of the pixel buffer, bounded by GetDataSize().
    void SetDataBuffer(void* source, std::size_t byteCount) override;
    void GetDataBufferCopy(void* destination) const override;

protected:
    // The error of a pixel format outside what a frame kind handles.
    static ExceptionImpl UnsupportedPixelFormat(std::uint32_t format);
    // Throws "Invalid data size" when byteCount exceeds the frame's buffer.
    static void CheckDataSize(std::size_t byteCount, std::uint32_t dataSize);
    // Reads an image file as one 8-bit grey channel; an unreadable file throws "Frame load failed".
    static cv::Mat LoadGrey(const std::string& path);
    // A new matrix of the frame's size and the OpenCV depth holding a copy of the pixel buffer,
    // 12-bit packed data unpacked (times 16 when scale12To16 is set).
    cv::Mat CopyToMat(int depth, bool scale12To16) const;
    // The dynamic range of a camera frame's buffer: 8- or 16-bit pixels in rows rowBytes apart,
    // 12-bit packed data unpacked first (unscaled); other depths leave min and max as they are.
    void MeasureBufferDynamicRange(std::size_t rowBytes, std::uint16_t& min, std::uint16_t& max) const;

    // The dynamic range shared by every frame kind: the least and greatest integer mean of 3 x 3
    // blocks at rows 12, 15, ... (while row <= height - 15) and columns 21, 24, ... (while
    // column <= width - 24). A frame too small for one block gives min 65535 and max 0, an empty
    // one 0 and 0.
    template <class PixelAt>
    static void MeasureDynamicRange(std::uint32_t width, std::uint32_t height, PixelAt pixelAt, std::uint16_t& min,
                                    std::uint16_t& max)
    {
        min = 0;
        max = 0;
        if (width == 0 || height == 0)
            return;
        std::uint32_t runningMin = 65535, runningMax = 0;
        for (std::int64_t r = 12; r <= std::int64_t(height) - 15; r += 3) {
            for (std::int64_t c = 21; c <= std::int64_t(width) - 24; c += 3) {
                std::uint32_t sum = 0;
                for (std::uint32_t dr = 0; dr < 3; ++dr)
                    for (std::uint32_t dc = 0; dc < 3; ++dc)
                        sum += pixelAt(std::uint32_t(r) + dr, std::uint32_t(c) + dc);
                const std::uint32_t mean = sum / 9;
                runningMax = std::max(runningMax, mean);
                runningMin = std::min(runningMin, mean);
            }
        }
        min = static_cast<std::uint16_t>(runningMin);
        max = static_cast<std::uint16_t>(runningMax);
    }
};

} // namespace qor
