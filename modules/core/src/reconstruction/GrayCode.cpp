#include "reconstruction/GrayCode.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "core/RegularFile.h"
#include "reconstruction/MedianBlur.h"

namespace qor {
namespace {

constexpr int JUMP_LIMIT = 8;    // twice the code step of one stripe
constexpr int MEDIAN_LIMIT = 10; // largest distance from the 3 x 3 median
constexpr int FIRST_GRAY_FRAME = 2;
constexpr int CHUNK = 2048; // pixels per chunk of the one-pass loops

struct CodeVariant {
    int sign;
    int addend;
};
constexpr CodeVariant CODE_VARIANTS[] = {{1, 0}, {-1, 911}, {-1, 1919}};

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
    // Chunk by chunk: the thresholds and mask flags of a chunk are computed once and stay in the
    // cache while every plane of the chunk is written, in loops the compiler vectorises.
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    const int pixels = static_cast<int>(mask.total());
    const int chunks = (pixels + CHUNK - 1) / CHUNK;
#pragma omp parallel for schedule(static)
    for (int chunk = 0; chunk < chunks; ++chunk) {
        const int first = chunk * CHUNK, count = std::min(CHUNK, pixels - first);
        std::uint16_t threshold[CHUNK];
        std::uint8_t measured[CHUNK];
        for (int i = 0; i < count; ++i) {
            threshold[i] = static_cast<std::uint16_t>((std::uint32_t(b[first + i]) + d[first + i] + 1) >> 1);
            measured[i] = m[first + i] != 0 ? 1 : 0;
        }
        for (unsigned int k = 0; k < planeCount; ++k) {
            const std::uint16_t* frame = frames[k] + first;
            std::uint8_t* plane = out[k] + first;
            for (int i = 0; i < count; ++i)
                plane[i] = static_cast<std::uint8_t>((frame[i] >= threshold[i] ? 1 : 0) & measured[i]);
        }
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

    // The bits of every pixel are summed and the sum decoded, chunk by chunk.
    const int topBit = patternMode == 3 ? 10 : 9;
    std::vector<const std::uint8_t*> bits;
    for (const cv::Mat& plane : planes)
        bits.push_back(plane.ptr<std::uint8_t>());
    const int planeCount = static_cast<int>(bits.size());
    const CodeVariant variant = CODE_VARIANTS[codeVariant <= 2 ? codeVariant : 1];
    const std::uint16_t* table = table_.data();
    const int chunks = (pixels + CHUNK - 1) / CHUNK;
#pragma omp parallel for schedule(static)
    for (int chunk = 0; chunk < chunks; ++chunk) {
        const int first = chunk * CHUNK, count = std::min(CHUNK, pixels - first);
        std::uint16_t* sum = code + first;
        std::fill_n(sum, count, std::uint16_t(0));
        for (int k = 0; k < planeCount; ++k) {
            const std::uint8_t* bit = bits[k] + first;
            const int shift = topBit - k;
            for (int i = 0; i < count; ++i)
                sum[i] = static_cast<std::uint16_t>(sum[i] + (std::uint16_t(bit[i]) << shift));
        }
        for (int i = first; i < first + count; ++i) {
            if (m[i] == 0)
                continue;
            const int value = variant.sign * table[code[i]] + variant.addend;
            code[i] = static_cast<std::uint16_t>(value >= 0 ? value : 0);
        }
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
    MedianBlur(gc, median, 3);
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
