#pragma once

#include <cstddef>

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

// out[x] = median of the 5 x 5 window rows[0..4][x - 2 .. x + 2] for x in [0, cols); each row is
// readable from index -2.
void MedianOf5x5Row(const float* const rows[5], int cols, float* scratch, float* out);

// largest[x] / smallest[x]: the largest and smallest positive value of rows[0..count)[x - r .. x + r]
// (indices outside [0, cols) left out), or std::numeric_limits<float>::lowest() / max() when there is
// none. The columns' buffers hold cols + 2r + ROW_SLACK floats each.
void PositiveExtremesRow(const float* const* rows, int count, int cols, int r, float* columnLargest,
                         float* columnSmallest, float* largest, float* smallest);

} // namespace qor::filters
