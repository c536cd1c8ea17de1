// Compiled once per instruction set by Highway's foreach_target; the dispatching functions at the
// end are compiled once.
#undef HWY_TARGET_INCLUDE
// foreach_target.h re-includes the file named here for each instruction set it builds, with
// another HWY_NAMESPACE on each pass. The path must therefore keep resolving to this very file,
// and the define has to come before that include.
#define HWY_TARGET_INCLUDE "reconstruction/DepthMapKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include <cstdint>
#include <limits>

#include "reconstruction/DepthMapKernels.h"
#include "reconstruction/SortingNetwork-inl.h"

// The code up to HWY_AFTER_NAMESPACE is compiled with the current target's instructions enabled. A
// helper that handles vectors has to stay between the two macros, or it may not be able to inline
// these operations.
HWY_BEFORE_NAMESPACE();
namespace qor::filters::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using FloatTag = hn::ScalableTag<float>;
using FloatVector = hn::Vec<FloatTag>;

// Compare-exchange step for the sorting network. It works lane by lane, so one run of the network
// sorts as many independent columns as a vector has lanes.
struct VectorExchange {
    static HWY_INLINE void Apply(FloatVector& a, FloatVector& b)
    {
        // The minimum goes to a temporary because the maximum on the next line still needs the old
        // a.
        const FloatVector low = hn::Min(a, b);
        b = hn::Max(a, b);
        a = low;
    }
};

// Works in two passes: the first sorts the five values of each column into scratch, the second
// merges five neighbouring sorted columns into a median. Scratch line i holds rank i, and its
// entry x + 2 belongs to column x, so that column -2 lands on entry 0.
void MedianOf5x5RowImpl(const float* const rows[5], int cols, float* scratch, float* out)
{
    const FloatTag d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const std::size_t line = MedianOf5x5ScratchLine(cols);
    // Every column is sorted once and shared by the five windows it belongs to.
    const FloatVector minusOne = hn::Set(d, -1.0f), infinity = hn::Set(d, std::numeric_limits<float>::infinity());
    // Runs one vector beyond column cols + 1 because the second pass loads whole vectors. Its last
    // one starts at cols - 1 at the latest and reads scratch entries up to cols + 2 + lanes. With
    // cols = 10 and 8 lanes, x takes -2, 6 and 14, which fills entries 0 to 23, while the second
    // pass reads no further than entry 19.
    for (int x = -2; x < cols + 2 + lanes; x += lanes) {
        FloatVector column[5];
        for (int i = 0; i < 5; ++i) {
            const FloatVector depth = hn::LoadU(d, rows[i] + x);
            // The comparison is false for NaN, so NaN is replaced too and never reaches Min or
            // Max, where its result would depend on the target. The median is the 13th of 25
            // values: with 12 unmeasured pixels it is still a depth, with 13 it is infinity.
            column[i] = hn::IfThenElse(hn::Gt(depth, minusOne), depth, infinity);
        }
        network::Sort<5, VectorExchange>(column);
        for (int i = 0; i < 5; ++i)
            hn::StoreU(column[i], d, scratch + i * line + (x + 2));
    }
    // Because of the shift by 2, loading at x + j yields column x - 2 + j, so window[0] to
    // window[4] span the window from left to right. The last store may run past cols into the
    // slack of out.
    for (int x = 0; x < cols; x += lanes) {
        FloatVector window[5][5];
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i)
                window[j][i] = hn::LoadU(d, scratch + i * line + (x + j));
        hn::StoreU(network::MedianOfSortedColumns<VectorExchange>(window), d, out + x);
    }
}

