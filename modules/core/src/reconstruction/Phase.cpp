#include "reconstruction/Phase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#ifndef QOR_PHASE_UNWRAP_IMAGES
#define QOR_PHASE_UNWRAP_IMAGES
namespace qor {
namespace {

// What the unwrapping reads and writes, pixel by pixel in row-major order.
struct UnwrapImages {
    const std::uint8_t* lastPlane;
    const std::uint16_t* gc;
    const std::uint8_t* mask;
    float* phase;
    double* xpp; // x, y, z of every pixel
    double factor;
};

} // namespace
} // namespace qor
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "reconstruction/Phase.cpp"
#include <hwy/foreach_target.h>

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "reconstruction/SpanLanes-inl.h"

// The fringe sums and their arc tangent, compiled for every instruction set the processor may
// have; the widest one present is chosen at run time.
HWY_BEFORE_NAMESPACE();
namespace qor {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// atan2(y, x) from the arc tangent of min(|x|, |y|) / max(|x|, |y|) in [0, 1], carried to the
// octant of (x, y): within 3e-7 rad of the exact angle. atan2(+-0, +0) = +-0, atan2(+-0, x < 0)
// = +-pi, as the C library has it.
template <class D, class V> HWY_INLINE V Atan2(D d, V y, V x)
{
    const hn::RebindToSigned<D> di;
    const V ax = hn::Abs(x), ay = hn::Abs(y);
    const V longer = hn::Max(ax, ay), shorter = hn::Min(ax, ay);
    const V one = hn::Set(d, 1.0f);
    const V ratio = hn::Div(shorter, hn::IfThenElse(hn::Eq(longer, hn::Zero(d)), one, longer));
    V angle = hn::Atan(d, ratio);
    angle = hn::IfThenElse(hn::Gt(ay, ax), hn::Sub(hn::Set(d, 1.57079632679489661923f), angle), angle);
    const auto xNegative = hn::RebindMask(d, hn::Lt(hn::BitCast(di, x), hn::Zero(di)));
    angle = hn::IfThenElse(xNegative, hn::Sub(hn::Set(d, 3.14159265358979323846f), angle), angle);
    return hn::CopySign(angle, y);
}

template <class D> HWY_INLINE hn::Vec<D> LoadFrame(D d, const std::uint16_t* frame)
{
    const hn::Rebind<std::uint16_t, D> d16;
    const hn::Rebind<std::int32_t, D> d32;
    return hn::ConvertTo(d, hn::BitCast(d32, hn::PromoteTo(hn::Rebind<std::uint32_t, D>(), hn::LoadU(d16, frame))));
}

// The phase of the pixels [i, i + Lanes(d)): the sums y = sum I_k sin_k and x = sum I_k cos_k
// over the steps whose factor is not 0, added in step order, then atan2(y, x) where the mask
// is set and 0 elsewhere.
template <class D>
HWY_INLINE void PhaseLanes(D d, const std::uint16_t* const* frames, const float* sine, const float* cosine, int n,
                           const std::uint8_t* mask, std::size_t i, float* out)
{
    using V = hn::Vec<D>;
    V y = hn::Zero(d), x = hn::Zero(d);
    for (int k = 0; k < n; ++k) {
        const V I = LoadFrame(d, frames[k] + i);
        if (sine[k] != 0.0f)
            y = hn::Add(y, hn::Mul(I, hn::Set(d, sine[k])));
        if (cosine[k] != 0.0f)
            x = hn::Add(x, hn::Mul(I, hn::Set(d, cosine[k])));
    }
    const hn::Rebind<std::uint32_t, D> du;
    const auto m = hn::PromoteTo(du, hn::LoadU(hn::Rebind<std::uint8_t, D>(), mask + i));
    hn::StoreU(hn::IfThenElseZero(hn::RebindMask(d, hn::Ne(m, hn::Zero(du))), Atan2(d, y, x)), d, out + i);
}

void PhaseSpan(const std::uint16_t* const* frames, const float* sine, const float* cosine, int n,
               const std::uint8_t* mask, std::size_t first, std::size_t count, float* out)
{
    ForEachLaneGroup(hn::ScalableTag<float>(), first, first + count,
                     [&](auto tag, std::size_t i) HWY_ATTR { PhaseLanes(tag, frames, sine, cosine, n, mask, i, out); });
}

template <class D> HWY_INLINE auto LoadMask64(D d, const std::uint8_t* mask)
{
    const hn::Rebind<std::uint32_t, D> d32;
    const hn::Rebind<std::uint64_t, D> d64;
    const auto wide = hn::PromoteTo(d64, hn::PromoteTo(d32, hn::LoadU(hn::Rebind<std::uint8_t, D>(), mask)));
    return hn::RebindMask(d, hn::Ne(wide, hn::Zero(d64)));
}

// psi = pi - phase and the projector coordinate z of the pixels [i, i + Lanes(d)), each sum in
// double precision rounded to single precision as the formulas have it.
template <class D>
HWY_INLINE hn::Vec<D> UnwrapLanes(D d, const UnwrapImages& images, std::size_t i, hn::Vec<hn::Rebind<float, D>>& psiOut)
{
    using V = hn::Vec<D>;
    const hn::Rebind<float, D> df;
    const hn::Rebind<std::uint32_t, D> d32;
    const double pi = 3.14159265358979323846;
    psiOut = hn::DemoteTo(df, hn::Sub(hn::Set(d, pi), hn::PromoteTo(d, hn::LoadU(df, images.phase + i))));
    const V psi = hn::PromoteTo(d, psiOut);
    const V withBit = hn::IfThenElse(hn::Lt(psi, hn::Set(d, double(4.712389f))), hn::Add(psi, hn::Set(d, pi)),
                                     hn::Sub(psi, hn::Set(d, pi)));
    const V withoutBit =
        hn::IfThenElse(hn::Lt(psi, hn::Set(d, double(2.6415927f))), hn::Add(psi, hn::Set(d, 2.0 * pi)), psi);
    const auto unwrapped = hn::DemoteTo(df, hn::IfThenElse(LoadMask64(d, images.lastPlane + i), withBit, withoutBit));
    const V scaled = hn::PromoteTo(d, hn::Mul(unwrapped, hn::Set(df, static_cast<float>(8.0 / pi))));
    // The code rounded up to even: 2 ((g + 1) >> 1), which is 65536 for 65535.
    const auto code = hn::PromoteTo(d32, hn::LoadU(hn::Rebind<std::uint16_t, D>(), images.gc + i));
    const auto base = hn::And(hn::Add(code, hn::Set(d32, 1u)), hn::Set(d32, ~1u));
    const V z = hn::Sub(hn::Add(scaled, hn::PromoteTo(d, hn::BitCast(hn::RebindToSigned<decltype(d32)>(), base))),
                        hn::Set(d, 0.5));
    return hn::PromoteTo(d, hn::DemoteTo(df, z));
}

// Unwraps the pixels [first, first + count) of one row (column col, row row) into the XPP image
// and the phase image where the mask is set, and their z into z[0, count).
void UnwrapSpan(const UnwrapImages& images, std::size_t first, std::size_t count, std::size_t col, std::size_t row,
                double* z)
{
    const hn::ScalableTag<double> d;
    const hn::CappedTag<double, 1> one;
    const double y = double(row) * images.factor + 1.0;
    const auto lanes = [&](auto tag, std::size_t offset) {
        const std::size_t i = first + offset;
        hn::Vec<hn::Rebind<float, decltype(tag)>> psi;
        const auto zs = UnwrapLanes(tag, images, i, psi);
        hn::StoreU(zs, tag, z + offset);
        const auto measured = LoadMask64(tag, images.mask + i);
        const hn::Rebind<float, decltype(tag)> df;
        const hn::Rebind<std::uint32_t, decltype(tag)> d32;
        const auto mask32 = hn::PromoteTo(d32, hn::LoadU(hn::Rebind<std::uint8_t, decltype(tag)>(), images.mask + i));
        const auto measuredF = hn::RebindMask(df, hn::Ne(mask32, hn::Zero(d32)));
        hn::StoreU(hn::IfThenElse(measuredF, psi, hn::LoadU(df, images.phase + i)), df, images.phase + i);
        const auto xs =
            hn::Add(hn::Mul(hn::Iota(tag, double(col + offset)), hn::Set(tag, images.factor)), hn::Set(tag, 1.0));
        double* out = images.xpp + 3 * i;
        if (hn::AllTrue(tag, measured)) {
            hn::StoreInterleaved3(xs, hn::Set(tag, y), zs, tag, out);
            return;
        }
        // Pixels outside the mask keep what their XPP entries hold.
        double x[hn::MaxLanes(d)];
        hn::StoreU(xs, tag, x);
        for (std::size_t k = 0; k < hn::Lanes(tag); ++k)
            if (images.mask[i + k] != 0) {
                out[3 * k] = x[k];
                out[3 * k + 1] = y;
                out[3 * k + 2] = z[offset + k];
            }
    };
    std::size_t offset = 0;
    for (; offset + hn::Lanes(d) <= count; offset += hn::Lanes(d))
        lanes(d, offset);
    for (; offset < count; ++offset)
        lanes(one, offset);
}

// The slope check of the pixels [k, k + Lanes(d)) of mask and z: a pixel leaves the mask when
// its successor is outside the mask or its z is not larger. Each lane writes only its own
// pixel after every lane has read its successor, so each decision sees the mask as it was.
template <class D> HWY_INLINE void SlopeLanes(D d, std::uint8_t* mask, const double* z, std::size_t k)
{
    const auto here = LoadMask64(d, mask + k);
    const auto kept = hn::And(LoadMask64(d, mask + k + 1), hn::Gt(hn::LoadU(d, z + k + 1), hn::LoadU(d, z + k)));
    const auto leaving = hn::AndNot(kept, here);
    if (hn::AllFalse(d, leaving))
        return;
    for (std::size_t j = 0; j < hn::Lanes(d); ++j)
        if (mask[k + j] != 0 && (mask[k + j + 1] == 0 || z[k + j + 1] - z[k + j] <= 0))
            mask[k + j] = 0;
}

void SlopeSpan(std::uint8_t* mask, const double* z, std::size_t count)
{
    ForEachLaneGroup(hn::ScalableTag<double>(), 0, count,
                     [&](auto tag, std::size_t k) HWY_ATTR { SlopeLanes(tag, mask, z, k); });
}

// z of pixel i alone, from the phase as it stands.
double UnwrappedZ(const UnwrapImages& images, std::size_t i)
{
    const hn::CappedTag<double, 1> one;
    hn::Vec<hn::Rebind<float, decltype(one)>> psi;
    return hn::GetLane(UnwrapLanes(one, images, i, psi));
}

} // namespace HWY_NAMESPACE
} // namespace qor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "reconstruction/PixelChunks.h"
#include <omp.h>
#include <opencv2/imgproc.hpp>

