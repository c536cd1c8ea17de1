/*
 * Checks the functions that decide which pixels are worth measuring. A stack holds a bright and a
 * dark frame, ten gray-code frames and then the fringe frames from index 12. computeConfidence
 * derives a quality value from these, which SetMaskByConfidence compares with a threshold; the
 * intensity, contrast and erosion functions work on the mask directly. All of them change the mask
 * in place, so a test sets it up again or clones it before the next call. One-pixel stacks pin the
 * exact limits, and random images compare the vectorised code with a plain calculation.
 */
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "reconstruction/Masks.h"
#include "support/InstructionSets.h"

namespace {

// One-pixel stack: bright, dark, ten gray-code frames, then the fringe frames.
std::vector<cv::Mat> Stack(std::uint16_t bright, std::uint16_t dark, const std::vector<std::uint16_t>& fringes)
{
    std::vector<cv::Mat> stack;
    stack.push_back(cv::Mat(1, 1, CV_16U, cv::Scalar(bright)));
    stack.push_back(cv::Mat(1, 1, CV_16U, cv::Scalar(dark)));
    // These frames only fill the gap, so that the first fringe value lands at index 12.
    for (int f = 2; f < 12; ++f)
        stack.push_back(cv::Mat::zeros(1, 1, CV_16U));
    for (std::uint16_t v : fringes)
        stack.push_back(cv::Mat(1, 1, CV_16U, cv::Scalar(v)));
    return stack;
}

float Confidence(const std::vector<cv::Mat>& stack)
{
    // Starts at 7 so that a pixel the function failed to write could not pass for a result of 0.
    cv::Mat confidence(1, 1, CV_32F, cv::Scalar(7.0f));
    qor::computeConfidence(confidence, stack);
    return confidence.at<float>(0);
}

TEST(Masks, ConfidenceIsTheFringeModulation)
{
    // The four fringes are 90 degrees apart. The cosine sum is 150 - 50 = 100, the sine sum 100 -
    // 100 = 0 and the total 400, so the result is 100 * 4 / 400 / 2 = 0.5, where 2 is the sum of
    // the squared sines.
    EXPECT_FLOAT_EQ(Confidence(Stack(1000, 0, {150, 100, 50, 100})), 0.5f);
    EXPECT_FLOAT_EQ(Confidence(Stack(400, 0, {150, 100, 50, 100})), 0.0f) << "difference of exactly 400";
    EXPECT_FLOAT_EQ(Confidence(Stack(1000, 0, {0, 0, 0, 0})), 0.0f) << "no light in the fringes";
    EXPECT_FLOAT_EQ(Confidence(Stack(1000, 0, {})), 0.0f) << "no fringe frames";
}

TEST(Masks, ConfidenceThresholdIsExclusive)
{
    cv::Mat confidence(1, 3, CV_32F), mask = cv::Mat::ones(1, 3, CV_8U);
    confidence.at<float>(0) = 0.5f;
    // The same float literal is used as the threshold below, so this pixel tests exact equality
    // without rounding trouble.
    confidence.at<float>(1) = 0.4f;
    confidence.at<float>(2) = 0.3f;
    qor::SetMaskByConfidence(confidence, 0.4f, mask);
    EXPECT_EQ(mask.at<std::uint8_t>(0), 1);
    EXPECT_EQ(mask.at<std::uint8_t>(1), 0);
    EXPECT_EQ(mask.at<std::uint8_t>(2), 0);
}

TEST(Masks, IntensityKeepsPixelsAboveTheThreshold)
{
    // The first number is how far bright lies above dark. With a threshold of 100, a difference of
    // 101 keeps the pixel and exactly 100 drops it. The mask starts at 5 to show that a kept pixel
    // is rewritten as 1.
    for (const auto& c : {std::make_pair(101, 1), std::make_pair(100, 0)}) {
        cv::Mat mask(1, 1, CV_8U, cv::Scalar(5));
        qor::SetMaskByIntesity(Stack(static_cast<std::uint16_t>(200 + c.first), 200, {}), 0, 100, mask);
        EXPECT_EQ(mask.at<std::uint8_t>(0), c.second);
    }
    cv::Mat mask(1, 1, CV_8U, cv::Scalar(5));
    qor::SetMaskByIntesity(Stack(0, 200, {}), 1, 100, mask);
    EXPECT_EQ(mask.at<std::uint8_t>(0), 5) << "only source 0 does anything";
    // The stack has no second frame to compare with, so the access fails with an exception instead
    // of reading past the end.
    EXPECT_THROW(qor::SetMaskByIntesity({cv::Mat::zeros(1, 1, CV_16U)}, 0, 1, mask), std::out_of_range);
}

TEST(Masks, ErosionUsesAnEllipseAndSparesTheBorder)
{
    cv::Mat mask = cv::Mat::ones(11, 11, CV_8U);
    // A single hole in the centre grows into the shape of the erosion element, here 5 x 5 for
    // radius 2, covering rows and columns 3 to 7.
    mask.at<std::uint8_t>(5, 5) = 0;
    qor::ErodeMask(mask, 2);
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(mask.at<std::uint8_t>(3 + r, 3 + c), element.at<std::uint8_t>(r, c) ? 0 : 1);
    // The corner survives because the area beyond the image does not count as masked out.
    EXPECT_EQ(mask.at<std::uint8_t>(0, 0), 1);
    // Radius 0 must leave the mask alone, so the count below is still that of the first erosion.
    qor::ErodeMask(mask, 0);
    EXPECT_EQ(cv::countNonZero(mask), 121 - cv::countNonZero(element));
}

TEST(Masks, ContrastComparison)
{
    for (bool accelerated : {false, true}) {
        // Frames 13 to 15 hold 100, 300 and 200, a contrast of (300 - 100) / (300 + 100) = 0.5.
        // The comparison is strict, so a limit of 0.5 drops the pixel and 0.49 keeps it.
        for (const auto& c : {std::make_pair(0.5, 0), std::make_pair(0.49, 1)}) {
            cv::Mat mask = cv::Mat::ones(1, 1, CV_8U);
            // Frame 12 does not take part: its 0 would be the minimum otherwise.
            qor::SetMaskByContrastComparision(Stack(1000, 0, {0, 100, 300, 200}), c.first, accelerated, mask);
            EXPECT_EQ(mask.at<std::uint8_t>(0), c.second) << c.first;
        }
    }
    cv::Mat mask = cv::Mat::ones(1, 1, CV_8U);
    // Only frame 13 is left to compare, so minimum and maximum are equal.
    qor::SetMaskByContrastComparision(Stack(1000, 0, {0, 100}), 0.1, false, mask);
    EXPECT_EQ(mask.at<std::uint8_t>(0), 0) << "with 14 frames the contrast is 0";
    // The call above cleared the pixel; without the reset, the check for an unchanged mask would
    // start from 0.
    mask.setTo(1);
    qor::SetMaskByContrastComparision(Stack(1000, 0, {0}), 0.1, false, mask);
    EXPECT_EQ(mask.at<std::uint8_t>(0), 1) << "without frame 13 nothing changes";
}

// Random 16- and 28-frame stacks of an odd size against the formula in double precision,
// pixel by pixel and bit for bit.
TEST(Masks, ConfidenceFollowsTheFormulaOnEveryPixel)
{
    qortest::ForEachInstructionSet([&](const char*) {
        for (std::size_t frames : {16u, 28u}) {
            cv::RNG random(static_cast<std::uint64_t>(frames) + 1);
            std::vector<cv::Mat> stack(frames);
            for (cv::Mat& frame : stack) {
                frame.create(3, 211, CV_16U);
                random.fill(frame, cv::RNG::UNIFORM, 0, 2000);
            }
            // Forces a fringe sum of 0 at one pixel, where the formula would divide by zero.
            // Random values would hardly ever produce this case.
            for (std::size_t f = 12; f < frames; ++f)
                stack[f].at<std::uint16_t>(5) = 0; // no light in the fringes
            cv::Mat confidence(3, 211, CV_32F);
            qor::computeConfidence(confidence, stack);
            const int m = static_cast<int>(frames) - 12;
            int valid = 0;
            for (int i = 0; i < int(confidence.total()); ++i) {
                std::uint32_t S = 0;
                double C = 0.0, D = 0.0, sumSin2 = 0.0;
                for (int k = 0; k < m; ++k) {
                    // The fringe frames are spread evenly over one period: with 16 frames in the
                    // stack there are 4 steps of 90 degrees, with 28 there are 16 steps of 22.5.
                    const double angle = k * 2.0 * 3.14159265358979323846 / m, s = std::sin(angle), c = std::cos(angle);
                    const std::uint16_t I = stack[12 + k].at<std::uint16_t>(i);
                    sumSin2 += s * s;
                    S += I;
                    C += s * I;
                    D += c * I;
                }
                // The 16-bit values are widened to int before subtracting, so a dark frame
                // brighter than the bright one gives a negative number and not a wrapped one. The
                // sign is then ignored.
                const bool bright = std::abs(stack[0].at<std::uint16_t>(i) - stack[1].at<std::uint16_t>(i)) > 400;
                // The zero sum is tested before the division. The result is compared for exact
                // equality, so the order of the multiplications and divisions and the late
                // conversion to float are part of what is being checked.
                const float expected =
                    S == 0 || !bright ? 0.0f : static_cast<float>(std::sqrt(D * D + C * C) * m / S / sumSin2);
                ASSERT_EQ(confidence.at<float>(i), expected) << frames << " frames, pixel " << i;
                valid += expected > 0.0f;
            }
            EXPECT_GT(valid, 100) << frames;
        }
    });
}

// Random stacks of an odd size (every position of a vector, the last pixels alone): the
// vectorised masks against OpenCV's operations (the accelerated contrast) and the formula.
TEST(Masks, VectorisedMasksFollowOpenCV)
{
    qortest::ForEachInstructionSet([&](const char*) {
        for (std::size_t frames : {16u, 28u}) {
            cv::RNG random(static_cast<std::uint64_t>(frames));
            std::vector<cv::Mat> stack(frames);
            for (cv::Mat& frame : stack) {
                frame.create(5, 333, CV_16U);
                random.fill(frame, cv::RNG::UNIFORM, 0, 1200);
            }
            // With frames 13 onwards all 0 at this pixel, minimum plus maximum is 0, and the plain
            // and accelerated contrast must still agree.
            stack[13].at<std::uint16_t>(0) = 0; // a zero sum somewhere
            for (std::size_t f = 14; f < frames; ++f)
                stack[f].at<std::uint16_t>(0) = 0;
            cv::Mat mask(5, 333, CV_8U);
            random.fill(mask, cv::RNG::UNIFORM, 0, 4);
            cv::Mat intensity = mask.clone(), expected = mask.clone();
            qor::SetMaskByIntesity(stack, 0, 100, intensity);
            // Pixels already at 0 stay 0, and the others become exactly 1 or 0 whatever value they
            // had. Adding 100 happens in int, so it cannot wrap.
            for (int i = 0; i < int(mask.total()); ++i)
                if (expected.at<std::uint8_t>(i) != 0)
                    expected.at<std::uint8_t>(i) =
                        stack[0].at<std::uint16_t>(i) > stack[1].at<std::uint16_t>(i) + 100 ? 1 : 0;
            EXPECT_EQ(cv::countNonZero(intensity != expected), 0) << frames;

            // Thresholds that split the random contrasts of 3 and 15 frames.
            const double minContrast = frames == 16 ? 0.45 : 0.95;
            // Each variant gets its own copy of the mask, since the call overwrites it.
            cv::Mat plain = mask.clone(), accelerated = mask.clone();
            qor::SetMaskByContrastComparision(stack, minContrast, false, plain);
            qor::SetMaskByContrastComparision(stack, minContrast, true, accelerated);
            EXPECT_EQ(cv::countNonZero(plain != accelerated), 0) << frames;
            // Together with the next check this makes sure the limit both keeps and drops some
            // pixels; two masks that were all 0 or left unchanged would agree without testing
            // anything.
            EXPECT_GT(cv::countNonZero(plain), 10) << frames;
            EXPECT_LT(cv::countNonZero(plain), cv::countNonZero(mask) - 10) << frames;
        }
    });
}

} // namespace
