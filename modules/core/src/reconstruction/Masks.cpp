#include "reconstruction/Masks.h"

#include <algorithm>
#include <cmath>

#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "core/system_logger.h"
#include "reconstruction/Phase.h"
#include "settings/Utils.h"

namespace qor {
namespace {

constexpr double VALID_SIGNAL = 400.0; // bright/dark difference a confident pixel must exceed

// mask := mask * (contrast > minContrast), on Mat or UMat images alike.
template <class Image> void ApplyContrast(const Image& lo, const Image& hi, double minContrast, cv::Mat& mask)
{
    Image difference, sum, contrast;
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

    cv::Mat valid;
    cv::absdiff(stack[0], stack[1], valid);
    valid.convertTo(valid, CV_32F);
    cv::threshold(valid, valid, VALID_SIGNAL, 1.0, cv::THRESH_BINARY);

    const int pixels = static_cast<int>(confidence.total());
    std::vector<std::uint32_t> S(pixels, 0);
    std::vector<double> C(pixels, 0.0), D(pixels, 0.0);
    double sumSin2 = 0.0;
    for (int k = 0; k < m; ++k) {
        const double angle = k * 2.0 * 3.14159265358979323846 / m;
        const double s = std::sin(angle), c = std::cos(angle);
        sumSin2 += s * s;
        const std::uint16_t* I = stack[Phase::FIRST_FRINGE_FRAME + k].ptr<std::uint16_t>();
#pragma omp parallel for schedule(static)
        for (int i = 0; i < pixels; ++i) {
            S[i] += I[i];
            C[i] += s * I[i];
            D[i] += c * I[i];
        }
    }
    float* out = confidence.ptr<float>();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < pixels; ++i) {
        // A pixel whose fringe frames are all 0 has no modulation to speak of.
        out[i] = S[i] == 0 || sumSin2 == 0.0
                     ? 0.0f
                     : static_cast<float>(std::sqrt(D[i] * D[i] + C[i] * C[i]) * m / S[i] / sumSin2);
    }
    cv::multiply(confidence, valid, confidence);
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
    const int pixels = static_cast<int>(mask.total());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < pixels; ++i) {
        // Bright minus dark, saturated at 0.
        const int difference = std::max(int(bright[i]) - int(dark[i]), 0);
        if (m[i] != 0)
            m[i] = difference > threshold ? 1 : 0;
    }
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
    const auto extremes = [&](const cv::Range& rows, cv::Mat& lo, cv::Mat& hi) {
        lo = stack[FIRST].rowRange(rows).clone();
        hi = lo.clone();
        for (std::size_t f = FIRST + 1; f < stack.size(); ++f) {
            cv::min(lo, stack[f].rowRange(rows), lo);
            cv::max(hi, stack[f].rowRange(rows), hi);
        }
    };
    if (hardwareAcceleration) {
        cv::Mat lo, hi;
        extremes(cv::Range(0, mask.rows), lo, hi);
        ApplyContrast(lo.getUMat(cv::ACCESS_READ), hi.getUMat(cv::ACCESS_READ), minContrast, mask);
        return;
    }
    // Every step works pixel by pixel, so bands of rows on the thread team give the same mask;
    // small bands keep the working images small.
    constexpr int BAND_ROWS = 32;
    const int bands = (mask.rows + BAND_ROWS - 1) / BAND_ROWS;
#pragma omp parallel for schedule(dynamic)
    for (int b = 0; b < bands; ++b) {
        const cv::Range rows(b * BAND_ROWS, std::min((b + 1) * BAND_ROWS, mask.rows));
        cv::Mat lo, hi, band = mask.rowRange(rows);
        extremes(rows, lo, hi);
        ApplyContrast(lo, hi, minContrast, band);
    }
}

} // namespace qor
