#include "reconstruction/Masks.h"

#include <algorithm>
#include <cmath>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "reconstruction/Masks.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "reconstruction/MaskLanes-inl.h"
#include "reconstruction/SpanLanes-inl.h"

// The per-pixel mask loops, compiled for every instruction set the processor may have; the
// widest one present is chosen at run time. Whole vectors first, then the last pixels one by one
// through the same code.
HWY_BEFORE_NAMESPACE();
namespace qor {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Bright minus dark (saturated at 0) above the threshold: 1, else 0, inside the mask.
template <class D>
HWY_INLINE void IntensityLanes(D d, const std::uint16_t* bright, const std::uint16_t* dark, std::uint16_t threshold,
                               std::size_t i, std::uint8_t* mask)
{
    const auto difference = hn::SaturatedSub(hn::LoadU(d, bright + i), hn::LoadU(d, dark + i));
    const auto above = hn::Ne(hn::Min(difference, hn::Set(d, threshold)), difference);
    const auto measured = hn::Ne(LoadMask(d, mask + i), hn::Zero(d));
    StoreMask(d, hn::IfThenElseZero(hn::And(measured, above), hn::Set(d, 1)), mask + i);
}

void IntensitySpan(const std::uint16_t* bright, const std::uint16_t* dark, std::uint16_t threshold, std::size_t first,
                   std::size_t count, std::uint8_t* mask)
{
    ForEachLaneGroup(hn::ScalableTag<std::uint16_t>(), first, first + count,
                     [&](auto tag, std::size_t i) HWY_ATTR { IntensityLanes(tag, bright, dark, threshold, i, mask); });
}

// Contrast (max - min) / (max + min) over the frames, the difference and the (saturated) sum
// 16-bit, their quotient in single precision (0 for a zero sum); the mask keeps its value where
// the contrast exceeds minContrast and gets 0 elsewhere.
template <class D>
HWY_INLINE void ContrastLanes(D d, const std::uint16_t* const* frames, int count, float minContrast, std::size_t i,
                              std::uint8_t* mask)
{
    const hn::Rebind<std::uint16_t, D> d16;
    const hn::Rebind<std::uint32_t, D> du;
    const hn::Rebind<std::int32_t, D> di;
    auto lo = hn::LoadU(d16, frames[0] + i), hi = lo;
    for (int f = 1; f < count; ++f) {
        const auto frame = hn::LoadU(d16, frames[f] + i);
        lo = hn::Min(lo, frame);
        hi = hn::Max(hi, frame);
    }
    const auto difference = hn::ConvertTo(d, hn::BitCast(di, hn::PromoteTo(du, hn::Sub(hi, lo))));
    const auto sum = hn::ConvertTo(d, hn::BitCast(di, hn::PromoteTo(du, hn::SaturatedAdd(hi, lo))));
    const auto zero = hn::Eq(sum, hn::Zero(d));
    const auto contrast = hn::IfThenZeroElse(zero, hn::Div(difference, hn::IfThenElse(zero, hn::Set(d, 1.0f), sum)));
    const auto kept = hn::RebindMask(du, hn::Gt(contrast, hn::Set(d, minContrast)));
    StoreMask(du, hn::IfThenElseZero(kept, LoadMask(du, mask + i)), mask + i);
}

void ContrastSpan(const std::uint16_t* const* frames, int count, float minContrast, std::size_t first,
                  std::size_t pixels, std::uint8_t* mask)
{
    ForEachLaneGroup(hn::ScalableTag<float>(), first, first + pixels, [&](auto tag, std::size_t i) HWY_ATTR {
        ContrastLanes(tag, frames, count, minContrast, i, mask);
    });
}

// Fringe modulation of the pixels [i, i + Lanes(d)): per pixel S = sum I_k (32-bit), C = sum
// s_k I_k and D = sum c_k I_k (double, in frame order), then sqrt(D^2 + C^2) m / S / sumSin2 (0
// for S = 0), kept where bright and dark differ by more than 400.
template <class D>
HWY_INLINE void ConfidenceLanes(D d, const std::uint16_t* const* frames, const double* sine, const double* cosine,
                                int m, double sumSin2, const std::uint16_t* bright, const std::uint16_t* dark,
                                std::size_t i, float* out)
{
    const hn::Rebind<std::uint16_t, D> d16;
    const hn::Rebind<std::uint32_t, D> du;
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<float, D> df;
    auto S = hn::Zero(du);
    auto C = hn::Zero(d), Dc = hn::Zero(d);
    for (int k = 0; k < m; ++k) {
        const auto I = hn::PromoteTo(du, hn::LoadU(d16, frames[k] + i));
        S = hn::Add(S, I);
        const auto value = hn::PromoteTo(d, hn::BitCast(di, I));
        C = hn::Add(C, hn::Mul(hn::Set(d, sine[k]), value));
        Dc = hn::Add(Dc, hn::Mul(hn::Set(d, cosine[k]), value));
    }
    const auto sum = hn::PromoteTo(d, hn::BitCast(di, S)); // below 2^31 for up to 32768 frames
    const auto modulation = hn::Div(
        hn::Div(hn::Mul(hn::Sqrt(hn::Add(hn::Mul(Dc, Dc), hn::Mul(C, C))), hn::Set(d, m)), sum), hn::Set(d, sumSin2));
    const auto b = hn::LoadU(d16, bright + i), e = hn::LoadU(d16, dark + i);
    const auto difference = hn::PromoteTo(du, hn::Sub(hn::Max(b, e), hn::Min(b, e)));
    const auto valid = hn::RebindMask(df, hn::Ne(hn::Min(difference, hn::Set(du, 400u)), difference));
    const auto confidence = hn::DemoteTo(df, hn::IfThenZeroElse(hn::Eq(sum, hn::Zero(d)), modulation));
    hn::StoreU(hn::IfThenElseZero(valid, confidence), df, out + i);
}

void ConfidenceSpan(const std::uint16_t* const* frames, const double* sine, const double* cosine, int m, double sumSin2,
                    const std::uint16_t* bright, const std::uint16_t* dark, std::size_t first, std::size_t count,
                    float* out)
{
    ForEachLaneGroup(hn::ScalableTag<double>(), first, first + count, [&](auto tag, std::size_t i) HWY_ATTR {
        ConfidenceLanes(tag, frames, sine, cosine, m, sumSin2, bright, dark, i, out);
    });
}

} // namespace HWY_NAMESPACE
} // namespace qor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "reconstruction/PixelChunks.h"
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "core/system_logger.h"
#include "reconstruction/Phase.h"
#include "settings/Utils.h"

