/*
 * Brings frames into the working format one by one: widen 8-bit pixels, reduce the resolution,
 * then close gaps between rows. The optional prefilter runs last, on the whole stack, so it sees
 * frames already widened and reduced.
 */
#include "reconstruction/InternalStack.h"

#include <cstdint>

#include "reconstruction/Phase.h"

namespace qor {
namespace {

template <class Pixel> void Decimate(const cv::Mat& in, unsigned int factor, cv::Mat& out)
{
    for (int r = 0; r < out.rows; ++r) {
        const Pixel* source = in.ptr<Pixel>(static_cast<int>(r * factor));
        Pixel* target = out.ptr<Pixel>(r);
        for (int c = 0; c < out.cols; ++c)
            target[c] = source[c * factor];
    }
}

} // namespace

cv::Mat TakeEveryNth(const cv::Mat& image, unsigned int factor, int rows, int cols)
{
    // Only the last sampled pixel has to exist: at factor 2, five source rows allow rows = 3
    // (reads row 4) but not 4 (row 6). The 64-bit product cannot wrap.
    CV_Assert(factor >= 1 && image.channels() == 1 && (rows - 1) * std::int64_t(factor) < image.rows &&
              (cols - 1) * std::int64_t(factor) < image.cols);
    cv::Mat out(rows, cols, image.type());
    // Pixels are copied unchanged, so only their byte width matters; 32-bit floats pass through
    // the uint32_t case intact.
    switch (image.elemSize()) {
    case 1:
        Decimate<std::uint8_t>(image, factor, out);
        break;
    case 2:
        Decimate<std::uint16_t>(image, factor, out);
        break;
    case 4:
        Decimate<std::uint32_t>(image, factor, out);
        break;
    default:
        CV_Error(cv::Error::StsUnsupportedFormat, "unsupported pixel size");
    }
    return out;
}

cv::Mat MakeInternalFrame(const cv::Mat& ready, unsigned int factor, int rows, int cols)
{
    // This copies the header only; the type change makes convertTo allocate new pixels, leaving
    // ready untouched.
    cv::Mat frame = ready;
    if (frame.type() == CV_8UC1)
        frame.convertTo(frame, CV_16U, 2.0, 0.0);
    if (factor != 1)
        frame = TakeEveryNth(frame, factor, rows, cols);
    // Loops that walk a whole image from one pointer need rows without gaps, which a view into a
    // larger image lacks.
    if (!frame.isContinuous())
        frame = frame.clone();
    return frame;
}

std::vector<cv::Mat> MakeInternalStack(std::size_t count, const std::function<cv::Mat(unsigned int)>& readyMat,
                                       unsigned int factor, int rows, int cols, bool prefilter, int kernelSize)
{
    std::vector<cv::Mat> stack(count);
    for (std::size_t i = 0; i < count; ++i)
        stack[i] = MakeInternalFrame(readyMat(static_cast<unsigned int>(i)), factor, rows, cols);
    if (prefilter)
        Phase::PhaseImagePreFilter(stack, kernelSize);
    return stack;
}

} // namespace qor
