#include "reconstruction/Phase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "reconstruction/Phase.cpp"
#include <hwy/foreach_target.h>

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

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
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d), end = first + count;
    std::size_t i = first;
    for (; i + lanes <= end; i += lanes)
        PhaseLanes(d, frames, sine, cosine, n, mask, i, out);
    for (; i < end; ++i)
        PhaseLanes(hn::CappedTag<float, 1>(), frames, sine, cosine, n, mask, i, out);
}

} // namespace HWY_NAMESPACE
} // namespace qor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <omp.h>
#include <opencv2/imgproc.hpp>

namespace qor {
HWY_EXPORT(PhaseSpan);

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int PHASE_CHUNK = 4096; // pixels per chunk of the phase loop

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
    const int chunks = (pixels + PHASE_CHUNK - 1) / PHASE_CHUNK;
#pragma omp parallel for schedule(static)
    for (int chunk = 0; chunk < chunks; ++chunk) {
        const int first = chunk * PHASE_CHUNK, count = std::min(PHASE_CHUNK, pixels - first);
        HWY_DYNAMIC_DISPATCH(PhaseSpan)(I, sine, cosine, n, m, first, count, out);
    }
}

void Phase::AddPhaseSerialC2(const cv::Mat& lastPlane, const cv::Mat& gc, const cv::Mat& mask,
                             unsigned int resizeFactor, cv::Mat& phase, cv::Mat& xpp)
{
    const float scale = static_cast<float>(8.0 / PI);
    const float threeHalvesPi = 4.712389f, piLessHalf = 2.6415927f;
    const int cols = mask.cols;
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    const std::uint8_t* bit = lastPlane.ptr<std::uint8_t>();
    const std::uint16_t* code = gc.ptr<std::uint16_t>();
    float* psiOut = phase.ptr<float>();
    cv::Point3_<double>* out = xpp.ptr<cv::Point3_<double>>();
    const double factor = resizeFactor;
    const int rows = mask.rows;
#pragma omp parallel for schedule(static)
    for (int row = 0; row < rows; ++row) {
        for (int col = 0, i = row * cols; col < cols; ++col, ++i) {
            if (m[i] == 0)
                continue;
            const std::uint32_t g = code[i];
            const double base = g < 65535 ? 2.0 * ((g + 1) >> 1) : 65536.0;
            const float psi = static_cast<float>(PI - psiOut[i]);
            psiOut[i] = psi;
            float unwrapped;
            if (bit[i] != 0)
                unwrapped = static_cast<float>(psi < threeHalvesPi ? double(psi) + PI : double(psi) - PI);
            else
                unwrapped = psi < piLessHalf ? static_cast<float>(double(psi) + 2.0 * PI) : psi;
            const float z = static_cast<float>(double(unwrapped * scale) + base - 0.5);
            // The value of a resized pixel was taken from source column c * f and row r * f.
            out[i].x = col * factor + 1.0;
            out[i].y = row * factor + 1.0;
            out[i].z = z;
        }
    }
}

void Phase::AvoidNegativeSlopes(const cv::Mat& xpp, cv::Mat& mask)
{
    // Each pixel's fate depends on its successor's mask as it was before this pass, so every
    // thread reads the first mask entry of the next thread's range before any thread writes.
    const long long pixels = static_cast<long long>(mask.total());
    std::uint8_t* m = mask.ptr<std::uint8_t>();
    const cv::Point3_<double>* p = xpp.ptr<cv::Point3_<double>>();
#pragma omp parallel
    {
        const long long threads = omp_get_num_threads(), thread = omp_get_thread_num();
        const long long first = pixels * thread / threads, end = pixels * (thread + 1) / threads;
        const std::uint8_t successor = end < pixels ? m[end] : 0;
#pragma omp barrier
        for (long long i = first; i + 1 < end; ++i)
            if (m[i] != 0 && (m[i + 1] == 0 || p[i + 1].z - p[i].z <= 0))
                m[i] = 0;
        const long long last = end - 1;
        if (end < pixels && last >= first && m[last] != 0 && (successor == 0 || p[end].z - p[last].z <= 0))
            m[last] = 0;
    }
}

} // namespace qor
#endif // HWY_ONCE
