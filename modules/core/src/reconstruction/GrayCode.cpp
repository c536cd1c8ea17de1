#include "reconstruction/GrayCode.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

namespace qor {
namespace {

constexpr int JUMP_LIMIT = 8;    // twice the code step of one stripe
constexpr int MEDIAN_LIMIT = 10; // largest distance from the 3 x 3 median
constexpr int FIRST_GRAY_FRAME = 2;

struct CodeVariant {
    int sign;
    int addend;
};
constexpr CodeVariant CODE_VARIANTS[] = {{1, 0}, {-1, 911}, {-1, 1919}};

} // namespace

bool loadOffset(int& offset)
{
    std::ifstream file("offset.txt");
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

GrayCode::Planes GrayCode::ThreatBinaryImage(const std::vector<cv::Mat>& stack, const cv::Mat& mask,
                                             unsigned int patternMode)
{
    const unsigned int planeCount = PlaneCount(patternMode);
    const std::uint16_t* b = stack.at(0).ptr<std::uint16_t>();
    const std::uint16_t* d = stack.at(1).ptr<std::uint16_t>();
    std::vector<const std::uint16_t*> frames;
    Planes planes(new std::vector<cv::Mat>);
    std::vector<std::uint8_t*> out;
    for (unsigned int p = FIRST_GRAY_FRAME; p < planeCount + FIRST_GRAY_FRAME; ++p) {
        frames.push_back(stack.at(p).ptr<std::uint16_t>());
        planes->emplace_back(mask.size(), CV_8U);
        out.push_back(planes->back().ptr<std::uint8_t>());
    }
    // All planes in one pass: each pixel's threshold is computed once, in a register.
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    const int pixels = static_cast<int>(mask.total());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < pixels; ++i) {
        const std::uint16_t threshold = static_cast<std::uint16_t>((std::uint32_t(b[i]) + d[i] + 1) >> 1);
        for (unsigned int k = 0; k < planeCount; ++k)
            out[k][i] = m[i] != 0 && frames[k][i] >= threshold ? 1 : 0;
    }
    return planes;
}

void GrayCode::GenerateGCImage(const std::vector<cv::Mat>& planes, int offset, unsigned int patternMode,
                               unsigned int codeVariant, cv::Mat& mask, cv::Mat& gc) const
{
    gc.create(mask.size(), CV_16U);
    loadOffset(offset);
    const int pixels = static_cast<int>(mask.total());
    std::uint16_t* code = gc.ptr<std::uint16_t>();
    std::uint8_t* m = mask.ptr<std::uint8_t>();

    // The bits of every pixel are summed and the sum decoded in one pass.
    const int topBit = patternMode == 3 ? 10 : 9;
    std::vector<const std::uint8_t*> bits;
    for (const cv::Mat& plane : planes)
        bits.push_back(plane.ptr<std::uint8_t>());
    const int planeCount = static_cast<int>(bits.size());
    const CodeVariant variant = CODE_VARIANTS[codeVariant <= 2 ? codeVariant : 1];
    const std::uint16_t* table = table_.data();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < pixels; ++i) {
        std::uint16_t sum = 0;
        for (int k = 0; k < planeCount; ++k)
            sum = static_cast<std::uint16_t>(sum + (std::uint16_t(bits[k][i]) << (topBit - k)));
        if (m[i] != 0) {
            const int value = variant.sign * table[sum] + variant.addend;
            sum = static_cast<std::uint16_t>(value >= 0 ? value : 0);
        }
        code[i] = sum;
    }
    // Every pixel is decoded before any is compared with its predecessor, so the jump check
    // sees decoded neighbours whatever the split across threads.
    if (patternMode != 3) {
#pragma omp parallel for schedule(static)
        for (int i = 1; i < pixels; ++i)
            if (m[i] != 0 && int(code[i]) - int(code[i - 1]) > JUMP_LIMIT)
                m[i] = 0;
    }

    cv::Mat median;
    cv::medianBlur(gc, median, 3);
    const std::uint16_t* med = median.ptr<std::uint16_t>();
    const std::uint16_t shift = static_cast<std::uint16_t>(offset);
#pragma omp parallel for schedule(static)
    for (int i = 0; i < pixels; ++i) {
        if (m[i] == 0)
            continue;
        if (std::abs(int(code[i]) - int(med[i])) > MEDIAN_LIMIT)
            m[i] = 0;
        code[i] = static_cast<std::uint16_t>(code[i] + shift);
    }
}

} // namespace qor
