#include "reconstruction/Phase.h"

#include <cmath>
#include <cstdint>

#include <omp.h>
#include <opencv2/imgproc.hpp>

namespace qor {
namespace {

constexpr double PI = 3.14159265358979323846;

// Pointers to the fringe frames, collected once per call.
std::vector<const std::uint16_t*> FringePointers(const std::vector<cv::Mat>& frames, int count)
{
    std::vector<const std::uint16_t*> pointers;
    for (int k = 0; k < count; ++k)
        pointers.push_back(frames.at(Phase::FIRST_FRINGE_FRAME + k).ptr<std::uint16_t>());
    return pointers;
}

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
    const std::vector<const std::uint16_t*> I = FringePointers(frames, n);
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    float* out = phase.ptr<float>();
    const int pixels = static_cast<int>(mask.total());
    if (n == 4) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < pixels; ++i) {
            if (m[i] == 0) {
                out[i] = 0.0f;
                continue;
            }
            const float y = I[1][i] * sin_[4] + I[3][i] * sin_[12];
            const float x = I[2][i] * cos_[8] + I[0][i] * cos_[0];
            out[i] = std::atan2(y, x);
        }
        return;
    }
#pragma omp parallel for schedule(static)
    for (int i = 0; i < pixels; ++i) {
        if (m[i] == 0) {
            out[i] = 0.0f;
            continue;
        }
        // The steps whose sine or cosine is zero are left out.
        float y = 0.0f, x = 0.0f;
        for (int k = 1; k < 16; ++k)
            if (k != 8)
                y += I[k][i] * sin_[k];
        for (int k = 0; k < 16; ++k)
            if (k != 4 && k != 12)
                x += I[k][i] * cos_[k];
        out[i] = std::atan2(y, x);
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
