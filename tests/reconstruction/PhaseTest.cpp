#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "reconstruction/Phase.h"
#include "support/InstructionSets.h"

namespace {

constexpr float PI_F = 3.14159265f;

std::vector<cv::Mat> FringeStack(std::size_t size, const std::vector<std::uint16_t>& fringes)
{
    std::vector<cv::Mat> stack;
    for (std::size_t f = 0; f < size; ++f)
        stack.push_back(cv::Mat::zeros(1, 1, CV_16U));
    for (std::size_t k = 0; k < fringes.size(); ++k)
        stack[12 + k].at<std::uint16_t>(0) = fringes[k];
    return stack;
}

TEST(Phase, TablesHoldTheSixteenSteps)
{
    const qor::Phase phase;
    EXPECT_EQ(phase.Sine()[4], 1.0f);
    EXPECT_EQ(phase.Sine()[12], -1.0f);
    EXPECT_EQ(phase.Cosine()[0], 1.0f);
    EXPECT_EQ(phase.Cosine()[8], -1.0f);
}

TEST(Phase, FourAndSixteenStepPhases)
{
    const qor::Phase phase;
    const cv::Mat mask = cv::Mat::ones(1, 1, CV_8U);
    EXPECT_FLOAT_EQ(phase.AddPhase16(FringeStack(16, {200, 100, 0, 100}), mask).at<float>(0), 0.0f);
    EXPECT_FLOAT_EQ(phase.AddPhase16(FringeStack(16, {100, 200, 100, 0}), mask).at<float>(0), PI_F / 2);
    std::vector<std::uint16_t> sixteen;
    for (int k = 0; k < 16; ++k)
        sixteen.push_back(static_cast<std::uint16_t>(std::lround(1000 + 800 * std::cos(1.0 - 2 * M_PI * k / 16))));
    EXPECT_NEAR(phase.AddPhase16(FringeStack(28, sixteen), mask).at<float>(0), 1.0f, 1e-3);
    EXPECT_EQ(phase.AddPhase16(FringeStack(20, {200, 100, 0, 100}), mask).at<float>(0), 0.0f)
        << "a 20-frame stack has no fringe sequence";
    EXPECT_EQ(phase.AddPhase16(FringeStack(16, {100, 200, 100, 0}), cv::Mat::zeros(1, 1, CV_8U)).at<float>(0), 0.0f);
}

// A 16-frame stack of one row whose four fringe frames give y = I_1 - I_3 and x = I_0 - I_2.
std::vector<cv::Mat> FourStepStack(const std::vector<std::pair<int, int>>& xy)
{
    std::vector<cv::Mat> stack;
    for (int f = 0; f < 16; ++f)
        stack.push_back(cv::Mat::zeros(1, static_cast<int>(xy.size()), CV_16U));
    for (std::size_t i = 0; i < xy.size(); ++i) {
        const int x = xy[i].first, y = xy[i].second;
        stack[12].at<std::uint16_t>(int(i)) = static_cast<std::uint16_t>(std::max(x, 0));
        stack[14].at<std::uint16_t>(int(i)) = static_cast<std::uint16_t>(std::max(-x, 0));
        stack[13].at<std::uint16_t>(int(i)) = static_cast<std::uint16_t>(std::max(y, 0));
        stack[15].at<std::uint16_t>(int(i)) = static_cast<std::uint16_t>(std::max(-y, 0));
    }
    return stack;
}

// The vector arc tangent against the exact angle over every quadrant, the axes, the diagonals
// (equal magnitudes), the origin and the largest sums, at every position of a vector.
TEST(Phase, ArcTangentIsWithinAMicroradianEverywhere)
{
    qortest::ForEachInstructionSet([&](const char*) {
        std::vector<std::pair<int, int>> xy;
        for (int x = -200; x <= 200; ++x)
            for (int y = -200; y <= 200; ++y)
                xy.emplace_back(x, y);
        for (int a : {1, 3, 1000, 65534, 65535})
            for (int b : {0, 1, 2, 1000, 65534, 65535})
                for (int sx : {-1, 1})
                    for (int sy : {-1, 1}) {
                        xy.emplace_back(sx * a, sy * b);
                        xy.emplace_back(sx * b, sy * a);
                    }
        const qor::Phase phase;
        const cv::Mat result = phase.AddPhase16(FourStepStack(xy), cv::Mat::ones(1, int(xy.size()), CV_8U));
        double worst = 0.0;
        for (std::size_t i = 0; i < xy.size(); ++i) {
            const double exact = std::atan2(double(xy[i].second), double(xy[i].first));
            const float angle = result.at<float>(int(i));
            worst = std::max(worst, std::abs(angle - exact));
            ASSERT_NEAR(angle, exact, 1e-6) << "x " << xy[i].first << ", y " << xy[i].second;
            ASSERT_EQ(std::signbit(angle), std::signbit(std::atan2(float(xy[i].second), float(xy[i].first))))
                << "x " << xy[i].first << ", y " << xy[i].second;
        }
        EXPECT_EQ(result.at<float>(int(201 * 401 + 200)), 0.0f) << "atan2(0, 0) is 0";
        EXPECT_LT(worst, 1e-6);
    });
}

// Sixteen steps: the sums in single precision in step order, then the angle, on every pixel of
// an odd-sized image; outside the mask 0.
TEST(Phase, SixteenStepsFollowTheScalarSums)
{
    qortest::ForEachInstructionSet([&](const char*) {
        const int cols = 1037;
        std::vector<cv::Mat> stack(28);
        cv::RNG random(7);
        for (cv::Mat& frame : stack) {
            frame.create(1, cols, CV_16U);
            random.fill(frame, cv::RNG::UNIFORM, 0, 65536);
        }
        cv::Mat mask(1, cols, CV_8U);
        random.fill(mask, cv::RNG::UNIFORM, 0, 3);
        const qor::Phase phase;
        const cv::Mat result = phase.AddPhase16(stack, mask);
        for (int i = 0; i < cols; ++i) {
            float y = 0.0f, x = 0.0f;
            for (int k = 0; k < 16; ++k) {
                const float I = stack[12 + k].at<std::uint16_t>(i);
                if (k != 0 && k != 8)
                    y = y + I * phase.Sine()[k];
                if (k != 4 && k != 12)
                    x = x + I * phase.Cosine()[k];
            }
            const float expected = mask.at<std::uint8_t>(i) != 0 ? std::atan2(y, x) : 0.0f;
            ASSERT_NEAR(result.at<float>(i), expected, 1e-6) << i;
        }
    });
}

struct UnwrapCase {
    float phase;        // wrapped phase before unwrapping
    std::uint8_t bit;   // last bit plane
    std::uint16_t code; // GC value
    float z;            // projector coordinate
};

// psi = pi - phase; z = psi' * 8 / pi + base - 0.5 with base the code rounded up to even, where
// psi' is psi + pi below 3 pi / 2 and psi - pi from there on (last bit 1), or psi + 2 pi below
// pi - 0.5 and psi from there on (last bit 0).
TEST(Phase, UnwrappingCombinesCodeAndPhase)
{
    const UnwrapCase cases[] = {
        // last bit 1
        {0.0f, 1, 10, 25.5f},        // psi = pi: 2 pi gives 16
        {-1.5707964f, 1, 10, 13.5f}, // psi = 3 pi / 2 exactly: pi / 2 gives 4
        {-1.5707958f, 1, 10, 29.5f}, // psi just below 3 pi / 2: 5 pi / 2 gives 20
        {-2.0f, 1, 10, 14.592958f},  // psi = pi + 2: 2 gives 16 / pi
        {2.0f, 1, 3, 14.407042f},    // psi = pi - 2: 2 pi - 2 gives 16 - 16 / pi; base 4
        // last bit 0
        {0.5f, 0, 6, 12.226760f},       // psi = pi - 0.5 exactly stays: 8 - 4 / pi
        {0.5000001f, 0, 5, 28.226760f}, // just below gains 2 pi; code 5 has base 6 too
        {1.0f, 0, 4, 24.953521f},       // psi = pi - 1: 3 pi - 1 gives 24 - 8 / pi
        {0.0f, 0, 65535, 65543.5f},     // GC 65535 uses base 65536; psi = pi gives 8
    };
    for (const UnwrapCase& c : cases) {
        cv::Mat mask = cv::Mat::ones(1, 1, CV_8U), bit(1, 1, CV_8U, cv::Scalar(c.bit));
        cv::Mat gc(1, 1, CV_16U, cv::Scalar(c.code)), phase(1, 1, CV_32F, cv::Scalar(c.phase));
        cv::Mat xpp(1, 1, CV_64FC3);
        qor::Phase::AddPhaseSerialC2(bit, gc, 1, false, mask, phase, xpp);
        EXPECT_FLOAT_EQ(static_cast<float>(xpp.at<cv::Vec3d>(0)[2]), c.z)
            << "phase " << c.phase << ", bit " << int(c.bit) << ", code " << c.code;
    }
}

TEST(Phase, ResizedPixelsKeepTheirSourceCoordinates)
{
    cv::Mat mask = cv::Mat::ones(2, 3, CV_8U), bit = cv::Mat::zeros(2, 3, CV_8U);
    cv::Mat gc = cv::Mat::zeros(2, 3, CV_16U), phase = cv::Mat::zeros(2, 3, CV_32F), xpp(2, 3, CV_64FC3);
    qor::Phase::AddPhaseSerialC2(bit, gc, 2, false, mask, phase, xpp);
    // Output (r, c) holds source pixel (2r, 2c), counted from 1.
    EXPECT_EQ(xpp.at<cv::Vec3d>(0, 0)[0], 1.0);
    EXPECT_EQ(xpp.at<cv::Vec3d>(0, 0)[1], 1.0);
    EXPECT_EQ(xpp.at<cv::Vec3d>(1, 2)[0], 5.0);
    EXPECT_EQ(xpp.at<cv::Vec3d>(1, 2)[1], 3.0);
    EXPECT_FLOAT_EQ(phase.at<float>(0, 0), PI_F) << "the phase image holds pi - phase";
}

// Codes whose bases give z = base + 15.5 at phase 0 with the last bit set, in groups of six
// along one row, at one thread and at several.
TEST(Phase, NegativeSlopesLeaveTheMask)
{
    qortest::ForEachInstructionSet([&](const char*) {
        const std::uint16_t codes[] = {2, 4, 4, 6, 2, 10};
        const std::uint8_t expected[] = {1, 0, 1, 0, 0, 0};
        const int groups = 20, cols = 6 * groups;
        const int team = omp_get_max_threads();
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            cv::Mat gc(1, cols, CV_16U), phase = cv::Mat::zeros(1, cols, CV_32F), bit = cv::Mat::ones(1, cols, CV_8U);
            cv::Mat mask = cv::Mat::ones(1, cols, CV_8U), xpp(1, cols, CV_64FC3);
            for (int i = 0; i < cols; ++i) {
                gc.at<std::uint16_t>(i) = codes[i % 6];
                mask.at<std::uint8_t>(i) = i % 6 == 5 ? 0 : 1;
            }
            qor::Phase::AddPhaseSerialC2(bit, gc, 1, true, mask, phase, xpp);
            for (int i = 0; i < cols; ++i)
                ASSERT_EQ(mask.at<std::uint8_t>(i), expected[i % 6]) << threads << " threads, pixel " << i;
            EXPECT_EQ(xpp.at<cv::Vec3d>(3)[2], 21.5);
        }
        omp_set_num_threads(team);
    });
}

