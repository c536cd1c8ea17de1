#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/ImageStackImpl.h"
#include "simcam/PixelPacking.h"

// Small frames and stacks for the stack, file, merge and averaging tests.
namespace stackfixtures {

// A width x height camera frame of the given format whose pixel i holds values[i] (12-bit frames
// packed; they need an even width), carrying the frame counter `stamp`.
inline qor::IFramePtr CameraFrame(FlyCapture2::PixelFormat format, std::uint32_t width, std::uint32_t height,
                                  const std::vector<std::uint16_t>& values, std::uint32_t stamp = 0)
{
    FlyCapture2::Image image(height, width, format);
    if (format == FlyCapture2::PIXEL_FORMAT_RAW12) {
        simcam::Pack12(values.data(), values.size(), image.GetData());
    } else if (image.GetBitsPerPixel() == 16) {
        auto* out = reinterpret_cast<std::uint16_t*>(image.GetData());
        std::copy(values.begin(), values.end(), out);
    } else {
        std::copy(values.begin(), values.end(), image.GetData());
    }
    FlyCapture2::ImageMetadata metadata;
    metadata.embeddedFrameCounter = stamp;
    image.SetMetadata(metadata);
    return std::make_shared<qor::FrameFlyCapImpl>(image, false);
}

// A frame of one value everywhere.
inline qor::IFramePtr UniformFrame(FlyCapture2::PixelFormat format, std::uint32_t width, std::uint32_t height,
                                   std::uint16_t value, std::uint32_t stamp = 0)
{
    return CameraFrame(format, width, height, std::vector<std::uint16_t>(std::size_t(width) * height, value), stamp);
}

inline qor::IFramePtr CvFrame(const cv::Mat& mat)
{
    return std::make_shared<qor::FrameCVImpl>(mat);
}

// A ready stack of the given frames pushed in order.
inline std::shared_ptr<qor::ImageStackImpl> StackOf(const std::vector<qor::IFramePtr>& frames, bool scale = true,
                                                    std::uint32_t serial = 0)
{
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->SetFramesRequired(static_cast<std::uint32_t>(frames.size()));
    stack->SetSerial(serial);
    for (const auto& frame : frames)
        stack->Push(frame, scale);
    return stack;
}

inline std::uint16_t At(const cv::Mat& mat, int row, int col)
{
    return mat.at<std::uint16_t>(row, col);
}

} // namespace stackfixtures
