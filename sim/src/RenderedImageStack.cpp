/*
 * Turns a rendered stack into a qor image stack, marked as sorted, with the frames pushed in their
 * rendered order as raw 12-bit or OpenCV frames.
 */
#include "sim/RenderedImageStack.h"

#include <cstring>

#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"

namespace sim {

std::shared_ptr<qor::ImageStackImpl> MakeImageStack(const RenderedStack& rendered, const RenderOptions& options,
                                                    std::uint32_t serial)
{
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->SetFramesRequired(static_cast<std::uint32_t>(rendered.frames.size()));
    stack->SetSerial(serial);
    stack->SetStackSorted();
    for (const cv::Mat& frame : rendered.frames) {
        if (options.format == PixelFormat::Mono12Packed) {
            // total() counts elements, so this is the byte count only for one-byte elements, and
            // the single memcpy needs rows without gaps.
            const std::size_t bytes = frame.total();
            unsigned char* data = new unsigned char[bytes];
            std::memcpy(data, frame.ptr(), bytes);
            stack->Push(std::make_shared<qor::FrameFlyCapImpl>(options.width, options.height,
                                                               FlyCapture2::PIXEL_FORMAT_RAW12, data));
        } else {
            // Copying a cv::Mat shares its pixels; clone gives the stack its own.
            stack->Push(std::make_shared<qor::FrameCVImpl>(frame.clone()));
        }
    }
    return stack;
}

} // namespace sim
