#include "reconstruction/FadingCompensation.h"

#include <algorithm>
#include <cmath>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "reconstruction/FadingCompensation.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "reconstruction/MaskLanes-inl.h"
#include "reconstruction/SpanLanes-inl.h"

// The sums and the scaling of the fringe frames, compiled for every instruction set the
// processor may have; the widest one present is chosen at run time. Whole vectors first, then
// the last pixels one by one through the same code.
HWY_BEFORE_NAMESPACE();
namespace qor {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The sum of the frame's values where the fading mask is set, over [first, first + count):
// below 2^32 for up to 65537 pixels.
std::uint32_t MaskedSum(const std::uint16_t* frame, const std::uint8_t* fading, std::size_t first, std::size_t count)
{
    const hn::ScalableTag<std::uint32_t> d;
    const hn::Rebind<std::uint16_t, decltype(d)> d16;
    auto sum = hn::Zero(d);
    const std::size_t end = first + count;
    std::size_t i = first;
    for (; i + hn::Lanes(d) <= end; i += hn::Lanes(d)) {
        const auto inside = hn::Ne(LoadMask(d, fading + i), hn::Zero(d));
        sum = hn::Add(sum, hn::IfThenElseZero(inside, hn::PromoteTo(d, hn::LoadU(d16, frame + i))));
    }
    std::uint32_t total = hn::GetLane(hn::SumOfLanes(d, sum));
    for (; i < end; ++i)
        total += fading[i] != 0 ? frame[i] : 0u;
    return total;
}

// out = min(65535, floor(in * factor)) inside the mask, in elsewhere.
template <class D>
HWY_INLINE void ScaleLanes(D d, const std::uint16_t* in, double factor, const std::uint8_t* mask, std::size_t i,
                           std::uint16_t* out)
{
    const hn::Rebind<std::uint16_t, D> d16;
    const hn::Rebind<std::uint32_t, D> du;
    const hn::Rebind<std::int32_t, D> di;
    const auto value = hn::LoadU(d16, in + i);
    const auto scaled =
        hn::Min(hn::Floor(hn::Mul(hn::PromoteTo(d, hn::BitCast(di, hn::PromoteTo(du, value))), hn::Set(d, factor))),
                hn::Set(d, 65535.0));
    const auto narrowed = hn::DemoteTo(d16, hn::DemoteTo(di, scaled));
    const auto inside = hn::Ne(LoadMask(d16, mask + i), hn::Zero(d16));
    hn::StoreU(hn::IfThenElse(inside, narrowed, value), d16, out + i);
}

void ScaleSpan(const std::uint16_t* in, double factor, const std::uint8_t* mask, std::size_t first, std::size_t count,
               std::uint16_t* out)
{
    ForEachLaneGroup(hn::ScalableTag<double>(), first, first + count,
                     [&](auto tag, std::size_t i) HWY_ATTR { ScaleLanes(tag, in, factor, mask, i, out); });
}

} // namespace HWY_NAMESPACE
} // namespace qor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <opencv2/imgproc.hpp>

#include "core/system_logger.h"
#include "reconstruction/Phase.h"
#include "reconstruction/PixelChunks.h"
#include "reconstruction/ScopedWorker.h"
#include "settings/Utils.h"

