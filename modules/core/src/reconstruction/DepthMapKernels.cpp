// Compiled once per instruction set by Highway's foreach_target; the dispatching functions at the
// end are compiled once.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "reconstruction/DepthMapKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include <limits>

#include "reconstruction/DepthMapKernels.h"
#include "reconstruction/SortingNetwork-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qor::filters::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using FloatTag = hn::ScalableTag<float>;
using FloatVector = hn::Vec<FloatTag>;

struct VectorExchange {
    static HWY_INLINE void Apply(FloatVector& a, FloatVector& b)
    {
        const FloatVector low = hn::Min(a, b);
        b = hn::Max(a, b);
        a = low;
    }
};

void MedianOf5x5RowImpl(const float* const rows[5], int cols, float* scratch, float* out)
{
    const FloatTag d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const std::size_t line = MedianOf5x5ScratchLine(cols);
    // Every column is sorted once and shared by the five windows it belongs to.
    for (int x = -2; x < cols + 2 + lanes; x += lanes) {
        FloatVector column[5];
        for (int i = 0; i < 5; ++i)
            column[i] = hn::LoadU(d, rows[i] + x);
        network::Sort<5, VectorExchange>(column);
        for (int i = 0; i < 5; ++i)
            hn::StoreU(column[i], d, scratch + i * line + (x + 2));
    }
    for (int x = 0; x < cols; x += lanes) {
        FloatVector window[5][5];
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i)
                window[j][i] = hn::LoadU(d, scratch + i * line + (x + j));
        hn::StoreU(network::MedianOfSortedColumns<VectorExchange>(window), d, out + x);
    }
}

void PositiveExtremesRowImpl(const float* const* rows, int count, int cols, int r, float* columnLargest,
                             float* columnSmallest, float* largest, float* smallest)
{
    const FloatTag d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const FloatVector none = hn::Set(d, std::numeric_limits<float>::lowest());
    const FloatVector noneSmall = hn::Set(d, std::numeric_limits<float>::max());
    const FloatVector zero = hn::Zero(d);
    // The r entries on either side hold the start values, which change no extreme.
    for (int x = 0; x < r; ++x) {
        columnLargest[x] = std::numeric_limits<float>::lowest();
        columnSmallest[x] = std::numeric_limits<float>::max();
    }
    for (int x = 0; x < cols; x += lanes) {
        FloatVector large = none, small = noneSmall;
        for (int row = 0; row < count; ++row) {
            const FloatVector value = hn::LoadU(d, rows[row] + x);
            const auto positive = hn::Gt(value, zero);
            large = hn::Max(large, hn::IfThenElse(positive, value, none));
            small = hn::Min(small, hn::IfThenElse(positive, value, noneSmall));
        }
        hn::StoreU(large, d, columnLargest + r + x);
        hn::StoreU(small, d, columnSmallest + r + x);
    }
    // The start values past the row's end come after the last vector, which may reach into them.
    for (int x = cols; x < cols + r; ++x) {
        columnLargest[r + x] = std::numeric_limits<float>::lowest();
        columnSmallest[r + x] = std::numeric_limits<float>::max();
    }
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

} // namespace qor::filters::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qor::filters {

HWY_EXPORT(MedianOf5x5RowImpl);
HWY_EXPORT(PositiveExtremesRowImpl);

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

} // namespace qor::filters
#endif