namespace qor {
HWY_EXPORT(PhaseSpan);
HWY_EXPORT(UnwrapSpan);
HWY_EXPORT(UnwrappedZ);
HWY_EXPORT(SlopeSpan);

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int PHASE_CHUNK = 4096;  // pixels per chunk of the phase loop
constexpr int UNWRAP_BLOCK = 1024; // pixels per block of the unwrapping

} // namespace

int Phase::FringeCount(std::size_t stackSize)
{
    if (stackSize == 16)
        return 4;
    if (stackSize == 28)
        return 16;
    return 0;
}

Phase::Phase()
{
    for (int k = 0; k < 16; ++k) {
        sin_[k] = static_cast<float>(std::sin(2.0 * PI * k / 16.0));
        cos_[k] = static_cast<float>(std::cos(2.0 * PI * k / 16.0));
    }
}

void Phase::PhaseImagePreFilter(std::vector<cv::Mat>& frames, int kernelSize)
{
    if (kernelSize < 1)
        return;
    const int count = static_cast<int>(frames.size());
#pragma omp parallel for schedule(static)
    for (int f = FIRST_FRINGE_FRAME; f < count; ++f) {
        cv::Mat blurred;
        cv::blur(frames[f], blurred, cv::Size(kernelSize, kernelSize), cv::Point(-1, -1), cv::BORDER_CONSTANT);
        frames[f] = blurred;
    }
}