// Splits the window into a vertical and a horizontal pass, so a pixel costs count + 2r + 1 steps
// instead of their product. Entry r + x of the column buffers belongs to column x; entries x to x
// + 2r are thus the columns x - r to x + r. With r = 2, pixel 0 reads entries 0 to 4, of which 0
// and 1 are padding.
void PositiveExtremesRowImpl(const float* const* rows, int count, int cols, int r, float* columnLargest,
                             float* columnSmallest, float* largest, float* smallest)
{
    const FloatTag d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const FloatVector none = hn::Set(d, NO_LARGEST);
    const FloatVector noneSmall = hn::Set(d, NO_SMALLEST);
    const FloatVector zero = hn::Zero(d);
    // The r entries on either side hold the start values, which change no extreme.
    for (int x = 0; x < r; ++x) {
        columnLargest[x] = NO_LARGEST;
        columnSmallest[x] = NO_SMALLEST;
    }
    for (int x = 0; x < cols; x += lanes) {
        FloatVector large = none, small = noneSmall;
        for (int row = 0; row < count; ++row) {
            const FloatVector value = hn::LoadU(d, rows[row] + x);
            const auto positive = hn::Gt(value, zero);
            // Zero, negative and NaN depths are swapped for the start value, so they leave both
            // extremes as they were.
            large = hn::Max(large, hn::IfThenElse(positive, value, none));
            small = hn::Min(small, hn::IfThenElse(positive, value, noneSmall));
        }
        hn::StoreU(large, d, columnLargest + r + x);
        hn::StoreU(small, d, columnSmallest + r + x);
    }
    // The start values past the row's end come after the last vector, which may reach into them.
    for (int x = cols; x < cols + r; ++x) {
        columnLargest[r + x] = NO_LARGEST;
        columnSmallest[r + x] = NO_SMALLEST;
    }
    // Lanes at or beyond cols may combine entries that were never set; their results land only in
    // the slack of the outputs.
    for (int x = 0; x < cols; x += lanes) {
        FloatVector large = hn::LoadU(d, columnLargest + x), small = hn::LoadU(d, columnSmallest + x);
        for (int offset = 1; offset <= 2 * r; ++offset) {
            large = hn::Max(large, hn::LoadU(d, columnLargest + x + offset));
            small = hn::Min(small, hn::LoadU(d, columnSmallest + x + offset));
        }
        hn::StoreU(large, d, largest + x);
        hn::StoreU(small, d, smallest + x);
    }
}

// The write-backs compare and average in double; they work on as many floats as a vector holds
// doubles.
using DoubleTag = hn::ScalableTag<double>;
using NarrowTag = hn::Rebind<float, DoubleTag>;
using NarrowVector = hn::Vec<NarrowTag>;

// A test on doubles as a mask of the floats they came from.
hn::Mask<NarrowTag> AsFloatMask(hn::Mask<DoubleTag> holds)
{
    const NarrowTag d;
    const DoubleTag dd;
    // Masks of doubles and floats differ in lane width, so the test travels as the numbers 1.0 or
    // 0.0, is narrowed, and is turned back into a mask by comparing with zero.
    return hn::Gt(hn::DemoteTo(d, hn::IfThenElseZero(holds, hn::Set(dd, 1.0))), hn::Zero(d));
}

void DepthsRowImpl(const Point3d* points, int cols, float* out)
{
    const FloatTag d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const float* xyzw = reinterpret_cast<const float*>(points);
    int x = 0;
    // Only whole vectors that fit are loaded, since the points have no slack as the float rows do.
    // With 8 lanes and 10 columns, points 8 and 9 go through the scalar loop.
    for (; x + lanes <= cols; x += lanes) {
        FloatVector px, py, pz, pw;
        // Relies on Point3d being four consecutive floats in the order x, y, z, w.
        hn::LoadInterleaved4(d, xyzw + 4 * x, px, py, pz, pw);
        hn::StoreU(pz, d, out + x);
    }
    for (; x < cols; ++x)
        out[x] = points[x].z;
}

