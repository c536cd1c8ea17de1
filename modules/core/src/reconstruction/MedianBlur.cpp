#include "reconstruction/MedianBlur.h"

#include <algorithm>

#include <omp.h>
#include <opencv2/imgproc.hpp>

namespace qor {
namespace {

constexpr int BAND_ROWS = 64;          // rows per band: small bands keep the copies small
constexpr int ROWS_PER_KERNEL_ROW = 8; // and a band holds at least this many rows per kernel row

bool FilteredInBands(const cv::Mat& src, int k)
{
    const int depth = src.depth();
    return (k == 3 || k == 5) && src.channels() == 1 && (depth == CV_8U || depth == CV_16U || depth == CV_32F);
}

} // namespace

void MedianBlur(const cv::Mat& src, cv::Mat& dst, int k, int threads)
{
    const int bandRows = std::max(BAND_ROWS, ROWS_PER_KERNEL_ROW * k);
    const int bands = FilteredInBands(src, k) ? src.rows / bandRows : 1;
    if (bands <= 1) {
        cv::medianBlur(src, dst, k);
        return;
    }
    cv::Mat out(src.size(), src.type());
    const int halo = k / 2;
    const int team = threads > 0 ? threads : omp_get_max_threads();
#pragma omp parallel for schedule(dynamic) num_threads(team)
    for (int band = 0; band < bands; ++band) {
        const int first = src.rows * band / bands, end = src.rows * (band + 1) / bands;
        const int top = std::max(first - halo, 0), bottom = std::min(end + halo, src.rows);
        // A copy of its own, so that OpenCV sees exactly these rows and their own border.
        const cv::Mat piece = src.rowRange(top, bottom).clone();
        cv::Mat filtered;
        cv::medianBlur(piece, filtered, k);
        filtered.rowRange(first - top, end - top).copyTo(out.rowRange(first, end));
    }
    dst = out;
}

} // namespace qor
