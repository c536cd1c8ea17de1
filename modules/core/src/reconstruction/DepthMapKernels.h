#pragma once

#include <cstddef>
#include <limits>

#include "qor/Types.h"

// Row kernels of the depth-map filters, vectorised for the widest instruction set the processor
// has (chosen at run time). Rows are float depths; a kernel may read up to ROW_SLACK values past
// the end of every row it is given and write up to ROW_SLACK values past the end of its output.
namespace qor::filters {

constexpr int ROW_SLACK = 64;

// Floats of scratch MedianOf5x5Row needs for rows of `cols` values: five lines, one per rank of the
// sorted window columns.
inline std::size_t MedianOf5x5ScratchLine(int cols)
{
    return static_cast<std::size_t>(cols) + 4 + 2 * ROW_SLACK;
}
inline std::size_t MedianOf5x5ScratchSize(int cols)
{
    return 5 * MedianOf5x5ScratchLine(cols);
}

// out[x] = median of the 5 x 5 window rows[0..4][x - 2 .. x + 2] for x in [0, cols), unmeasured
// depths (not above -1, NaN included) counting as +infinity, so that they sort above every
// measurement; each row is readable from index -2.
void MedianOf5x5Row(const float* const rows[5], int cols, float* scratch, float* out);

// largest[x] / smallest[x]: the largest and smallest positive value of rows[0..count)[x - r .. x + r]
// (indices outside [0, cols) left out), or std::numeric_limits<float>::lowest() / max() when there is
// none. The columns' buffers hold cols + 2r + ROW_SLACK floats each.
void PositiveExtremesRow(const float* const* rows, int count, int cols, int r, float* columnLargest,
                         float* columnSmallest, float* largest, float* smallest);

// The depths (z) of a row of points, and back.
void DepthsRow(const Point3d* points, int cols, float* out);
void StoreDepthsRow(Point3d* points, int cols, const float* depths);

// FOutliers on a row of depths z: a measured depth at least `threshold` away from its window's
// median (median[x], above 1e10 when the window is mostly unmeasured) is an outlier, which takes the
// median when `substitute` is set and is removed otherwise. out[x] is the depth to write back and
// measured[x] 1 where the point keeps one. Returns the points with a positive depth.
long long OutliersRow(const float* z, int cols, const float* median, double threshold, bool substitute, float* out,
                      unsigned char* measured);

// PMedian's write-back of a row: z := the point's own depth when it is negative, else the midpoint
// of largest[x] and smallest[x] (taken in double), or -1 when the window held no positive depth;
// -1 where measured[x] is 0. `own` holds the row's depths before the filter. Returns the points with
// a positive depth.
long long PseudoMedianRow(Point3d* points, int cols, const float* own, const float* largest, const float* smallest,
                          const unsigned char* measured);

constexpr float NO_LARGEST = std::numeric_limits<float>::lowest();
constexpr float NO_SMALLEST = std::numeric_limits<float>::max();

// One point of OutliersRow given the median m as a depth (-1 when it is unmeasured) and the point's
// mask entry, which it may clear or set: the depth to write back.
inline float WithoutOutlier(float z, double m, double threshold, bool substitute, unsigned char& measured)
{
    double value = z;
    if (value > -1.0 && (value >= m + threshold || value <= m - threshold)) {
        if (substitute) {
            value = m;
            measured = m > -1.0 ? 1 : 0;
        } else {
            value = -1.0;
            measured = 0;
        }
    }
    return measured ? static_cast<float>(value) : -1.0f;
}

// A window median as a depth: -1 when the window is mostly unmeasured.
inline double MedianDepth(float median)
{
    return median > 1e10f ? -1.0 : double(median);
}

// One point of PseudoMedianRow.
inline float PseudoMedianDepth(float own, float largest, float smallest, unsigned char measured)
{
    // Any positive depth in the window lifts the largest above the start value.
    const double midpoint = largest != NO_LARGEST ? (double(largest) + double(smallest)) / 2.0 : -1.0;
    const double value = own < 0.0f ? double(own) : midpoint;
    return measured ? static_cast<float>(value) : -1.0f;
}

} // namespace qor::filters