// Random images against the formulas pixel by pixel and the slope check on the unwrapped
// image, at thread counts that split rows and blocks anywhere; pixels outside the mask keep
// their XPP entries and their phase.
TEST(Phase, UnwrappingFollowsTheFormulasAtEveryThreadCount)
{
    qortest::ForEachInstructionSet([&](const char*) {
        const int rows = 3, cols = 2111;
        cv::RNG random(11);
        cv::Mat bit(rows, cols, CV_8U), gc(rows, cols, CV_16U), phase(rows, cols, CV_32F), mask(rows, cols, CV_8U);
        random.fill(bit, cv::RNG::UNIFORM, 0, 2);
        random.fill(phase, cv::RNG::UNIFORM, -PI_F, PI_F);
        random.fill(mask, cv::RNG::UNIFORM, 0, 12);
        for (int i = 0; i < rows * cols; ++i)
            gc.at<std::uint16_t>(i) = static_cast<std::uint16_t>(i % cols + random.uniform(0, 3));
        gc.at<std::uint16_t>(7) = 65535;
        cv::Mat expectedXpp(rows, cols, CV_64FC3, cv::Scalar(-7, -7, -7)), expectedPhase = phase.clone();
        for (int i = 0; i < rows * cols; ++i) {
            if (mask.at<std::uint8_t>(i) == 0)
                continue;
            const std::uint32_t g = gc.at<std::uint16_t>(i);
            const double base = g < 65535 ? 2.0 * ((g + 1) >> 1) : 65536.0;
            const float psi = static_cast<float>(M_PI - phase.at<float>(i));
            float unwrapped;
            if (bit.at<std::uint8_t>(i) != 0)
                unwrapped = static_cast<float>(psi < 4.712389f ? double(psi) + M_PI : double(psi) - M_PI);
            else
                unwrapped = psi < 2.6415927f ? static_cast<float>(double(psi) + 2.0 * M_PI) : psi;
            const float z = static_cast<float>(double(unwrapped * static_cast<float>(8.0 / M_PI)) + base - 0.5);
            expectedXpp.at<cv::Vec3d>(i) = cv::Vec3d(i % cols + 1.0, i / cols + 1.0, z);
            expectedPhase.at<float>(i) = psi;
        }
        cv::Mat expectedMask = mask.clone();
        for (int i = 0; i + 1 < rows * cols; ++i)
            if (mask.at<std::uint8_t>(i) != 0 &&
                (mask.at<std::uint8_t>(i + 1) == 0 ||
                 expectedXpp.at<cv::Vec3d>(i + 1)[2] - expectedXpp.at<cv::Vec3d>(i)[2] <= 0))
                expectedMask.at<std::uint8_t>(i) = 0;
        ASSERT_GT(cv::countNonZero(expectedMask), rows * cols / 4);
        const int team = omp_get_max_threads();
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            cv::Mat xpp(rows, cols, CV_64FC3, cv::Scalar(-7, -7, -7)), out = phase.clone(), m = mask.clone();
            qor::Phase::AddPhaseSerialC2(bit, gc, 1, true, m, out, xpp);
            EXPECT_EQ(cv::countNonZero(m != expectedMask), 0) << threads << " threads";
            EXPECT_EQ(cv::norm(out, expectedPhase, cv::NORM_INF), 0.0) << threads << " threads";
            EXPECT_EQ(cv::norm(xpp, expectedXpp, cv::NORM_INF), 0.0) << threads << " threads";
        }
        omp_set_num_threads(team);
    });
}

TEST(Phase, PrefilterBlursCopiesOfTheFringeFrames)
{
    std::vector<cv::Mat> stack = FringeStack(16, {900, 900, 900, 900});
    for (auto& frame : stack)
        cv::resize(frame, frame, cv::Size(3, 3));
    const cv::Mat callers = stack[12];
    qor::Phase::PhaseImagePreFilter(stack, 3);
    EXPECT_EQ(callers.at<std::uint16_t>(0, 0), 900) << "the caller's frame stays as it is";
    EXPECT_EQ(stack[12].at<std::uint16_t>(1, 1), 900);
    EXPECT_EQ(stack[12].at<std::uint16_t>(0, 0), 400) << "zeros beyond the edge: 4 * 900 / 9";
    qor::Phase::PhaseImagePreFilter(stack, 0);
    EXPECT_EQ(stack[12].at<std::uint16_t>(0, 0), 400) << "a kernel below 1 leaves the frames";
}

} // namespace