void StoreDepthsRowImpl(Point3d* points, int cols, const float* depths)
{
    const FloatTag d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    float* xyzw = reinterpret_cast<float*>(points);
    int x = 0;
    for (; x + lanes <= cols; x += lanes) {
        FloatVector px, py, pz, pw;
        hn::LoadInterleaved4(d, xyzw + 4 * x, px, py, pz, pw);
        // x, y and w are written back as just loaded, so a change made to them by another thread
        // in between would be lost. A vector running past cols would likewise rewrite points
        // outside the row, hence the scalar tail.
        hn::StoreInterleaved4(px, py, hn::LoadU(d, depths + x), pw, d, xyzw + 4 * x);
    }
    for (; x < cols; ++x)
        points[x].z = depths[x];
}

// The vector loop and the scalar tail must follow the same rules, because the vector width decides
// which of them handles a pixel. Both compare in double.
long long OutliersRowImpl(const float* depths, int cols, const float* median, double threshold, bool substitute,
                          float* out, unsigned char* measured)
{
    const NarrowTag d;
    const DoubleTag dd;
    const hn::Rebind<std::int32_t, NarrowTag> di;
    const hn::Rebind<std::uint8_t, NarrowTag> d8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const NarrowVector minusOne = hn::Set(d, -1.0f), unmeasuredMedian = hn::Set(d, 1e10f);
    const auto t = hn::Set(dd, threshold);
    long long valid = 0;
    int x = 0;
    for (; x + lanes <= cols; x += lanes) {
        const NarrowVector depth = hn::LoadU(d, depths + x);
        NarrowVector m = hn::LoadU(d, median + x);
        m = hn::IfThenElse(hn::Gt(m, unmeasuredMedian), minusOne, m);
        const auto z = hn::PromoteTo(dd, depth), md = hn::PromoteTo(dd, m);
        // Both bounds count as outliers: with median 500 and threshold 2.5, depths 502.5 and 497.5
        // are far, 502.25 is not. An unmeasured median enters as -1, so an isolated depth of 500
        // is far as well.
        const auto far = AsFloatMask(hn::Or(hn::Ge(z, hn::Add(md, t)), hn::Le(z, hn::Sub(md, t))));
        const auto has = hn::Gt(depth, minusOne);
        const auto outlier = hn::And(has, far);
        // An outlier survives only by substitution with a measured median. The isolated 500 is
        // removed even when substitute is set, because there is no depth to replace it with.
        const auto keep = substitute ? hn::Or(hn::And(outlier, hn::Gt(m, minusOne)), hn::AndNot(outlier, has))
                                     : hn::AndNot(outlier, has);
        const NarrowVector filtered = hn::IfThenElse(keep, hn::IfThenElse(outlier, m, depth), minusOne);
        hn::StoreU(filtered, d, out + x);
        hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(hn::RebindMask(di, keep), hn::Set(di, 1))), d8, measured + x);
        // Counts positive depths, not mask entries: a kept depth of 0 has measured = 1 but does
        // not add to the count.
        valid += static_cast<long long>(hn::CountTrue(d, hn::Gt(filtered, hn::Zero(d))));
    }
    for (; x < cols; ++x) {
        // Must be set before the call below, which leaves the entry alone for a pixel that is no
        // outlier and reads it to decide the result.
        measured[x] = depths[x] > -1.0f ? 1 : 0;
        out[x] = WithoutOutlier(depths[x], MedianDepth(median[x]), threshold, substitute, measured[x]);
        valid += out[x] > 0.0f ? 1 : 0;
    }
    return valid;
}

