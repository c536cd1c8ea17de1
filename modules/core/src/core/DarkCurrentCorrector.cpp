/*
 * Keeps one 16-bit dark image and subtracts it from frames, either through pixels shared with the
 * frame or through a copy that is written back. Load has to succeed before Set, Save or a
 * correction has anything to work on: the first two do nothing without an image, while a
 * correction throws. A stack is corrected by applying the frame operator to its frames in turn.
 */
#include "core/DarkCurrentCorrector.h"

#include <cstring>

#include "core/ExceptionImpl.h"
#include "core/FrameImpl.h"
#include "core/ImageStackImpl.h"

namespace qor {

bool DarkCurrentCorrector::IsLoaded() const
{
    return dark_.data != nullptr && dark_.total() > 0;
}

void DarkCurrentCorrector::Load(std::ifstream& in, int rows, int columns, int byteCount)
{
    dark_.release();
    if (!in.is_open())
        return;
    // The product is formed in 64 bits so that large dimensions cannot overflow; 2 rows of 3
    // columns need exactly 12 bytes.
    if (rows <= 0 || columns <= 0 || std::int64_t(rows) * columns * 2 != byteCount)
        throw ExceptionImpl("Cannot read Dark Current Correction data: file size is invalid!");
    cv::Mat dark(rows, columns, CV_16U);
    in.read(reinterpret_cast<char*>(dark.data), byteCount);
    if (in.gcount() != byteCount)
        throw ExceptionImpl("Cannot read Dark Current Correction data: stream error!");
    // Stored only after a complete read, so a failed load leaves the corrector unloaded rather
    // than holding a partial image.
    dark_ = dark;
}

void DarkCurrentCorrector::Set(const std::uint16_t* values)
{
    if (IsLoaded())
        std::memcpy(dark_.data, values, dark_.total() * sizeof(std::uint16_t));
}

void DarkCurrentCorrector::Save(std::fstream& out) const
{
    if (IsLoaded())
        out.write(reinterpret_cast<const char*>(dark_.data), std::streamsize(dark_.total() * sizeof(std::uint16_t)));
}

void DarkCurrentCorrector::operator()(IFrame& frame) const
{
    auto& libraryFrame = dynamic_cast<FrameImpl&>(frame);
    const std::uint64_t pixels = std::uint64_t(frame.GetWidth()) * frame.GetHeight();
    if (!IsLoaded())
        throw ExceptionImpl("Dark current was not loaded!");
    if (dark_.total() != pixels)
        throw ExceptionImpl("Invalid dark current format!");
    cv::Mat view = libraryFrame.GetMat(true);
    // Camera frames hand out a copy: only 16-bit data can be written back unchanged in layout.
    const bool shared = static_cast<const void*>(view.data) == frame.GetData();
    if (!shared && frame.GetBitsPerPixel() != 16)
        throw ExceptionImpl("Dark current correction of a " + std::to_string(frame.GetBitsPerPixel()) +
                            "-bit camera frame is not supported");
    // The result goes into the view's own pixels, which corrects a shared frame directly; a pixel
    // of 200 with a dark value of 300 becomes 0.
    cv::subtract(view, dark_, view);
    if (!shared)
        frame.SetDataBuffer(view.data, frame.GetDataSize());
}

void DarkCurrentCorrector::operator()(IImageStack& stack) const
{
    auto& plain = dynamic_cast<ImageStackImpl&>(stack);
    for (std::uint32_t i = 0; i < plain.Size(); ++i)
        (*this)(*plain.Frame(i));
}

} // namespace qor
