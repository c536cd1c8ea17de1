/*
 * Pins down the FlyCapture2 image behaviour that frames are built on: row layout, buffer sharing,
 * pixel conversion and file output. The helpers pack known 12-bit values into an image and read
 * 16-bit results back, so the expected numbers can be worked out by hand. Errors come back as
 * codes, so a call whose output later lines read is guarded by ASSERT_EQ.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "FlyCapture2.h"
#include "simcam/PixelPacking.h"
#include "support/TempDir.h"

using namespace FlyCapture2;

namespace {

// A 4 x 2 RAW12 image holding the values 0, 1, 2048, 4095, 100, 200, 300, 400.
Image Raw12Image()
{
    const std::uint16_t values[] = {0, 1, 2048, 4095, 100, 200, 300, 400};
    // Rows come before columns here. Four 12-bit pixels fill 6 whole bytes, so the 8 values can be
    // packed in one run across both rows.
    Image image(2, 4, PIXEL_FORMAT_RAW12);
    simcam::Pack12(values, 8, image.GetData());
    return image;
}

std::vector<std::uint16_t> Values16(const Image& image)
{
    // Expects 2 bytes per pixel and rows without padding; memcpy avoids reading the byte buffer
    // through a wider pointer type.
    std::vector<std::uint16_t> values(image.GetDataSize() / 2);
    std::memcpy(values.data(), image.GetData(), image.GetDataSize());
    return values;
}

} // namespace

TEST(FlyCapture2Image, AllocatesPackedRowsPerFormat)
{
    const struct {
        PixelFormat format;
        unsigned bits, stride;
    } table[] = {{PIXEL_FORMAT_MONO8, 8, 6},
                 {PIXEL_FORMAT_RAW8, 8, 6},
                 {PIXEL_FORMAT_RAW12, 12, 9},
                 {PIXEL_FORMAT_RAW16, 16, 12}};
    for (const auto& row : table) {
        const Image image(3, 6, row.format);
        EXPECT_EQ(image.GetBitsPerPixel(), row.bits);
        EXPECT_EQ(image.GetStride(), row.stride);
        EXPECT_EQ(image.GetDataSize(), 3 * row.stride);
        EXPECT_EQ(image.GetRows(), 3u);
        EXPECT_EQ(image.GetCols(), 6u);
        // Row 2, column 2 lies two strides and two pixels in: 18 + 3 = 21 bytes at 12 bits, 24 + 4
        // = 28 at 16 bits.
        EXPECT_EQ(image(2, 2) - image.GetData(),
                  std::ptrdiff_t(2 * row.stride + (row.bits == 12 ? 3 : 2 * row.bits / 8)));
    }
}

TEST(FlyCapture2Image, AssignmentSharesTheBufferAndDeepCopyDoesNot)
{
    Image source(2, 2, PIXEL_FORMAT_MONO8);
    ImageMetadata metadata;
    metadata.embeddedFrameCounter = 42;
    source.SetMetadata(metadata);

    Image shared;
    shared = source;
    Image copy;
    ASSERT_EQ(copy.DeepCopy(&source), ERROR_OK);
    // Written after both copies were taken, so the 7 must show through the assigned image while
    // the deep copy keeps its 0.
    source.GetData()[0] = 7;
    EXPECT_EQ(shared.GetData()[0], 7);
    EXPECT_EQ(copy.GetData()[0], 0);
    EXPECT_EQ(copy.GetMetadata().embeddedFrameCounter, 42u);

    unsigned char borrowed[4] = {1, 2, 3, 4};
    const Image over(2, 2, 2, borrowed, 4, PIXEL_FORMAT_RAW8);
    EXPECT_EQ(over.GetData(), borrowed);
}

TEST(FlyCapture2Image, ConvertsRaw12ToRaw16ToMono8)
{
    const Image raw12 = Raw12Image();
    Image raw16, mono8, direct8;
    ASSERT_EQ(raw12.Convert(PIXEL_FORMAT_RAW16, &raw16), ERROR_OK);
    EXPECT_EQ(Values16(raw16), (std::vector<std::uint16_t>{0, 16, 32768, 65520, 1600, 3200, 4800, 6400}));

    ASSERT_EQ(raw16.Convert(PIXEL_FORMAT_MONO8, &mono8), ERROR_OK);
    ASSERT_EQ(raw12.Convert(PIXEL_FORMAT_MONO8, &direct8), ERROR_OK);
    // Both routes to 8 bits cut the fraction off: 300 becomes 4800, and 4800 / 256 = 18.75 gives
    // 18, as does 300 / 16.
    const std::vector<unsigned char> expected = {0, 0, 128, 255, 6, 12, 18, 25};
    EXPECT_EQ(std::vector<unsigned char>(mono8.GetData(), mono8.GetData() + 8), expected);
    EXPECT_EQ(std::vector<unsigned char>(direct8.GetData(), direct8.GetData() + 8), expected);
    EXPECT_EQ(mono8.GetPixelFormat(), PIXEL_FORMAT_MONO8);

    Image rgb;
    EXPECT_EQ(raw12.Convert(PIXEL_FORMAT_RGB8, &rgb), ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(raw12.Convert(PIXEL_FORMAT_RAW16, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(FlyCapture2Image, SavesByFileExtension)
{
    qortest::TempDir dir;
    const Image raw12 = Raw12Image();

    // The extension also decides the depth: PNG gets 4095 as 4095 x 16 = 65520, BMP gets 2048 as
    // 2048 / 16 = 128, and .raw gets the packed bytes unchanged.
    ASSERT_EQ(raw12.Save(dir.file("a.png").c_str()), ERROR_OK);
    const cv::Mat png = cv::imread(dir.file("a.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(png.type(), CV_16UC1);
    EXPECT_EQ(png.at<std::uint16_t>(0, 3), 65520);

    ASSERT_EQ(raw12.Save(dir.file("a.bmp").c_str()), ERROR_OK);
    EXPECT_EQ(cv::imread(dir.file("a.bmp"), cv::IMREAD_GRAYSCALE).at<std::uint8_t>(0, 2), 128);

    ASSERT_EQ(raw12.Save(dir.file("a.raw").c_str()), ERROR_OK);
    EXPECT_EQ(qortest::ReadFile(dir.file("a.raw")),
              std::string(reinterpret_cast<const char*>(raw12.GetData()), raw12.GetDataSize()));

    EXPECT_EQ(raw12.Save(dir.file("a.unknown").c_str()), ERROR_INVALID_PARAMETER);
    EXPECT_NE(raw12.Save(dir.file("missing/a.png").c_str()), ERROR_OK);
}
