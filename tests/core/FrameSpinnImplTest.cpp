/*
 * Exercises the Spinnaker image and the frame built on it, the counterpart of the FlyCapture2
 * frame. Packed 12-bit pixels stay packed until a matrix or an 8-bit view is requested, and the
 * time stamp travels with conversions, clones and even a later Load. Here a frame can also lie
 * directly over memory owned by the caller. Failures inside the SDK arrive as Spinnaker
 * exceptions, those of the frame as ExceptionImpl or std::runtime_error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/FrameCVImpl.h"
#include "core/FrameSpinnImpl.h"
#include "simcam/PixelPacking.h"
#include "support/TempDir.h"

using qor::ExceptionImpl;
using qor::FrameSpinnImpl;

namespace {

const std::vector<std::uint16_t> kValues12 = {0, 1, 2048, 4095, 100, 200, 300, 400};

Spinnaker::ImagePtr Mono12Image(std::uint64_t stamp)
{
    // Width comes before height, followed by two offsets. With a null data pointer the image
    // brings its own 12 bytes, which the next line fills.
    auto image = Spinnaker::Image::Create(4, 2, 0, 0, Spinnaker::PixelFormat_Mono12Packed, nullptr);
    simcam::Pack12(kValues12.data(), kValues12.size(), static_cast<std::uint8_t*>(image->GetData()));
    image->SetTimeStamp(stamp);
    return image;
}

} // namespace

TEST(SpinnakerImage, ConvertsAndCopies)
{
    const auto mono12 = Mono12Image(5);
    EXPECT_EQ(mono12->GetBufferSize(), 12u);
    EXPECT_EQ(mono12->GetBitsPerPixel(), 12u);
    // Two steps down: 4095 x 16 = 65520 at 16 bits, then 2048 x 16 / 256 = 128 at 8 bits. The
    // stamp has to survive both.
    const auto mono16 = mono12->Convert(Spinnaker::PixelFormat_Mono16);
    EXPECT_EQ(static_cast<const std::uint16_t*>(mono16->GetData())[3], 65520);
    const auto mono8 = mono16->Convert(Spinnaker::PixelFormat_Mono8);
    EXPECT_EQ(static_cast<const std::uint8_t*>(mono8->GetData())[2], 128);
    EXPECT_EQ(mono8->GetTimeStamp(), 5u);
    EXPECT_THROW(mono12->Convert(Spinnaker::PixelFormat_RGB8), Spinnaker::Exception);

    const auto copy = Spinnaker::Image::Create(mono12);
    // Altering the source after the copy shows that Create made a separate buffer; the copy still
    // starts with the 0 of the first value.
    static_cast<std::uint8_t*>(mono12->GetData())[0] = 0xFF;
    EXPECT_EQ(static_cast<const std::uint8_t*>(copy->GetData())[0], 0);
    EXPECT_TRUE(copy.IsValid());
}

TEST(FrameSpinnImpl, TwelveBitFrameUnpacksOnDemandAndKeepsItsStamp)
{
    const auto source = Mono12Image(987654321);
    const FrameSpinnImpl frame(source, false);
    EXPECT_EQ(frame.GetBitsPerPixel(), 12u);
    EXPECT_EQ(frame.GetDataSize(), 12u);
    EXPECT_EQ(frame.GetTimeStamp(), 987654321u);
    EXPECT_EQ(frame.Clone()->GetTimeStamp(), 987654321u);
    // With false the frame holds its own copy; with true, as in the next line, it points at the
    // source's pixels.
    EXPECT_NE(frame.GetData(), source->GetData());
    EXPECT_EQ(FrameSpinnImpl(source, true).GetData(), source->GetData());

    const cv::Mat plain = frame.GetMat(false);
    ASSERT_EQ(plain.type(), CV_16UC1);
    EXPECT_EQ(plain.at<std::uint16_t>(0, 3), 4095);
    EXPECT_EQ(frame.GetMat(true).at<std::uint16_t>(1, 3), 400 * 16);

    const auto eight = frame.Get8Bit();
    // The 12-bit case stays a Spinnaker frame, where the FlyCapture2 frame returns a matrix frame.
    ASSERT_NE(dynamic_cast<FrameSpinnImpl*>(eight.get()), nullptr);
    EXPECT_EQ(eight->GetBitsPerPixel(), 8u);
    EXPECT_EQ(static_cast<const std::uint8_t*>(eight->GetData())[2], 128);
}

TEST(FrameSpinnImpl, FramesOverBuffersAndTheirRanges)
{
    std::vector<std::uint16_t> values(60 * 60, 3000);
    // The frame works on the vector's memory without copying, so values must outlive it and must
    // not be resized meanwhile.
    FrameSpinnImpl frame(60, 60, Spinnaker::PixelFormat_Mono16, values.data());
    EXPECT_EQ(frame.GetData(), static_cast<const void*>(values.data()));
    EXPECT_EQ(frame.GetTimeStamp(), 0u);
    std::uint16_t min = 0, max = 0;
    // Written after the frame was made and still seen by it. The pixel lifts the mean of its 3 x 3
    // block by 9 / 9 = 1, so the maximum is 3001, not 3009.
    values[45 * 60 + 21] = 3009; // the last block row's first block
    frame.GetDynamicRange(min, max);
    EXPECT_EQ(min, 3000);
    EXPECT_EQ(max, 3001);

    FrameSpinnImpl mono8(4, 2, Spinnaker::PixelFormat_Mono8, nullptr);
    EXPECT_EQ(mono8.GetDataSize(), 8u);
    const unsigned char pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    mono8.SetDataBuffer(const_cast<unsigned char*>(pixels), 8);
    // The frame holds 4 x 2 = 8 bytes, and the source has no ninth byte to read.
    EXPECT_THROW(mono8.SetDataBuffer(const_cast<unsigned char*>(pixels), 9), ExceptionImpl);
    const auto copy = mono8.Get8Bit();
    static_cast<unsigned char*>(std::dynamic_pointer_cast<FrameSpinnImpl>(copy)->GetData())[0] = 9;
    EXPECT_EQ(static_cast<const unsigned char*>(mono8.GetData())[0], 1);
    EXPECT_EQ(mono8.GetMat(true).at<std::uint8_t>(1, 3), 8);

    const FrameSpinnImpl twelve(Mono12Image(0), false);
    twelve.GetDynamicRange(min, max); // too small for a block
    EXPECT_EQ(min, 65535);
    EXPECT_EQ(max, 0);

    EXPECT_THROW(FrameSpinnImpl(2, 2, Spinnaker::PixelFormat_RGB8, nullptr), ExceptionImpl);
    // An empty image pointer is refused on construction, so later calls need not cope with a frame
    // without an image.
    EXPECT_THROW(FrameSpinnImpl(Spinnaker::ImagePtr(), false), ExceptionImpl);
}

TEST(FrameSpinnImpl, UnsupportedOperationsThrow)
{
    FrameSpinnImpl frame(2, 2, Spinnaker::PixelFormat_Mono8, nullptr);
    EXPECT_THROW(frame.SetPixel(0, 0, 1), ExceptionImpl);
    EXPECT_THROW(frame.GetPixel(0, 0), ExceptionImpl);
    try {
        frame.Normalize();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Normalising and subtracting give a std::runtime_error, while the pixel access above
        // gives an ExceptionImpl.
        EXPECT_STREQ(e.what(), "FrameSpinnImpl::Normalize is not implemented");
    }
    EXPECT_THROW(frame.Normalize8Bit(), std::runtime_error);
    EXPECT_THROW(frame.Subtract(nullptr), std::runtime_error);
}

TEST(FrameSpinnImpl, SavesThroughTheSdkAndLoadsAsEightBitKeepingTheStamp)
{
    qortest::TempDir dir;
    FrameSpinnImpl frame(Mono12Image(77), false);
    frame.Save(dir.file("s.png"));
    EXPECT_EQ(cv::imread(dir.file("s.png"), cv::IMREAD_UNCHANGED).at<std::uint16_t>(0, 2), 32768);
    // The SDK's exception passes through unchanged, whereas the FlyCapture2 frame reports the same
    // case as an ExceptionImpl.
    EXPECT_THROW(frame.Save(dir.file("s.nothing")), Spinnaker::Exception);

    cv::imwrite(dir.file("g.png"), cv::Mat(3, 5, CV_8U, cv::Scalar(44)));
    EXPECT_THROW(frame.Load(dir.file("missing.png")), ExceptionImpl);
    // The failed load left the 12-bit image in place; the next one replaces its size and depth but
    // not its stamp.
    EXPECT_EQ(frame.GetBitsPerPixel(), 12u);
    frame.Load(dir.file("g.png"));
    EXPECT_EQ(frame.GetBitsPerPixel(), 8u);
    EXPECT_EQ(frame.GetWidth(), 5u);
    EXPECT_EQ(frame.GetHeight(), 3u);
    EXPECT_EQ(frame.GetTimeStamp(), 77u);
    EXPECT_EQ(static_cast<const unsigned char*>(frame.GetData())[14], 44);
}