cv::Mat Phase::AddPhase16(const std::vector<cv::Mat>& frames, const cv::Mat& mask) const
{
    cv::Mat phase;
    AddPhase16(frames, mask, phase);
    return phase;
}

void Phase::AddPhase16(const std::vector<cv::Mat>& frames, const cv::Mat& mask, cv::Mat& phase) const
{
    phase.create(mask.size(), CV_32F);
    const int n = FringeCount(frames.size());
    if (n == 0) {
        phase.setTo(0.0f);
        return;
    }
    // Frame k of the n fringe frames is step k * 16 / n of the tables. The steps whose sine
    // (0 and 8) or cosine (4 and 12) is zero get the factor 0, which leaves them out of the sum.
    const std::uint16_t* I[16];
    float sine[16], cosine[16];
    for (int k = 0; k < n; ++k) {
        const int step = k * 16 / n;
        I[k] = frames.at(FIRST_FRINGE_FRAME + k).ptr<std::uint16_t>();
        sine[k] = step % 8 == 0 ? 0.0f : sin_[step];
        cosine[k] = step % 8 == 4 ? 0.0f : cos_[step];
    }
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    float* out = phase.ptr<float>();
    const int pixels = static_cast<int>(mask.total());
    ForEachChunk(pixels, PHASE_CHUNK, [&](std::size_t first, std::size_t count) {
        HWY_DYNAMIC_DISPATCH(PhaseSpan)(I, sine, cosine, n, m, first, count, out);
    });
}