namespace qor {
HWY_EXPORT(MaskedSum);
HWY_EXPORT(ScaleSpan);

namespace {

constexpr int CHUNK = 8192; // pixels per chunk of the per-pixel loops

constexpr int BLUR_SIZE = 15;
constexpr double BRIGHTNESS_CAP = 1200.0;
constexpr int CAPPED_THRESHOLD = 840;
constexpr double THRESHOLD_FACTOR = 0.7;
constexpr int SHORTEST_PERIOD = 21;
constexpr int LONGEST_PERIOD = 199;
constexpr std::size_t MINIMUM_PERIODS = 200;
constexpr int BINS = 100;
constexpr double COVERAGE = 0.8;

struct Bin {
    std::uint16_t value = 0;
    std::uint32_t count = 0;
};

// E: 255 where the blurred first fringe frame is brighter than the blurred mean of bright and
// dark and the blurred bright frame clearly exceeds the dark one.
cv::Mat FringeAreas(const std::vector<cv::Mat>& frames)
{
    const cv::Mat& bright = frames[0];
    const cv::Mat& dark = frames[1];
    cv::Mat mean;
    cv::add(bright, dark, mean, cv::noArray(), CV_16U);
    mean = mean / 2;

    cv::Mat blurredFringe, blurredMean, blurredBright;
    const cv::Size box(BLUR_SIZE, BLUR_SIZE);
    {
        ScopedWorker fringe([&] { cv::blur(frames[Phase::FIRST_FRINGE_FRAME], blurredFringe, box); });
        ScopedWorker means([&] { cv::blur(mean, blurredMean, box); });
        ScopedWorker brights([&] { cv::blur(bright, blurredBright, box); });
        fringe.Join();
        means.Join();
        brights.Join();
    }

    cv::Mat difference;
    cv::subtract(blurredBright, dark, difference, cv::noArray(), CV_16U);
    const double m = cv::sum(difference)[0] / double(difference.total());
    const int threshold = m > BRIGHTNESS_CAP ? CAPPED_THRESHOLD : static_cast<int>(THRESHOLD_FACTOR * m);

    cv::Mat brightArea = cv::Mat::zeros(difference.size(), CV_8U);
    const std::uint16_t* d = difference.ptr<std::uint16_t>();
    std::uint8_t* area = brightArea.ptr<std::uint8_t>();
    const int pixels = static_cast<int>(difference.total());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < pixels; ++i)
        area[i] = d[i] > threshold ? 1 : 0;

    cv::Mat areas;
    cv::compare(blurredFringe, blurredMean, areas, cv::CMP_GT);
    cv::multiply(areas, brightArea, areas, 1.0, CV_8U);
    return areas;
}

// Distances between rising edges along each row; the last entry is the unfinished one.
std::vector<histoData> FindPeriods(const cv::Mat& areas)
{
    std::vector<histoData> periods;
    periods.reserve(areas.total() / 4);
    periods.push_back({0, 0, 0});
    for (int r = 0; r < areas.rows; ++r) {
        const std::uint8_t* e = areas.ptr<std::uint8_t>(r);
        bool first = true;
        for (int c = 1; c < areas.cols; ++c) {
            if (e[c] <= e[c - 1])
                continue;
            histoData& last = periods.back();
            const int distance = static_cast<std::uint16_t>(c - last.start);
            if (!first && distance >= SHORTEST_PERIOD && distance <= LONGEST_PERIOD) {
                last.length = static_cast<std::uint16_t>(distance);
                periods.push_back({static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c), 0});
            } else {
                last.row = static_cast<std::uint16_t>(r);
                last.start = static_cast<std::uint16_t>(c);
            }
            first = false;
        }
    }
    return periods;
}

// Band of the dominant period lengths: the most frequent lengths that cover 80 % of the periods.
void DominantBand(const std::vector<histoData>& periods, int& bandLow, int& bandHigh)
{
    int lo = periods.front().length, hi = lo;
    for (const histoData& p : periods) {
        lo = std::min<int>(lo, p.length);
        hi = std::max<int>(hi, p.length);
    }
    const int range = hi + 1 - lo;
    const int used = range <= 99 ? range : BINS;
    const float width = range <= 99 ? 1.0f : static_cast<float>(range) / used;
    std::vector<Bin> bins(BINS);
    for (int k = 0; k < used; ++k)
        bins[k].value = static_cast<std::uint16_t>(k * width + lo);
    for (const histoData& p : periods) {
        const int index = static_cast<int>((p.length - lo) / width);
        ++bins[std::min(index, used - 1)].count;
    }
    // A stable sort keeps bins of equal counts in length order, so the band is reproducible.
    std::stable_sort(bins.begin(), bins.end(), [](const Bin& a, const Bin& b) { return a.count > b.count; });

    bandLow = bins[0].value;
    bandHigh = static_cast<int>(bins[0].value + width);
    std::uint64_t covered = 0;
    std::size_t k = 0;
    do {
        const Bin& bin = bins[k];
        covered += bin.count;
        if (bin.value > bandHigh)
            bandHigh = static_cast<int>(bin.value + width);
        if (bin.value < bandLow)
            bandLow = bin.value;
        ++k;
    } while (k < bins.size() && COVERAGE * double(periods.size()) > double(covered));
}

} // namespace

