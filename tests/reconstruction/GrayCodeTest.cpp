/*
 * Checks the two steps that turn a gray-code stack into stripe numbers. ThreatBinaryImage compares
 * the pattern frames with a threshold from frames 0 and 1 and packs the results into one code per
 * pixel. GenerateGCImage then looks the codes up in the table, clears the mask where a jump or
 * median check fails, and adds an offset. That offset can come from "offset.txt" in the working
 * directory, so the fixture gives the tests a directory of their own. Small hand-made rows pin the
 * limits, and random images are compared with a plain per-pixel calculation.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "reconstruction/GrayCode.h"
#include "support/InstructionSets.h"
#include "support/TempDir.h"

namespace {

// Runs each test inside a fresh working directory, for "offset.txt".
class GrayCodeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The old path has to be read before the switch, or TearDown would have nothing to go back
        // to.
        previous_ = boost::filesystem::current_path();
        boost::filesystem::current_path(dir_.path());
    }
    // Runs before the fixture's members are destroyed, so the process has already left the
    // directory when dir_ goes away.
    void TearDown() override { boost::filesystem::current_path(previous_); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read. An existing file is overwritten.
    void WriteOffsetFile(const std::string& text) { std::ofstream(dir_.file("offset.txt")) << text; }

    // Decodes one row of codes given as table indices (0 outside the mask).
    cv::Mat Decode(const std::vector<int>& sums, unsigned int variant, int offset, cv::Mat& mask, unsigned int mode = 2)
    {
        // The mask is both input and output: GenerateGCImage clears the entries of rejected
        // pixels. A caller that decodes again with the same mask resets it first. The default mode
        // 2 includes the jump check, mode 3 leaves it out.
        const int n = static_cast<int>(sums.size());
        cv::Mat codes(1, n, CV_16U), gc;
        for (int i = 0; i < n; ++i)
            codes.at<std::uint16_t>(i) = mask.at<std::uint8_t>(i) ? static_cast<std::uint16_t>(sums[i]) : 0;
        gray_.GenerateGCImage(codes, offset, mode, variant, mask, gc);
        return gc;
    }

    qortest::TempDir dir_;
    boost::filesystem::path previous_;
    qor::GrayCode gray_;
};

TEST_F(GrayCodeTest, TableInvertsTheGrayCode)
{
    // A number b has the gray code b ^ (b >> 1), and the table goes the other way: 2 ^ 1 = 3, so
    // entry 3 is 2, and 2047 ^ 1023 = 1024, so entry 1024 is 2047. With 65536 entries, any 16-bit
    // code is a valid index.
    const auto& table = gray_.Table();
    EXPECT_EQ(table.size(), 65536u);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 1);
    EXPECT_EQ(table[3], 2);
    EXPECT_EQ(table[2], 3);
    EXPECT_EQ(table[1536], 1024);
    EXPECT_EQ(table[1024], 2047);
    EXPECT_EQ(table[4096], 0);
}

TEST_F(GrayCodeTest, BitPlanesCompareWithTheMeanOfBrightAndDark)
{
    std::vector<cv::Mat> stack;
    for (int f = 0; f < 10; ++f)
        stack.push_back(cv::Mat::zeros(1, 4, CV_16U));
    // The threshold is the rounded mean: (200 + 100 + 1) >> 1 = 150, so 150 is lit and 149 is not.
    // For the second pixel the sum 131071 needs more than 16 bits; halved it gives 65535 again.
    const std::uint16_t bright[] = {200, 65535, 200, 200}, dark[] = {100, 65535, 100, 100};
    const std::uint16_t frame[] = {150, 65535, 149, 500};
    for (int i = 0; i < 4; ++i) {
        stack[0].at<std::uint16_t>(i) = bright[i];
        stack[1].at<std::uint16_t>(i) = dark[i];
        stack[2].at<std::uint16_t>(i) = frame[i];
        stack[9].at<std::uint16_t>(i) = frame[i];
    }
    cv::Mat mask = cv::Mat::ones(1, 4, CV_8U);
    // The fourth pixel's 500 is well above its threshold, so its 0 in the results can come only
    // from the mask.
    mask.at<std::uint8_t>(3) = 0;
    cv::Mat codes, lastPlane;
    qor::GrayCode::ThreatBinaryImage(stack, mask, 2, codes, lastPlane);
    // Frames 2 and 9 (bits 9 and 2) hold the values, the others 0.
    EXPECT_EQ(codes.at<std::uint16_t>(0), 1 << 9 | 1 << 2) << "a value at the threshold counts as lit";
    EXPECT_EQ(codes.at<std::uint16_t>(1), 1 << 9 | 1 << 2) << "the threshold of 65535 and 65535 does not overflow";
    EXPECT_EQ(codes.at<std::uint16_t>(2), 0);
    EXPECT_EQ(codes.at<std::uint16_t>(3), 0) << "outside the mask";
    const std::uint8_t last[] = {1, 1, 0, 0};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(lastPlane.at<std::uint8_t>(i), last[i]) << i;
    // Ten frames are enough for mode 2, but mode 3 reads one pattern frame more and runs past the
    // end of the stack.
    EXPECT_THROW(qor::GrayCode::ThreatBinaryImage(stack, mask, 3, codes, lastPlane), std::out_of_range);
}

// A random stack of an odd size (every position of a vector and the last pixels alone): the
// codes hold frame k's bit at 9 - k (10 - k), as the comparison of each pixel alone gives.
TEST_F(GrayCodeTest, CodesCollectTheBitsOfEveryFrame)
{
    qortest::ForEachInstructionSet([&](const char*) {
        for (unsigned int mode : {2u, 3u}) {
            std::vector<cv::Mat> stack(11);
            // Seeding by mode inside the callback gives each instruction set the same images.
            cv::RNG random(mode);
            for (cv::Mat& frame : stack) {
                frame.create(3, 301, CV_16U);
                random.fill(frame, cv::RNG::UNIFORM, 0, 65536);
            }
            cv::Mat mask(3, 301, CV_8U), codes, lastPlane;
            // Mask values are 0, 1 or 2, so the test also covers measured pixels marked with
            // something other than 1.
            random.fill(mask, cv::RNG::UNIFORM, 0, 3);
            qor::GrayCode::ThreatBinaryImage(stack, mask, mode, codes, lastPlane);
            const int planes = static_cast<int>(qor::GrayCode::PlaneCount(mode)), top = mode == 3 ? 10 : 9;
            for (int i = 0; i < int(mask.total()); ++i) {
                const std::uint32_t threshold =
                    (std::uint32_t(stack[0].at<std::uint16_t>(i)) + stack[1].at<std::uint16_t>(i) + 1) >> 1;
                int expected = 0, last = 0;
                // The mask test in the loop condition keeps both expected and last at 0 for
                // unmeasured pixels. Otherwise last ends as the bit of the final plane, which is
                // what lastPlane must hold.
                for (int k = 0; k < planes && mask.at<std::uint8_t>(i) != 0; ++k) {
                    last = stack[2 + k].at<std::uint16_t>(i) >= threshold ? 1 : 0;
                    expected |= last << (top - k);
                }
                ASSERT_EQ(codes.at<std::uint16_t>(i), expected) << "mode " << mode << ", pixel " << i;
                ASSERT_EQ(lastPlane.at<std::uint8_t>(i), last) << "mode " << mode << ", pixel " << i;
            }
        }
    });
}

// The decoding of random codes on an odd-sized image against the table, the jump check against
// the decoded predecessor, OpenCV's 3 x 3 median with its replicated border, and the offset.
TEST_F(GrayCodeTest, DecodingFollowsTheTableAndOpenCVsMedian)
{
    qortest::ForEachInstructionSet([&](const char*) {
        const std::vector<std::uint16_t>& table = gray_.Table();
        for (unsigned int mode : {2u, 3u})
            for (unsigned int variant : {0u, 1u, 2u}) {
                cv::RNG random(mode * 3 + variant);
                cv::Mat codes(37, 45, CV_16U), mask(37, 45, CV_8U);
                random.fill(mask, cv::RNG::UNIFORM, 0, 8);
                // Codes near each other in rows of stripes, so that the checks keep some pixels.
                for (int i = 0; i < int(codes.total()); ++i) {
                    // Neighbouring columns differ by 8 plus a random part from -11 to 11, so in
                    // variant 0 steps run from -3 to 19 and fall on both sides of the jump limit
                    // of 8. The largest number is 44 * 8 + 11 = 363.
                    const int binary = (i % 45) * 8 + random.uniform(0, 12);
                    codes.at<std::uint16_t>(i) = mask.at<std::uint8_t>(i) ? std::uint16_t(binary ^ (binary >> 1)) : 0;
                }
                codes.at<std::uint16_t>(0) = mask.at<std::uint8_t>(0) ? 4095 : 0; // beyond the table: 0
                cv::Mat expected = codes.clone(), expectedMask = mask.clone(), gc;
                // Variant 0 takes the table value as it is, variant 1 gives 911 minus it and
                // variant 2 gives 1919 minus it, cut off at 0.
                const int sign = variant == 0 ? 1 : -1, addend = variant == 0 ? 0 : variant == 1 ? 911 : 1919;
                // Unmeasured pixels are skipped and stay 0 in all variants. Decoding their code 0
                // would give 911 or 1919 in variants 1 and 2 and change the jump and median checks
                // of their neighbours.
                for (int i = 0; i < int(codes.total()); ++i)
                    if (mask.at<std::uint8_t>(i))
                        expected.at<std::uint16_t>(i) =
                            std::uint16_t(std::max(sign * table[codes.at<std::uint16_t>(i)] + addend, 0));
                // The pixels are taken as one long run, so the first pixel of a row is compared
                // with the last one of the row above. The predecessor's decoded value counts even
                // if that pixel was itself dropped.
                for (int i = 1; i < int(codes.total()) && mode == 2; ++i)
                    if (mask.at<std::uint8_t>(i) &&
                        expected.at<std::uint16_t>(i) - expected.at<std::uint16_t>(i - 1) > 8)
                        expectedMask.at<std::uint8_t>(i) = 0;
                cv::Mat median;
                // The median is taken before any offset is added, and pixels dropped by the jump
                // check still contribute their values. A separate output image keeps the additions
                // below from affecting later comparisons.
                cv::medianBlur(expected, median, 3);
                for (int i = 0; i < int(codes.total()); ++i) {
                    if (!expectedMask.at<std::uint8_t>(i))
                        continue;
                    if (std::abs(expected.at<std::uint16_t>(i) - median.at<std::uint16_t>(i)) > 10)
                        expectedMask.at<std::uint8_t>(i) = 0;
                    // A pixel dropped by the median check still gets the offset, while one dropped
                    // by the jump check was skipped above and keeps its plain value.
                    expected.at<std::uint16_t>(i) = std::uint16_t(expected.at<std::uint16_t>(i) + 3);
                }
                gray_.GenerateGCImage(codes, 3, mode, variant, mask, gc);
                EXPECT_EQ(cv::countNonZero(gc != expected), 0) << "mode " << mode << ", variant " << variant;
                EXPECT_EQ(cv::countNonZero(mask != expectedMask), 0) << "mode " << mode << ", variant " << variant;
                // Guards against an empty comparison: if the checks rejected nearly everything,
                // the equalities above would prove little.
                EXPECT_GT(cv::countNonZero(mask), 100) << "mode " << mode << ", variant " << variant;
            }
    });
}

TEST_F(GrayCodeTest, CodeVariantsAndClamping)
{
    // Table index 4 * 3 = 12 decodes to 8; index of 1023's gray code decodes to 1023.
    cv::Mat mask = cv::Mat::ones(1, 2, CV_8U);
    // 1020 ^ 510 = 514, and clearing the two low bits leaves 512, which decodes to 1023. Variant 1
    // would then give 911 - 1023 = -112, which is cut off at 0.
    const int grayOf1020 = (1020 ^ (1020 >> 1)) & ~3;
    EXPECT_EQ(Decode({12, 12}, 0, 0, mask).at<std::uint16_t>(0), 8);
    mask.setTo(1);
    EXPECT_EQ(Decode({12, 12}, 1, 0, mask).at<std::uint16_t>(0), 911 - 8);
    mask.setTo(1);
    EXPECT_EQ(Decode({12, 12}, 2, 0, mask).at<std::uint16_t>(0), 1919 - 8);
    mask.setTo(1);
    EXPECT_EQ(Decode({grayOf1020, grayOf1020}, 1, 0, mask).at<std::uint16_t>(0), 0) << "never negative";
}

TEST_F(GrayCodeTest, JumpCheckKeepsStepsUpToEightAndAnyDecrease)
{
    // Decoded codes (variant 0): 8, 16 (+8 kept), 25 (+9 dropped), 8 (decrease kept) -- the
    // median check sees the three-pixel row as its own neighbourhood, so codes stay close.
    auto index = [](int code) { return (code ^ (code >> 1)) & ~3; };
    // The row decodes to 8, 16, 24, 16, 8. Steps of exactly +8 pass the jump check, and the peak
    // of 24 is 8 away from its median of 16, within the median check's limit of 10.
    cv::Mat mask = cv::Mat::ones(1, 5, CV_8U);
    const cv::Mat gc = Decode({index(8), index(16), index(24), index(16), index(8)}, 0, 0, mask);
    EXPECT_EQ(gc.at<std::uint16_t>(0), 8);
    EXPECT_EQ(mask.at<std::uint8_t>(0), 1) << "pixel 0 is never checked";
    EXPECT_EQ(mask.at<std::uint8_t>(1), 1);
    EXPECT_EQ(mask.at<std::uint8_t>(2), 1);
    EXPECT_EQ(mask.at<std::uint8_t>(3), 1);

    // A jump of 9 and a first measured pixel after a masked-out one, above 8.
    cv::Mat second = cv::Mat::ones(1, 4, CV_8U);
    second.at<std::uint8_t>(2) = 0;
    // codes 4+3=7 (index of stripe 1), 16, -, 12: 16 - 7 = 9 drops pixel 1; pixel 3 follows a 0.
    Decode({index(7), index(16), 0, index(12)}, 0, 0, second);
    // Both drops come from the jump check alone. Pixel 1 is 9 from its median of 7, which the
    // median check would accept. The code for pixel 3 decodes to 15, a rise of 15 from the masked
    // 0, but equals its own median.
    EXPECT_EQ(second.at<std::uint8_t>(1), 0);
    EXPECT_EQ(second.at<std::uint8_t>(3), 0);
    // Pattern mode 3 does not check jumps.
    cv::Mat third = cv::Mat::ones(1, 2, CV_8U);
    // The second code is 24 << 1 = 48, which decodes to 32. Mode 2 would reject such a step from
    // 0.
    Decode({index(0), index(16) << 1}, 0, 0, third, 3);
    EXPECT_EQ(third.at<std::uint8_t>(1), 1);
}

TEST_F(GrayCodeTest, MedianCheckAndOffset)
{
    // With the two low bits cleared, a code can only decode to 8k or 8k + 7. Both 8 and 15
    // therefore survive the round trip: 8 becomes 12 and back, 15 becomes 8 and back.
    auto index = [](int code) { return (code ^ (code >> 1)) & ~3; };
    // 3 x 3 neighbourhood all 0 (outside the mask) but the centre: median 0.
    for (int code : {8, 15}) {
        cv::Mat mask = cv::Mat::zeros(3, 3, CV_8U);
        mask.at<std::uint8_t>(1, 1) = 1;
        cv::Mat codes = cv::Mat::zeros(3, 3, CV_16U), gc;
        codes.at<std::uint16_t>(1, 1) = static_cast<std::uint16_t>(index(code));
        gray_.GenerateGCImage(codes, -1, 3, 0, mask, gc);
        // Pattern mode 3 (no jump check): 8 (distance 8 from the median) stays, 15 leaves;
        // both get the offset.
        EXPECT_EQ(mask.at<std::uint8_t>(1, 1), code == 8 ? 1 : 0) << code;
        EXPECT_EQ(gc.at<std::uint16_t>(1, 1), code - 1);
    }
    cv::Mat mask = cv::Mat::ones(1, 3, CV_8U);
    EXPECT_EQ(Decode({0, 0, 0}, 0, -1, mask).at<std::uint16_t>(1), 65535) << "offset -1 turns 0 into 65535";
}

TEST_F(GrayCodeTest, OffsetFileReplacesTheSettingsOffset)
{
    cv::Mat mask = cv::Mat::ones(1, 3, CV_8U);
    WriteOffsetFile("-3 ignored");
    // The file's -3 wins over the argument 52, and 0 - 3 wraps to 65533 in 16 bits.
    EXPECT_EQ(Decode({0, 0, 0}, 0, 52, mask).at<std::uint16_t>(0), 65533);
    const struct {
        const char* text;
        bool read;
        int value;
    } cases[] = {
        {"", false, 7}, {"abc", false, 7}, {"12abc 5", true, 12}, {"99999999999", false, 7}, {"  +4\n", true, 4}};
    // A leading number is enough and the rest of the text is ignored. When no number can be read,
    // or it does not fit an int, the caller's 7 must stay untouched.
    for (const auto& c : cases) {
        WriteOffsetFile(c.text);
        int offset = 7;
        EXPECT_EQ(qor::loadOffset(offset), c.read) << c.text;
        EXPECT_EQ(offset, c.value) << c.text;
    }
    boost::filesystem::remove("offset.txt");
    int offset = 7;
    EXPECT_FALSE(qor::loadOffset(offset));
    mask.setTo(1);
    // The same gray_ object used -3 before, so the file is looked up at each decoding and not
    // remembered.
    EXPECT_EQ(Decode({0, 0, 0}, 0, 52, mask).at<std::uint16_t>(0), 52) << "a removed file gives the setting back";
}

} // namespace