namespace qor {
HWY_EXPORT(IntensitySpan);
HWY_EXPORT(ContrastSpan);
HWY_EXPORT(ConfidenceSpan);

namespace {

constexpr int CHUNK = 8192; // pixels per chunk of the per-pixel loops

constexpr double VALID_SIGNAL = 400.0; // bright/dark difference a confident pixel must exceed

// mask := mask * (contrast > minContrast) with OpenCV's transparent OpenCL images.
void ApplyContrast(const cv::UMat& lo, const cv::UMat& hi, double minContrast, cv::Mat& mask)
{
    cv::UMat difference, sum, contrast;
    cv::subtract(hi, lo, difference, cv::noArray(), CV_16U);
    cv::add(hi, lo, sum, cv::noArray(), CV_16U);
    cv::divide(difference, sum, contrast, 1.0, CV_32F);
    cv::threshold(contrast, contrast, minContrast, 1.0, cv::THRESH_BINARY);
    cv::Mat kept;
    contrast.copyTo(kept);
    cv::multiply(mask, kept, mask, 1.0, CV_8U);
}

} // namespace

void computeConfidence(cv::Mat& confidence, const std::vector<cv::Mat>& stack)
{
    SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "compute Confidences");
    const auto start = utils::ClockNow();
    confidence.setTo(0.0f);
    const int m = static_cast<int>(stack.size()) - Phase::FIRST_FRINGE_FRAME;
    if (m <= 0 || stack.size() < 2)
        return;