void FadingCompensation(const std::vector<cv::Mat>& frames, cv::Mat& fadingMask)
{
    if (frames.size() <= static_cast<std::size_t>(Phase::FIRST_FRINGE_FRAME))
        return;
    const cv::Mat areas = FringeAreas(frames);
    const std::vector<histoData> periods = FindPeriods(areas);
    if (periods.size() < MINIMUM_PERIODS)
        return;
    int bandLow = 0, bandHigh = 0;
    DominantBand(periods, bandLow, bandHigh);

    cv::Mat painted = cv::Mat::zeros(areas.size(), CV_8U);
    const int count = static_cast<int>(periods.size());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < count; ++i) {
        const histoData& p = periods[i];
        if (p.length >= bandLow && p.length <= bandHigh)
            std::fill_n(painted.ptr<std::uint8_t>(p.row) + p.start, p.length, std::uint8_t(255));
    }
    fadingMask = painted;
}

void CompensateFading(std::vector<cv::Mat>& frames, int count, const cv::Mat& mask)
{
    SystemLogger& log = SystemLogger::getInstance();
    log.writeLogFormat(LOG_DEBUG, "generate Fading Compensation Mask ");
    const auto start = utils::ClockNow();
    cv::Mat fadingMask;
    FadingCompensation(frames, fadingMask);
    if (fadingMask.empty() || cv::countNonZero(fadingMask) == 0 ||
        frames.size() < static_cast<std::size_t>(Phase::FIRST_FRINGE_FRAME + count))
        return;

    // Integer sums: the chunks' partial sums add up to the same totals in any order.
    const std::uint8_t* fading = fadingMask.ptr<std::uint8_t>();
    const int pixels = static_cast<int>(fadingMask.total());
    const int chunks = (pixels + CHUNK - 1) / CHUNK;
    std::vector<std::uint64_t> partial(std::size_t(chunks) * count, 0);
    ForEachChunk(pixels, CHUNK, [&](std::size_t first, std::size_t n) {
        for (int j = 0; j < count; ++j)
            partial[first / CHUNK * count + j] = HWY_DYNAMIC_DISPATCH(MaskedSum)(
                frames[Phase::FIRST_FRINGE_FRAME + j].ptr<std::uint16_t>(), fading, first, n);
    });
    std::vector<std::uint64_t> sums(count, 0);
    for (int c = 0; c < chunks; ++c)
        for (int j = 0; j < count; ++j)
            sums[j] += partial[std::size_t(c) * count + j];
    log.writeLogFormat(LOG_DEBUG, "normalize Phase Images");

    // A frame with nothing over the fading mask has no factor; it stays as it is. The others
    // are scaled into new images.
    std::vector<int> scaled;
    std::vector<cv::Mat> sources;
    for (int j = 1; j < count; ++j)
        if (sums[j] != 0) {
            scaled.push_back(j);
            cv::Mat& frame = frames[Phase::FIRST_FRINGE_FRAME + j];
            sources.push_back(frame);
            frame = cv::Mat(frame.size(), CV_16U);
        }
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    ForEachChunk(pixels, CHUNK, [&](std::size_t first, std::size_t n) {
        for (std::size_t k = 0; k < scaled.size(); ++k) {
            const int j = scaled[k];
            const double factor = double(sums[0]) / double(sums[j]);
            HWY_DYNAMIC_DISPATCH(ScaleSpan)
            (sources[k].ptr<std::uint16_t>(), factor, m, first, n,
             frames[Phase::FIRST_FRINGE_FRAME + j].ptr<std::uint16_t>());
        }
    });
    log.writeLogFormat(LOG_DEBUG, "Time Fading Compensation: %f ",
                       double(utils::ToMillisec(utils::ClockNow() - start)));
}

} // namespace qor
#endif // HWY_ONCE
