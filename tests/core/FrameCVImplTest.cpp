/*
 * Exercises the frame that keeps its pixels in an OpenCV matrix, from construction and pixel
 * access to normalising, range measurement, files and conversion from FlyCapture2 images. Small
 * matrices with known values go in, and results are read back through GetPixel or GetMat. Several
 * cases also check what a refused call leaves behind, since a frame must keep its former pixels
 * when SetDataBuffer or Load throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/FrameCVImpl.h"
#include "simcam/PixelPacking.h"
#include "support/TempDir.h"

using qor::ExceptionImpl;
using qor::FrameCVImpl;

TEST(FrameCVImpl, SizesFollowTheMatrix)
{
    // The byte count is rows x columns x bytes per pixel, 3 x 5 x 1 = 15 in the third row; an
    // empty matrix reports 0 bits instead of a default depth.
    const struct {
        cv::Mat mat;
        std::uint32_t bits, bytes;
    } table[] = {
        {cv::Mat(), 0, 0},
        {cv::Mat(2, 2, CV_16U), 16, 8},
        {cv::Mat(3, 5, CV_8U), 8, 15},
        {cv::Mat(2, 2, CV_32F), 32, 16},
    };
    for (const auto& row : table) {
        const FrameCVImpl frame(row.mat);
        EXPECT_EQ(frame.GetBitsPerPixel(), row.bits);
        EXPECT_EQ(frame.GetDataSize(), row.bytes);
        EXPECT_EQ(frame.GetWidth(), std::uint32_t(row.mat.cols));
        EXPECT_EQ(frame.GetTimeStamp(), 0u);
    }
}

TEST(FrameCVImpl, ConstructorCopiesGivenPixelsAndZeroesOtherwise)
{
    const std::uint16_t values[] = {1, 2, 3, 4, 5, 6};
    // The constructor takes width before height, while GetPixel takes row before column: row 1,
    // column 2 is element 1 x 3 + 2 = 5, which holds 6.
    const FrameCVImpl copied(3, 2, values, CV_16UC1);
    EXPECT_EQ(copied.GetPixel(1, 2), 6);
    const FrameCVImpl zeroed(3, 2, nullptr, CV_16U);
    EXPECT_EQ(cv::countNonZero(zeroed.GetMat(false)), 0);
}

TEST(FrameCVImpl, SetDataBufferRefusesMoreThanTheBuffer)
{
    FrameCVImpl frame(cv::Mat::zeros(2, 2, CV_16U));
    // One byte more than the 2 x 2 x 2 = 8 the frame holds, so the refusal below is due to the
    // frame's size and not to a short source.
    std::vector<unsigned char> bytes(9, 0xFF);
    frame.SetDataBuffer(bytes.data(), 8);
    EXPECT_EQ(frame.GetPixel(1, 1), 0xFFFF);

    FrameCVImpl untouched(cv::Mat::zeros(2, 2, CV_16U));
    try {
        untouched.SetDataBuffer(bytes.data(), 9);
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Invalid data size");
        EXPECT_EQ(e.type(), qor::Generic);
    }
    // The size check has to come before the copy, or the first pixels would already be 0xFFFF.
    EXPECT_EQ(untouched.GetPixel(0, 0), 0);
}

TEST(FrameCVImpl, PixelAccessInsideAndOutside)
{
    FrameCVImpl frame(cv::Mat::zeros(480, 640, CV_16U));
    frame.SetPixel(479, 639, 1234);
    EXPECT_EQ(frame.GetPixel(479, 639), 1234);
    // Outside writes are dropped and outside reads give 0. In a continuous matrix, column 640 of
    // row 0 would be column 0 of row 1, so the count of non-zero pixels shows that nothing landed
    // there.
    frame.SetPixel(480, 0, 9);
    frame.SetPixel(0, 640, 9);
    EXPECT_EQ(frame.GetPixel(480, 0), 0);
    EXPECT_EQ(frame.GetPixel(0, 640), 0);
    EXPECT_EQ(cv::countNonZero(frame.GetMat(false)), 1);

    FrameCVImpl eight(cv::Mat::zeros(2, 2, CV_8U));
    eight.SetPixel(0, 0, 65535);
    // An 8-bit frame keeps the low byte and does not saturate: 257 is stored as 257 - 256 = 1,
    // where clamping would give 255.
    eight.SetPixel(0, 1, 257);
    EXPECT_EQ(eight.GetPixel(0, 0), 255);
    EXPECT_EQ(eight.GetPixel(0, 1), 1);
}

TEST(FrameCVImpl, NormalizeStretchesOrEqualises)
{
    cv::Mat values = (cv::Mat_<std::uint16_t>(1, 2) << 1000, 3000);
    const FrameCVImpl frame(values);
    // Normalize can be called on a const frame and still rewrites its pixels. At 16 bits it
    // stretches linearly, so the smallest value, 1000, goes to 0 and the largest, 3000, to 65535.
    frame.Normalize();
    EXPECT_EQ(frame.GetPixel(0, 0), 0);
    EXPECT_EQ(frame.GetPixel(0, 1), 65535);

    cv::Mat grey(8, 8, CV_8U);
    cv::randu(grey, 40, 90);
    cv::Mat expected;
    // Worked out before the frame is normalised, so the reference stays right even if the frame
    // shares its pixels with grey.
    cv::equalizeHist(grey, expected);
    const FrameCVImpl eight(grey);
    eight.Normalize();
    EXPECT_EQ(cv::norm(eight.GetMat(false), expected, cv::NORM_INF), 0);

    // Minimum and maximum are equal here, so there is no span to stretch; the result is 0
    // throughout, not 700.
    const FrameCVImpl uniform(cv::Mat(2, 2, CV_16U, cv::Scalar(700)));
    uniform.Normalize();
    EXPECT_EQ(cv::countNonZero(uniform.GetMat(false)), 0);

    // The depth is what gets refused, so the pixels can stay unset. The exception is OpenCV's own,
    // not an ExceptionImpl.
    const FrameCVImpl sixteen(cv::Mat(2, 2, CV_16U));
    EXPECT_THROW(sixteen.Normalize8Bit(), cv::Exception);
}

TEST(FrameCVImpl, Get8BitDividesSixteenBitValuesBy257)
{
    // 257 maps the full ranges onto each other, as 65535 / 257 = 255 exactly; 128 / 257 = 0.498
    // stays below one half and gives 0.
    const FrameCVImpl frame(cv::Mat((cv::Mat_<std::uint16_t>(1, 3) << 65535, 257, 128)));
    const auto eight = frame.Get8Bit();
    ASSERT_EQ(eight->GetBitsPerPixel(), 8u);
    EXPECT_EQ(eight->GetPixel(0, 0), 255);
    EXPECT_EQ(eight->GetPixel(0, 1), 1);
    EXPECT_EQ(eight->GetPixel(0, 2), 0);
    EXPECT_EQ(frame.GetPixel(0, 0), 65535);
}

TEST(FrameCVImpl, DynamicRangeOfBlocksInsideTheMargins)
{
    // Seeded with a value that no case below produces, so an output left unwritten would show.
    std::uint16_t min = 7, max = 7;
    FrameCVImpl(cv::Mat(100, 100, CV_16U, cv::Scalar(4095))).GetDynamicRange(min, max);
    EXPECT_EQ(min, 4095);
    EXPECT_EQ(max, 4095);

    // With 26 rows no block fits between the margins, and the outputs come back at their starting
    // values. A caller can tell this case by min being above max.
    FrameCVImpl(cv::Mat(26, 100, CV_16U, cv::Scalar(4095))).GetDynamicRange(min, max);
    EXPECT_EQ(min, 65535);
    EXPECT_EQ(max, 0);

    FrameCVImpl().GetDynamicRange(min, max);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 0);

    // Set again because a 32-bit float frame leaves both outputs as they were, unlike the empty
    // frame above, which writes 0 to both.
    min = max = 7;
    FrameCVImpl(cv::Mat(100, 100, CV_32F, cv::Scalar(1))).GetDynamicRange(min, max);
    EXPECT_EQ(min, 7);
    EXPECT_EQ(max, 7);

    // Spots inside the top and left margins change nothing; one on the grid raises the maximum.
    cv::Mat spots(60, 60, CV_8U, cv::Scalar(10));
    // Rect takes x, y, width, height: these spots end at row 11 and column 20, just short of the
    // first block at row 12, column 21.
    spots(cv::Rect(0, 9, 3, 3)).setTo(200);
    spots(cv::Rect(18, 0, 3, 3)).setTo(200);
    FrameCVImpl(spots).GetDynamicRange(min, max);
    EXPECT_EQ(min, 10);
    EXPECT_EQ(max, 10);
    spots(cv::Rect(21, 12, 3, 3)).setTo(100);
    // A block counts by the mean of its 3 x 3 pixels, so one dark pixel moves the minimum just
    // from 10 to 81 / 9 = 9, not to 1.
    spots.at<std::uint8_t>(15, 24) = 1;
    FrameCVImpl(spots).GetDynamicRange(min, max);
    EXPECT_EQ(max, 100);
    EXPECT_EQ(min, (10 * 8 + 1) / 9);
}

TEST(FrameCVImpl, SavesEightBitImagesAndLoadsThemBack)
{
    qortest::TempDir dir;
    // Saving reduces to 8 bits. 256 / 257 = 0.996 and 512 / 257 = 1.992 must be rounded to give 1
    // and 2; cutting the fraction would give 0 and 1.
    const FrameCVImpl frame(cv::Mat((cv::Mat_<std::uint16_t>(2, 2) << 256, 512, 65535, 0)));
    frame.Save(dir.file("f.png"));
    const cv::Mat written = cv::imread(dir.file("f.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), CV_8UC1);
    EXPECT_EQ(written.at<std::uint8_t>(0, 0), 1);
    EXPECT_EQ(written.at<std::uint8_t>(0, 1), 2);
    EXPECT_EQ(written.at<std::uint8_t>(1, 0), 255);

    // Size and depth both differ from the file, to show that Load replaces the whole matrix
    // instead of filling the old one.
    FrameCVImpl loaded(cv::Mat::zeros(5, 5, CV_16U));
    loaded.Load(dir.file("f.png"));
    EXPECT_EQ(loaded.GetBitsPerPixel(), 8u);
    EXPECT_EQ(loaded.GetWidth(), 2u);
    EXPECT_EQ(loaded.GetPixel(0, 1), 2);

    try {
        loaded.Load(dir.file("missing.png"));
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Frame load failed");
    }
    // Still the picture from the load that worked: a failed one must not clear the frame.
    EXPECT_EQ(loaded.GetWidth(), 2u);
    EXPECT_THROW(frame.Save(dir.file("f.unknownextension")), std::exception);
}

TEST(FrameCVImpl, GetMatSharesThePixelsAndSubtractIsRefused)
{
    FrameCVImpl frame(cv::Mat::zeros(2, 2, CV_16U));
    // Writes through the returned matrix reach the frame, so a caller who wants to change pixels
    // privately has to clone first.
    frame.GetMat(true).at<std::uint16_t>(1, 1) = 99;
    EXPECT_EQ(frame.GetPixel(1, 1), 99);
    const auto clone = frame.Clone();
    frame.SetPixel(1, 1, 5);
    EXPECT_EQ(clone->GetPixel(1, 1), 99);
    try {
        frame.Subtract(clone);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Method is not implemented");
    }
}

TEST(FrameCVImpl, CopiesFlyCapture2Images)
{
    const std::uint16_t values[] = {1, 2, 4095, 0};
    FlyCapture2::Image raw12(1, 4, FlyCapture2::PIXEL_FORMAT_RAW12);
    simcam::Pack12(values, 4, raw12.GetData());
    // Packed 12-bit pixels have no OpenCV depth, so they are widened to 16 bits and scaled by 16
    // on the way in; 8-bit pixels are copied as they are.
    const FrameCVImpl widened(raw12);
    EXPECT_EQ(widened.GetBitsPerPixel(), 16u);
    EXPECT_EQ(widened.GetPixel(0, 2), 4095 * 16);

    FlyCapture2::Image raw8(2, 2, FlyCapture2::PIXEL_FORMAT_RAW8);
    raw8.GetData()[3] = 77;
    const FrameCVImpl copied(raw8);
    EXPECT_EQ(copied.GetPixel(1, 1), 77);

    const struct {
        FlyCapture2::PixelFormat format;
        int depth;
    } table[] = {{FlyCapture2::PIXEL_FORMAT_RAW16, CV_16U},
                 {FlyCapture2::PIXEL_FORMAT_RAW12, CV_16U},
                 {FlyCapture2::PIXEL_FORMAT_RAW8, CV_8U},
                 {FlyCapture2::PIXEL_FORMAT_MONO8, CV_8U}};
    for (const auto& row : table)
        EXPECT_EQ(FrameCVImpl::PixelFormatFCToOpenCV(row.format), row.depth);
    try {
        // Refused although it is as deep as RAW16, so the mapping goes by format and not by bit
        // count.
        FrameCVImpl::PixelFormatFCToOpenCV(FlyCapture2::PIXEL_FORMAT_MONO16);
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "The pixel format 4000000 is not supported");
    }
}