void Phase::AddPhaseSerialC2(const cv::Mat& lastPlane, const cv::Mat& gc, unsigned int resizeFactor,
                             bool avoidNegativeSlopes, cv::Mat& mask, cv::Mat& phase, cv::Mat& xpp)
{
    const UnwrapImages images{lastPlane.ptr<std::uint8_t>(),
                              gc.ptr<std::uint16_t>(),
                              mask.ptr<std::uint8_t>(),
                              phase.ptr<float>(),
                              xpp.ptr<double>(),
                              double(resizeFactor)};
    std::uint8_t* m = mask.ptr<std::uint8_t>();
    const std::size_t pixels = mask.total(), cols = static_cast<std::size_t>(mask.cols);
    // Each thread takes one range of pixels. A pixel's slope check needs its successor's mask
    // and z as they are before this pass, so every thread takes those of the first pixel of the
    // next thread's range before any thread writes.
#pragma omp parallel
    {
        const std::size_t threads = omp_get_num_threads(), thread = omp_get_thread_num();
        const std::size_t first = pixels * thread / threads, end = pixels * (thread + 1) / threads;
        const bool successor = end < pixels && m[end] != 0;
        const double successorZ = successor ? HWY_DYNAMIC_DISPATCH(UnwrappedZ)(images, end) : 0.0;
#pragma omp barrier
        double z[UNWRAP_BLOCK + 1];
        // The last pixel of a block waits for the block after it: z[0] holds its z.
        bool waiting = false;
        for (std::size_t i = first; i < end;) {
            const std::size_t row = i / cols, col = i % cols;
            const std::size_t count = std::min({end - i, cols - col, std::size_t(UNWRAP_BLOCK)});
            HWY_DYNAMIC_DISPATCH(UnwrapSpan)(images, i, count, col, row, z + 1);
            if (avoidNegativeSlopes) {
                // Pixel i - 1 + k has its z in z[k].
                const std::size_t start = waiting ? 0 : 1;
                HWY_DYNAMIC_DISPATCH(SlopeSpan)(m + (i + start - 1), z + start, count - start);
                waiting = true;
                z[0] = z[count];
            }
            i += count;
        }
        if (avoidNegativeSlopes && end < pixels && end > first && m[end - 1] != 0 &&
            (!successor || successorZ - z[0] <= 0))
            m[end - 1] = 0;
    }
}

} // namespace qor
#endif // HWY_ONCE
