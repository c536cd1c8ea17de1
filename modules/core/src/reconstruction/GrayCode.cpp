#include "reconstruction/GrayCode.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/RegularFile.h"

#ifndef QOR_GRAY_CODE_CHECK_ROW
#define QOR_GRAY_CODE_CHECK_ROW
namespace qor {
namespace {

constexpr std::uint16_t JUMP_LIMIT = 8;    // twice the code step of one stripe
constexpr std::uint16_t MEDIAN_LIMIT = 10; // largest distance from the 3 x 3 median

// One row of the checks after the decoding.
struct CheckRow {
    const std::uint16_t* rows[3];  // decoded codes of the rows above, at and below (replicated at the edges)
    const std::uint16_t* previous; // code of the pixel before the row's first; null for pixel 0
    std::uint8_t* mask;
    std::uint16_t* gc;
    bool jumpCheck;
    std::uint16_t shift;
};

} // namespace
} // namespace qor
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "reconstruction/GrayCode.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "reconstruction/MaskLanes-inl.h"
#include "reconstruction/SpanLanes-inl.h"

// The per-pixel loops of the decoding, compiled for every instruction set the processor may
// have; the widest one present is chosen at run time. Every loop runs whole vectors and then the
// last pixels one by one through the same code.
HWY_BEFORE_NAMESPACE();
namespace qor {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D16 = hn::ScalableTag<std::uint16_t>;

// Bits of the pixels [i, i + Lanes(d)): threshold (bright + dark + 1) >> 1, no overflow.
template <class D>
HWY_INLINE void BinariseLanes(D d, const std::uint16_t* const* frames, int planeCount, int topBit,
                              const std::uint8_t* mask, std::size_t i, std::uint16_t* codes, std::uint8_t* lastPlane)
{
    using V = hn::Vec<D>;
    const V threshold = hn::AverageRound(hn::LoadU(d, frames[0] + i), hn::LoadU(d, frames[1] + i));
    const auto measured = hn::Ne(LoadMask(d, mask + i), hn::Zero(d));
    V code = hn::Zero(d), bit = hn::Zero(d);
    for (int k = 0; k < planeCount; ++k) {
        const V frame = hn::LoadU(d, frames[2 + k] + i);
        const auto lit = hn::And(measured, hn::Eq(hn::Max(frame, threshold), frame));
        bit = hn::IfThenElseZero(lit, hn::Set(d, 1));
        code = hn::Or(code, hn::ShiftLeftSame(bit, topBit - k));
    }
    hn::StoreU(code, d, codes + i);
    StoreMask(d, bit, lastPlane + i);
}

void BinariseSpan(const std::uint16_t* const* frames, int planeCount, int topBit, const std::uint8_t* mask,
                  std::size_t first, std::size_t count, std::uint16_t* codes, std::uint8_t* lastPlane)
{
    ForEachLaneGroup(D16(), first, first + count, [&](auto tag, std::size_t i) HWY_ATTR {
        BinariseLanes(tag, frames, planeCount, topBit, mask, i, codes, lastPlane);
    });
}

// Inside the mask: the binary number of the gray code (the table's entry: 0 from 2048 on), with
// the code variant's sign and addend, never below 0.
template <class D>
HWY_INLINE void DecodeLanes(D d, const std::uint8_t* mask, int sign, int addend, std::size_t i, std::uint16_t* codes)
{
    using V = hn::Vec<D>;
    const V gray = hn::LoadU(d, codes + i);
    V binary = hn::Xor(gray, hn::ShiftRight<1>(gray));
    binary = hn::Xor(binary, hn::ShiftRight<2>(binary));
    binary = hn::Xor(binary, hn::ShiftRight<4>(binary));
    binary = hn::Xor(binary, hn::ShiftRight<8>(binary));
    binary = hn::IfThenElseZero(hn::Eq(hn::And(gray, hn::Set(d, 0xF800)), hn::Zero(d)), binary);
    const hn::RebindToSigned<D> di;
    const auto value = sign > 0 ? hn::BitCast(di, binary)
                                : hn::Sub(hn::Set(di, static_cast<std::int16_t>(addend)), hn::BitCast(di, binary));
    const V decoded = hn::BitCast(d, hn::Max(value, hn::Zero(di)));
    const auto measured = hn::Ne(LoadMask(d, mask + i), hn::Zero(d));
    hn::StoreU(hn::IfThenElse(measured, decoded, gray), d, codes + i);
}

void DecodeSpan(const std::uint8_t* mask, int sign, int addend, std::size_t first, std::size_t count,
                std::uint16_t* codes)
{
    ForEachLaneGroup(D16(), first, first + count,
                     [&](auto tag, std::size_t i) HWY_ATTR { DecodeLanes(tag, mask, sign, addend, i, codes); });
}

template <class V> HWY_INLINE void Sort2(V& a, V& b)
{
    const V low = hn::Min(a, b);
    b = hn::Max(a, b);
    a = low;
}

template <class V> HWY_INLINE V Median3(V a, V b, V c)
{
    return hn::Max(hn::Min(a, b), hn::Min(hn::Max(a, b), c));
}

// The median of the 3 x 3 neighbourhood from three rows, each given at the columns left of,
// at and right of the pixels: the largest of the column minima, the median of the column
// medians and the smallest of the column maxima have the neighbourhood's median as their median.
template <class D>
HWY_INLINE hn::Vec<D> Median9(D d, const std::uint16_t* const* rows, std::size_t left, std::size_t centre,
                              std::size_t right)
{
    using V = hn::Vec<D>;
    V lows = hn::Zero(d), middles[3], highs = hn::Set(d, 0xFFFF);
    const std::size_t columns[3] = {left, centre, right};
    for (int c = 0; c < 3; ++c) {
        V a = hn::LoadU(d, rows[0] + columns[c]), b = hn::LoadU(d, rows[1] + columns[c]);
        V e = hn::LoadU(d, rows[2] + columns[c]);
        Sort2(a, b);
        Sort2(b, e);
        Sort2(a, b);
        lows = hn::Max(lows, a);
        middles[c] = b;
        highs = hn::Min(highs, e);
    }
    return Median3(lows, Median3(middles[0], middles[1], middles[2]), highs);
}

// Jump check against the previous pixel (row-major), then the median check; the offset goes to
// every pixel the jump check has left in the mask.
template <class D>
HWY_INLINE void CheckLanes(D d, const CheckRow& row, std::size_t left, std::size_t column, std::size_t right)
{
    using V = hn::Vec<D>;
    const V code = hn::LoadU(d, row.rows[1] + column);
    const V mask = LoadMask(d, row.mask + column);
    auto kept = hn::Ne(mask, hn::Zero(d));
    if (row.jumpCheck && (column > 0 || row.previous != nullptr)) {
        const V previous = hn::LoadU(d, column > 0 ? row.rows[1] + column - 1 : row.previous);
        const V limit = hn::SaturatedAdd(previous, hn::Set(d, JUMP_LIMIT));
        kept = hn::And(kept, hn::Eq(hn::Min(code, limit), code));
    }
    hn::StoreU(hn::IfThenElse(kept, hn::Add(code, hn::Set(d, row.shift)), code), d, row.gc + column);
    const V median = Median9(d, row.rows, left, column, right);
    const V distance = hn::Sub(hn::Max(code, median), hn::Min(code, median));
    kept = hn::And(kept, hn::Eq(hn::Min(distance, hn::Set(d, MEDIAN_LIMIT)), distance));
    StoreMask(d, hn::IfThenElseZero(kept, mask), row.mask + column);
}

void CheckSpan(const CheckRow& row, std::size_t cols)
{
    const D16 d;
    const hn::CappedTag<std::uint16_t, 1> one;
    // The first and last columns replicate themselves as their outer neighbours.
    CheckLanes(one, row, 0, 0, cols > 1 ? 1 : 0);
    std::size_t c = 1;
    for (; c + hn::Lanes(d) < cols; c += hn::Lanes(d))
        CheckLanes(d, row, c - 1, c, c + 1);
    for (; c < cols; ++c)
        CheckLanes(one, row, c - 1, c, std::min(c + 1, cols - 1));
}

} // namespace HWY_NAMESPACE
} // namespace qor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "reconstruction/PixelChunks.h"
namespace qor {
HWY_EXPORT(BinariseSpan);
HWY_EXPORT(DecodeSpan);
HWY_EXPORT(CheckSpan);

namespace {

constexpr int CHUNK = 8192; // pixels per chunk of the per-pixel loops
constexpr int FIRST_GRAY_FRAME = 2;

struct CodeVariant {
    int sign;
    int addend;
};
constexpr CodeVariant CODE_VARIANTS[] = {{1, 0}, {-1, 911}, {-1, 1919}};

int TopBit(unsigned int patternMode)
{
    return patternMode == 3 ? 10 : 9;
}

} // namespace

bool loadOffset(int& offset)
{
    std::ifstream file = OpenRegularFile("offset.txt", std::ios::in);
    std::string token;
    if (!file || !(file >> token))
        return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(token.c_str(), &end, 10);
    if (end == token.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    offset = static_cast<int>(value);
    return true;
}

GrayCode::GrayCode() : table_(65536, 0)
{
    for (std::uint32_t i = 0; i < 2048; ++i)
        table_[i ^ (i >> 1)] = static_cast<std::uint16_t>(i);
}

void GrayCode::ThreatBinaryImage(const std::vector<cv::Mat>& stack, const cv::Mat& mask, unsigned int patternMode,
                                 cv::Mat& codes, cv::Mat& lastPlane)
{
    const int planeCount = static_cast<int>(PlaneCount(patternMode));
    const std::uint16_t* frames[FIRST_GRAY_FRAME + 9];
    for (int f = 0; f < FIRST_GRAY_FRAME + planeCount; ++f)
        frames[f] = stack.at(f).ptr<std::uint16_t>();
    codes.create(mask.size(), CV_16U);
    lastPlane.create(mask.size(), CV_8U);
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    std::uint16_t* code = codes.ptr<std::uint16_t>();
    std::uint8_t* last = lastPlane.ptr<std::uint8_t>();
    const int topBit = TopBit(patternMode);
    ForEachChunk(static_cast<int>(mask.total()), CHUNK, [&](std::size_t first, std::size_t count) {
        HWY_DYNAMIC_DISPATCH(BinariseSpan)(frames, planeCount, topBit, m, first, count, code, last);
    });
}

void GrayCode::GenerateGCImage(cv::Mat& codes, int offset, unsigned int patternMode, unsigned int codeVariant,
                               cv::Mat& mask, cv::Mat& gc) const
{
    gc.create(mask.size(), CV_16U);
    loadOffset(offset);
    std::uint8_t* m = mask.ptr<std::uint8_t>();
    std::uint16_t* code = codes.ptr<std::uint16_t>();
    const CodeVariant variant = CODE_VARIANTS[codeVariant <= 2 ? codeVariant : 1];
    ForEachChunk(static_cast<int>(mask.total()), CHUNK, [&](std::size_t first, std::size_t count) {
        HWY_DYNAMIC_DISPATCH(DecodeSpan)(m, variant.sign, variant.addend, first, count, code);
    });
    // Every pixel is decoded before any is compared with its neighbours, so the checks see
    // decoded codes whatever the split across threads; the GC image is written apart from the
    // codes, which the checks of the next pixels still read.
    const int rows = mask.rows;
    const std::size_t cols = static_cast<std::size_t>(mask.cols);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < rows; ++r) {
        const std::uint16_t* above = codes.ptr<std::uint16_t>(std::max(r - 1, 0));
        const CheckRow row{{above, codes.ptr<std::uint16_t>(r), codes.ptr<std::uint16_t>(std::min(r + 1, rows - 1))},
                           r > 0 ? above + cols - 1 : nullptr,
                           mask.ptr<std::uint8_t>(r),
                           gc.ptr<std::uint16_t>(r),
                           patternMode != 3,
                           static_cast<std::uint16_t>(offset)};
        HWY_DYNAMIC_DISPATCH(CheckSpan)(row, cols);
    }
}

} // namespace qor
#endif // HWY_ONCE
