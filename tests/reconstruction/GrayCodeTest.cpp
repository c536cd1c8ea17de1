#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "reconstruction/GrayCode.h"
#include "support/TempDir.h"

namespace {

// Runs each test inside a fresh working directory, for "offset.txt".
class GrayCodeTest : public testing::Test {
protected:
    void SetUp() override
    {
        previous_ = boost::filesystem::current_path();
        boost::filesystem::current_path(dir_.path());
    }
    void TearDown() override { boost::filesystem::current_path(previous_); }
    void WriteOffsetFile(const std::string& text) { std::ofstream(dir_.file("offset.txt")) << text; }

    // Decodes one row of codes given as table indices (plane sums) with the planes' shifts.
    cv::Mat Decode(const std::vector<int>& sums, unsigned int variant, int offset, cv::Mat& mask, unsigned int mode = 2)
    {
        const int n = static_cast<int>(sums.size());
        std::vector<cv::Mat> planes;
        const int top = mode == 3 ? 10 : 9;
        for (unsigned int k = 0; k < qor::GrayCode::PlaneCount(mode); ++k) {
            cv::Mat plane(1, n, CV_8U);
            for (int i = 0; i < n; ++i)
                plane.at<std::uint8_t>(i) = mask.at<std::uint8_t>(i) ? (sums[i] >> (top - k)) & 1 : 0;
            planes.push_back(plane);
        }
        cv::Mat gc;
        gray_.GenerateGCImage(planes, offset, mode, variant, mask, gc);
        return gc;
    }

    qortest::TempDir dir_;
    boost::filesystem::path previous_;
    qor::GrayCode gray_;
};

TEST_F(GrayCodeTest, TableInvertsTheGrayCode)
{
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
    const std::uint16_t bright[] = {200, 65535, 200, 200}, dark[] = {100, 65535, 100, 100};
    const std::uint16_t frame[] = {150, 65535, 149, 500};
    for (int i = 0; i < 4; ++i) {
        stack[0].at<std::uint16_t>(i) = bright[i];
        stack[1].at<std::uint16_t>(i) = dark[i];
        stack[2].at<std::uint16_t>(i) = frame[i];
    }
    cv::Mat mask = cv::Mat::ones(1, 4, CV_8U);
    mask.at<std::uint8_t>(3) = 0;
    const auto planes = qor::GrayCode::ThreatBinaryImage(stack, mask, 2);
    ASSERT_EQ(planes->size(), 8u);
    const cv::Mat& first = (*planes)[0];
    EXPECT_EQ(first.at<std::uint8_t>(0), 1) << "a value at the threshold counts as lit";
    EXPECT_EQ(first.at<std::uint8_t>(1), 1) << "the threshold of 65535 and 65535 does not overflow";
    EXPECT_EQ(first.at<std::uint8_t>(2), 0);
    EXPECT_EQ(first.at<std::uint8_t>(3), 0) << "outside the mask";
    EXPECT_THROW(qor::GrayCode::ThreatBinaryImage(stack, mask, 3), std::out_of_range);
}

TEST_F(GrayCodeTest, CodeVariantsAndClamping)
{
    // Table index 4 * 3 = 12 decodes to 8; index of 1023's gray code decodes to 1023.
    cv::Mat mask = cv::Mat::ones(1, 2, CV_8U);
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
    EXPECT_EQ(second.at<std::uint8_t>(1), 0);
    EXPECT_EQ(second.at<std::uint8_t>(3), 0);
    // Pattern mode 3 does not check jumps.
    cv::Mat third = cv::Mat::ones(1, 2, CV_8U);
    Decode({index(0), index(16) << 1}, 0, 0, third, 3);
    EXPECT_EQ(third.at<std::uint8_t>(1), 1);
}

TEST_F(GrayCodeTest, MedianCheckAndOffset)
{
    auto index = [](int code) { return (code ^ (code >> 1)) & ~3; };
    // 3 x 3 neighbourhood all 0 (outside the mask) but the centre: median 0.
    for (int code : {8, 15}) {
        cv::Mat mask = cv::Mat::zeros(3, 3, CV_8U);
        mask.at<std::uint8_t>(1, 1) = 1;
        std::vector<cv::Mat> planes;
        for (int k = 0; k < 9; ++k) {
            cv::Mat plane = cv::Mat::zeros(3, 3, CV_8U);
            plane.at<std::uint8_t>(1, 1) = (index(code) >> (10 - k)) & 1;
            planes.push_back(plane);
        }
        cv::Mat gc;
        gray_.GenerateGCImage(planes, -1, 3, 0, mask, gc);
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
    EXPECT_EQ(Decode({0, 0, 0}, 0, 52, mask).at<std::uint16_t>(0), 65533);
    const struct {
        const char* text;
        bool read;
        int value;
    } cases[] = {
        {"", false, 7}, {"abc", false, 7}, {"12abc 5", true, 12}, {"99999999999", false, 7}, {"  +4\n", true, 4}};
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
    EXPECT_EQ(Decode({0, 0, 0}, 0, 52, mask).at<std::uint16_t>(0), 52) << "a removed file gives the setting back";
}

} // namespace