long long PseudoMedianRowImpl(Point3d* points, int cols, const float* own, const float* largest, const float* smallest,
                              const unsigned char* measured)
{
    const NarrowTag d;
    const DoubleTag dd;
    const hn::Rebind<std::int32_t, NarrowTag> di;
    const hn::Rebind<std::uint8_t, NarrowTag> d8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    float* xyzw = reinterpret_cast<float*>(points);
    const NarrowVector minusOne = hn::Set(d, -1.0f), none = hn::Set(d, NO_LARGEST);
    const auto half = hn::Set(dd, 0.5);
    long long valid = 0;
    int x = 0;
    for (; x + lanes <= cols; x += lanes) {
        NarrowVector px, py, pz, pw;
        hn::LoadInterleaved4(d, xyzw + 4 * x, px, py, pz, pw);
        const NarrowVector large = hn::LoadU(d, largest + x), small = hn::LoadU(d, smallest + x);
        // (l + s) / 2 in double; halving is exact, so multiplying by 0.5 gives the same.
        const NarrowVector midpoint =
            hn::DemoteTo(d, hn::Mul(hn::Add(hn::PromoteTo(dd, large), hn::PromoteTo(dd, small)), half));
        const NarrowVector self = hn::LoadU(d, own + x);
        // A negative own depth passes through, so unmeasured pixels are not filled from their
        // neighbours. In a window without positive depths the two start values cancel to a
        // midpoint of 0; the test on large turns that into -1. Extremes 400 and 410 give 405.
        const NarrowVector value =
            hn::IfThenElse(hn::Lt(self, hn::Zero(d)), self, hn::IfThenElse(hn::Ne(large, none), midpoint, minusOne));
        // The mask bytes are widened to 32 bits so that the comparison yields one mask lane per
        // float; any non-zero byte keeps the point.
        const auto keep = hn::RebindMask(d, hn::Ne(hn::PromoteTo(di, hn::LoadU(d8, measured + x)), hn::Zero(di)));
        const NarrowVector filtered = hn::IfThenElse(keep, value, minusOne);
        hn::StoreInterleaved4(px, py, filtered, pw, d, xyzw + 4 * x);
        valid += static_cast<long long>(hn::CountTrue(d, hn::Gt(filtered, hn::Zero(d))));
    }
    for (; x < cols; ++x) {
        points[x].z = PseudoMedianDepth(own[x], largest[x], smallest[x], measured[x]);
        valid += points[x].z > 0.0f ? 1 : 0;
    }
    return valid;
}

} // namespace qor::filters::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qor::filters {

// Each export builds a table of the per-target versions of one function, from which
// HWY_DYNAMIC_DISPATCH picks at the call. A new kernel needs its export here, inside HWY_ONCE, so
// that the table is defined a single time after all targets are compiled.
HWY_EXPORT(MedianOf5x5RowImpl);
HWY_EXPORT(PositiveExtremesRowImpl);
HWY_EXPORT(DepthsRowImpl);
HWY_EXPORT(StoreDepthsRowImpl);
HWY_EXPORT(OutliersRowImpl);
HWY_EXPORT(PseudoMedianRowImpl);

void MedianOf5x5Row(const float* const rows[5], int cols, float* scratch, float* out)
{
    HWY_DYNAMIC_DISPATCH(MedianOf5x5RowImpl)(rows, cols, scratch, out);
}

void PositiveExtremesRow(const float* const* rows, int count, int cols, int r, float* columnLargest,
                         float* columnSmallest, float* largest, float* smallest)
{
    HWY_DYNAMIC_DISPATCH(PositiveExtremesRowImpl)
    (rows, count, cols, r, columnLargest, columnSmallest, largest, smallest);
}

void DepthsRow(const Point3d* points, int cols, float* out)
{
    HWY_DYNAMIC_DISPATCH(DepthsRowImpl)(points, cols, out);
}

void StoreDepthsRow(Point3d* points, int cols, const float* depths)
{
    HWY_DYNAMIC_DISPATCH(StoreDepthsRowImpl)(points, cols, depths);
}

long long OutliersRow(const float* z, int cols, const float* median, double threshold, bool substitute, float* out,
                      unsigned char* measured)
{
    return HWY_DYNAMIC_DISPATCH(OutliersRowImpl)(z, cols, median, threshold, substitute, out, measured);
}

long long PseudoMedianRow(Point3d* points, int cols, const float* own, const float* largest, const float* smallest,
                          const unsigned char* measured)
{
    return HWY_DYNAMIC_DISPATCH(PseudoMedianRowImpl)(points, cols, own, largest, smallest, measured);
}

} // namespace qor::filters
#endif