    std::vector<const std::uint16_t*> frames;
    std::vector<double> sine, cosine;
    double sumSin2 = 0.0;
    for (int k = 0; k < m; ++k) {
        const double angle = k * 2.0 * 3.14159265358979323846 / m;
        sine.push_back(std::sin(angle));
        cosine.push_back(std::cos(angle));
        sumSin2 += sine.back() * sine.back();
        frames.push_back(stack[Phase::FIRST_FRINGE_FRAME + k].ptr<std::uint16_t>());
    }
    // A stack whose steps all have a zero sine has no modulation to speak of.
    if (sumSin2 == 0.0)
        return;
    const std::uint16_t* bright = stack[0].ptr<std::uint16_t>();
    const std::uint16_t* dark = stack[1].ptr<std::uint16_t>();
    float* out = confidence.ptr<float>();
    ForEachChunk(static_cast<int>(confidence.total()), CHUNK, [&](std::size_t first, std::size_t count) {
        HWY_DYNAMIC_DISPATCH(ConfidenceSpan)
        (frames.data(), sine.data(), cosine.data(), m, sumSin2, bright, dark, first, count, out);
    });
    SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "Time confidence Calculation: %f ",
                                               double(utils::ToMillisec(utils::ClockNow() - start)));
}

void SetMaskByConfidence(const cv::Mat& confidence, float threshold, cv::Mat& mask)
{
    SystemLogger& log = SystemLogger::getInstance();
    log.writeLogFormat(LOG_DEBUG, "Set Mask by confidence");
    log.writeLogFormat(LOG_DEBUG, "Threshold");
    cv::Mat kept;
    cv::threshold(confidence, kept, threshold, 1.0, cv::THRESH_BINARY);
    log.writeLogFormat(LOG_DEBUG, "Multiply");
    cv::multiply(kept, mask, mask, 1.0, CV_8U);
}

void SetMaskByIntesity(const std::vector<cv::Mat>& stack, int source, std::uint16_t threshold, cv::Mat& mask)
{
    if (source != 0)
        return;
    const std::uint16_t* bright = stack.at(0).ptr<std::uint16_t>();
    const std::uint16_t* dark = stack.at(1).ptr<std::uint16_t>();
    std::uint8_t* m = mask.ptr<std::uint8_t>();
    ForEachChunk(static_cast<int>(mask.total()), CHUNK, [&](std::size_t first, std::size_t count) {
        HWY_DYNAMIC_DISPATCH(IntensitySpan)(bright, dark, threshold, first, count, m);
    });
}

void ErodeMask(cv::Mat mask, int k)
{
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * k + 1, 2 * k + 1));
    cv::erode(mask, mask, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
}

void SetMaskByContrastComparision(const std::vector<cv::Mat>& stack, double minContrast, bool hardwareAcceleration,
                                  cv::Mat& mask)
{
    constexpr std::size_t FIRST = Phase::FIRST_FRINGE_FRAME + 1;
    if (stack.size() <= FIRST)
        return;
    if (hardwareAcceleration) {
        cv::Mat lo = stack[FIRST].clone(), hi = lo.clone();
        for (std::size_t f = FIRST + 1; f < stack.size(); ++f) {
            cv::min(lo, stack[f], lo);
            cv::max(hi, stack[f], hi);
        }
        ApplyContrast(lo.getUMat(cv::ACCESS_READ), hi.getUMat(cv::ACCESS_READ), minContrast, mask);
        return;
    }
    std::vector<const std::uint16_t*> frames;
    for (std::size_t f = FIRST; f < stack.size(); ++f)
        frames.push_back(stack[f].ptr<std::uint16_t>());
    // The threshold compares single-precision contrasts, as OpenCV's threshold of a float image does.
    const float threshold = static_cast<float>(minContrast);
    std::uint8_t* m = mask.ptr<std::uint8_t>();
    ForEachChunk(static_cast<int>(mask.total()), CHUNK, [&](std::size_t first, std::size_t count) {
        HWY_DYNAMIC_DISPATCH(ContrastSpan)(frames.data(), int(frames.size()), threshold, first, count, m);
    });
}

} // namespace qor
#endif // HWY_ONCE
