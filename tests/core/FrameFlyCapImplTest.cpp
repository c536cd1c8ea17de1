/*
 * Exercises the frame built on a FlyCapture2 image, which keeps camera data in its packed form and
 * unpacks it when a matrix or an 8-bit view is asked for. A frame can take over a buffer, let the
 * SDK image allocate one, or copy or share an existing image. SdkOwnsBuffer tells who has to free
 * the pixels, and it changes when Load replaces a buffer that was handed over. The tests follow
 * that ownership, the scaling of each view and the type of error a refused call gives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "simcam/PixelPacking.h"
#include "support/TempDir.h"

using qor::ExceptionImpl;
using qor::FrameFlyCapImpl;

namespace {

// Holds both ends of the 12-bit range, the midpoint and values that do not divide evenly, so a
// wrong scale or rounding shows.
const std::vector<std::uint16_t> kValues12 = {0, 1, 2048, 4095, 100, 200, 300, 400};

// A buffer the frame takes over, allocated as the stack reader and the devices allocate them.
unsigned char* Packed12(const std::vector<std::uint16_t>& values)
{
    // Two values share 3 bytes, so the count must be even: 8 values take 12 bytes, but 3 would get
    // 4 bytes where 4.5 are needed.
    auto* buffer = new unsigned char[values.size() * 3 / 2];
    simcam::Pack12(values.data(), values.size(), buffer);
    return buffer;
}

std::vector<std::uint16_t> MatValues(const cv::Mat& mat)
{
    // ASSERT macros work only in functions returning void, so a wrong type is reported here and
    // the read still goes on.
    EXPECT_EQ(mat.type(), CV_16UC1);
    return std::vector<std::uint16_t>(mat.begin<std::uint16_t>(), mat.end<std::uint16_t>());
}

} // namespace

TEST(FrameFlyCapImpl, TwelveBitFrameUnpacksOnDemand)
{
    const FrameFlyCapImpl frame(4, 2, FlyCapture2::PIXEL_FORMAT_RAW12, Packed12(kValues12));
    EXPECT_EQ(frame.GetBitsPerPixel(), 12u);
    EXPECT_EQ(frame.GetDataSize(), 12u);
    EXPECT_FALSE(frame.SdkOwnsBuffer());

    // The flag chooses the scale of 12-bit data: false gives the sensor values 0 to 4095, true
    // multiplies by 16 so that they span 16 bits, up to 65520.
    const cv::Mat plain = frame.GetMat(false);
    EXPECT_EQ(plain.rows, 2);
    EXPECT_EQ(plain.cols, 4);
    EXPECT_EQ(MatValues(plain), kValues12);
    std::vector<std::uint16_t> scaled;
    for (auto v : kValues12)
        scaled.push_back(std::uint16_t(v * 16));
    EXPECT_EQ(MatValues(frame.GetMat(true)), scaled);

    // The 8-bit view of packed data is an OpenCV-matrix frame of value x 16 / 257, rounded.
    const auto eight = frame.Get8Bit();
    ASSERT_NE(dynamic_cast<qor::FrameCVImpl*>(eight.get()), nullptr);
    // Rounding sets this view apart from the SDK's own conversion: 300 x 16 / 257 = 18.68 gives 19
    // here, while Image::Convert cuts it to 18.
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(eight->GetPixel(i / 4, i % 4), std::lround(kValues12[i] * 16 / 257.0)) << i;
}

TEST(FrameFlyCapImpl, EightAndSixteenBitViews)
{
    // Without a buffer the SDK image allocates its own, here 3 x 2 x 1 = 6 bytes, and the frame
    // has nothing to free.
    FrameFlyCapImpl raw8(3, 2, FlyCapture2::PIXEL_FORMAT_RAW8, nullptr);
    EXPECT_TRUE(raw8.SdkOwnsBuffer());
    const unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
    raw8.SetDataBuffer(const_cast<unsigned char*>(pixels), 6);
    // The frame is already 8 bits deep, yet the result must be a separate copy: writing 99 into it
    // may not reach raw8.
    const auto copy = raw8.Get8Bit();
    ASSERT_NE(dynamic_cast<FrameFlyCapImpl*>(copy.get()), nullptr);
    static_cast<unsigned char*>(std::dynamic_pointer_cast<FrameFlyCapImpl>(copy)->GetData())[0] = 99;
    EXPECT_EQ(static_cast<const unsigned char*>(raw8.GetData())[0], 1);
    EXPECT_EQ(raw8.GetMat(true).at<std::uint8_t>(1, 2), 6);
    // The array ends after 6 bytes, so the size has to be refused before anything is read from it.
    EXPECT_THROW(raw8.SetDataBuffer(const_cast<unsigned char*>(pixels), 7), ExceptionImpl);

    FrameFlyCapImpl raw16(2, 1, FlyCapture2::PIXEL_FORMAT_RAW16, nullptr);
    const std::uint16_t values[2] = {0x1234, 0xFF00};
    raw16.SetDataBuffer(const_cast<std::uint16_t*>(values), 4);
    // A 16-bit frame stays with the SDK type, where a 12-bit one turns into a matrix frame, and it
    // is reduced by its high byte: 0xFF00 gives 0xFF, while 65280 / 257 would round to 254.
    const auto reduced = raw16.Get8Bit();
    ASSERT_NE(dynamic_cast<FrameFlyCapImpl*>(reduced.get()), nullptr);
    EXPECT_EQ(reduced->GetBitsPerPixel(), 8u);
    EXPECT_EQ(static_cast<const unsigned char*>(reduced->GetData())[1], 0xFF);
    // Full 16-bit data is not scaled, even with the flag set.
    EXPECT_EQ(MatValues(raw16.GetMat(true)), (std::vector<std::uint16_t>{0x1234, 0xFF00}));
}

TEST(FrameFlyCapImpl, TimeStampIsTheEmbeddedFrameCounter)
{
    FlyCapture2::Image image(2, 2, FlyCapture2::PIXEL_FORMAT_MONO8);
    FlyCapture2::ImageMetadata metadata;
    metadata.embeddedFrameCounter = 123456;
    image.SetMetadata(metadata);

    // The flag decides on sharing: false copies the pixels into a buffer of the frame's own, true
    // keeps pointing at the image's buffer. The frame counter comes along either way.
    const FrameFlyCapImpl copied(image, false);
    const FrameFlyCapImpl shared(image, true);
    EXPECT_EQ(copied.GetTimeStamp(), 123456u);
    EXPECT_EQ(copied.Clone()->GetTimeStamp(), 123456u);
    EXPECT_NE(copied.GetData(), static_cast<const void*>(image.GetData()));
    EXPECT_EQ(shared.GetData(), static_cast<const void*>(image.GetData()));
}

// A copy (large enough for a pooled buffer) keeps the image's layout and pixels, and is
// independent of the source, as is a clone of it.
TEST(FrameFlyCapImpl, ACopyHoldsTheImageInABufferOfItsOwn)
{
    FlyCapture2::Image image(1024, 1024, FlyCapture2::PIXEL_FORMAT_RAW12);
    // i x 13 repeats every 256 bytes and a row is 1536 = 6 x 256 bytes long, so without the i /
    // 1000 term the rows would be identical and a misplaced one would go unnoticed.
    for (unsigned i = 0; i < image.GetDataSize(); ++i)
        image.GetData()[i] = static_cast<unsigned char>(i * 13 + i / 1000);
    // Taken before the source is altered, as the reference for both the copy and its clone.
    const std::vector<unsigned char> pixels(image.GetData(), image.GetData() + image.GetDataSize());

    const FrameFlyCapImpl copied(image, false);
    // Changes the source between copying and cloning, so a copy that still pointed at it would
    // fail the comparison on its first byte.
    image.GetData()[0] ^= 0xFF;
    const auto clone = copied.Clone();
    const FlyCapture2::Image& held = copied.GetImage();
    EXPECT_FALSE(copied.SdkOwnsBuffer());
    EXPECT_EQ(held.GetRows(), 1024u);
    EXPECT_EQ(held.GetCols(), 1024u);
    EXPECT_EQ(held.GetStride(), image.GetStride());
    EXPECT_EQ(held.GetPixelFormat(), FlyCapture2::PIXEL_FORMAT_RAW12);
    // Both are read through IFrame, so the same checks cover the copy and the clone.
    for (const qor::IFrame* frame :
         {static_cast<const qor::IFrame*>(&copied), static_cast<const qor::IFrame*>(clone.get())}) {
        const auto* data = static_cast<const unsigned char*>(frame->GetData());
        ASSERT_EQ(frame->GetDataSize(), pixels.size());
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), data));
    }
    EXPECT_NE(clone->GetData(), copied.GetData());
}

TEST(FrameFlyCapImpl, DynamicRangeOfTwelveBitDataIsUnscaled)
{
    // The range is reported in 12-bit units, so a full-scale frame gives 4095 and not the 65520 of
    // the scaled matrix.
    const std::vector<std::uint16_t> values(60 * 60, 4095);
    const FrameFlyCapImpl frame(60, 60, FlyCapture2::PIXEL_FORMAT_RAW12, Packed12(values));
    std::uint16_t min = 0, max = 0;
    frame.GetDynamicRange(min, max);
    EXPECT_EQ(min, 4095);
    EXPECT_EQ(max, 4095);

    std::vector<std::uint16_t> ramp(60 * 60);
    // Integer division comes first, so i / 60 is the row number; the last row holds 59 x 1000 =
    // 59000, which still fits 16 bits.
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = std::uint16_t(i / 60 * 1000); // row r holds r * 1000
    auto* buffer = new unsigned char[ramp.size() * 2];
    std::memcpy(buffer, ramp.data(), ramp.size() * 2);
    // The frame takes the buffer over and, being a temporary, is gone at the end of this
    // statement, so buffer must not be used afterwards.
    FrameFlyCapImpl(60, 60, FlyCapture2::PIXEL_FORMAT_RAW16, buffer).GetDynamicRange(min, max);
    // A block spans three rows, so its mean is the middle one: (12000 + 13000 + 14000) / 3 =
    // 13000.
    EXPECT_EQ(min, 13000); // rows 12..14
    EXPECT_EQ(max, 46000); // rows 45..47: the last block row is height - 15
}

TEST(FrameFlyCapImpl, UnsupportedOperationsThrow)
{
    FrameFlyCapImpl frame(2, 2, FlyCapture2::PIXEL_FORMAT_RAW8, nullptr);
    // Callers meet two kinds of error here: pixel access throws the library's ExceptionImpl,
    // marked true, while normalising and subtracting throw std::runtime_error.
    const struct {
        void (*call)(FrameFlyCapImpl&);
        const char* text;
        bool library;
    } table[] = {
        {[](FrameFlyCapImpl& f) { f.SetPixel(0, 0, 1); }, "FrameFlyCapImpl::SetPixel not implemented yet", true},
        {[](FrameFlyCapImpl& f) { f.GetPixel(0, 0); }, "FrameFlyCapImpl::GetPixel not implemented yet", true},
        {[](FrameFlyCapImpl& f) { f.Normalize(); }, "FrameFlyCapImpl::Normalize is not implemented", false},
        {[](FrameFlyCapImpl& f) { f.Normalize8Bit(); }, "FrameFlyCapImpl::Normalize8Bit is not implemented", false},
        {[](FrameFlyCapImpl& f) { f.Subtract(nullptr); }, "FrameFlyCapImpl::Subtract Method is not implemented", false},
    };
    for (const auto& row : table) {
        try {
            row.call(frame);
            // Unlike FAIL, this does not leave the function, so the remaining rows are still
            // tried.
            ADD_FAILURE() << row.text;
        } catch (const ExceptionImpl& e) {
            // The ExceptionImpl handler stands first so that a library error cannot end up in the
            // more general one below.
            EXPECT_TRUE(row.library);
            EXPECT_STREQ(e.what(), row.text);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(row.library);
            EXPECT_STREQ(e.what(), row.text);
        }
    }
}

TEST(FrameFlyCapImpl, UnsupportedFormatsAreRefused)
{
    // The handed-over buffer is freed although construction fails (the sanitizer build checks).
    EXPECT_THROW(FrameFlyCapImpl(2, 2, FlyCapture2::PIXEL_FORMAT_MONO16, new unsigned char[8]), ExceptionImpl);
    EXPECT_THROW(FrameFlyCapImpl(2, 2, FlyCapture2::PIXEL_FORMAT_RGB8, nullptr), ExceptionImpl);

    // Wrapping an existing image accepts a format that the buffer constructor refuses. The error
    // then comes later, when a view is asked for.
    const FrameFlyCapImpl rgb(FlyCapture2::Image(2, 2, FlyCapture2::PIXEL_FORMAT_RGB8), false);
    try {
        rgb.Get8Bit();
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Cannot convert to 8-bit frame. Unsupported format");
    }
    try {
        rgb.GetMat(true);
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "The pixel format 8000000 is not supported");
    }
}

TEST(FrameFlyCapImpl, SavesThroughTheSdkAndLoadsAsEightBit)
{
    qortest::TempDir dir;
    FrameFlyCapImpl frame(4, 2, FlyCapture2::PIXEL_FORMAT_RAW12, Packed12(kValues12));
    frame.Save(dir.file("f.png"));
    // Saving goes through the SDK, so the file keeps 16 bits and 4095 becomes 65520; a matrix
    // frame would write 8 bits.
    EXPECT_EQ(cv::imread(dir.file("f.png"), cv::IMREAD_UNCHANGED).at<std::uint16_t>(0, 3), 65520);
    try {
        frame.Save(dir.file("f.nothing"));
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_EQ(e.type(), qor::CommunicationError);
    }

    cv::imwrite(dir.file("g.png"), cv::Mat(3, 5, CV_8U, cv::Scalar(33)));
    // A failed load must leave the handed-over buffer in place, and so the duty to free it with
    // the frame.
    EXPECT_THROW(frame.Load(dir.file("missing.png")), ExceptionImpl);
    EXPECT_FALSE(frame.SdkOwnsBuffer());
    frame.Load(dir.file("g.png")); // frees the handed-over buffer exactly once
    EXPECT_TRUE(frame.SdkOwnsBuffer());
    EXPECT_EQ(frame.GetBitsPerPixel(), 8u);
    EXPECT_EQ(frame.GetWidth(), 5u);
    EXPECT_EQ(frame.GetHeight(), 3u);
    EXPECT_EQ(frame.GetImage().GetPixelFormat(), FlyCapture2::PIXEL_FORMAT_RAW8);
    // Element 14 is the last of 5 x 3 = 15 pixels, so the whole picture arrived, without gaps
    // between rows.
    EXPECT_EQ(static_cast<const unsigned char*>(frame.GetData())[14], 33);
}
