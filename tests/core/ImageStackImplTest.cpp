/*
 * Covers the life of an in-memory image stack: a required frame count is set, frames are pushed,
 * and conversions started by the pushes produce matrices that GetReadyMat hands out once the stack
 * is ready. Two orders run side by side, since frames keep push order until SortStack while
 * matrices are sorted by time stamp unless the stack is marked as sorted. Further tests cover
 * refilling, refused pushes, failed conversions and cloning.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "StackFixtures.h"
#include "support/TempDir.h"

using namespace stackfixtures;
using FlyCapture2::PIXEL_FORMAT_RAW12;
using FlyCapture2::PIXEL_FORMAT_RAW16;
using FlyCapture2::PIXEL_FORMAT_RAW8;
using qor::ExceptionImpl;
using qor::ImageStackImpl;

namespace {

// Three 12-bit frames stamped 30, 10, 20 whose pixels hold their stamp.
std::vector<qor::IFramePtr> StampedFrames()
{
    return {UniformFrame(PIXEL_FORMAT_RAW12, 4, 2, 30, 30), UniformFrame(PIXEL_FORMAT_RAW12, 4, 2, 10, 10),
            UniformFrame(PIXEL_FORMAT_RAW12, 4, 2, 20, 20)};
}

} // namespace

TEST(ImageStackImpl, MatricesFollowTimeStampsAndFramesPushOrder)
{
    // Scaling is off, so each matrix pixel equals the stamp of its frame and shows directly where
    // that frame ended up.
    const auto stack = StackOf(StampedFrames(), false);
    EXPECT_TRUE(stack->IsReady());
    EXPECT_EQ(At(stack->GetReadyMat(0), 0, 0), 10);
    EXPECT_EQ(At(stack->GetReadyMat(2), 1, 3), 30);
    // The first matrix belongs to stamp 10, but Frame(0) is still the first one pushed. Until
    // SortStack runs, the same index can mean different images in the two lists.
    EXPECT_EQ(stack->Frame(0)->GetTimeStamp(), 30u);
    stack->SortStack();
    EXPECT_EQ(stack->Frame(0)->GetTimeStamp(), 10u);
    EXPECT_EQ(stack->Frame(2)->GetTimeStamp(), 30u);

    ImageStackImpl sorted;
    // Marked before the pushes, so the matrices are left in push order and the first holds 30.
    sorted.SetStackSorted();
    sorted.SetFramesRequired(3);
    for (const auto& frame : StampedFrames())
        sorted.Push(frame, false);
    EXPECT_EQ(At(sorted.GetReadyMat(0), 0, 0), 30);
}

TEST(ImageStackImpl, EqualTimeStampsKeepPushOrder)
{
    // Matrix frames all carry 0; enough of them that an unstable sort would reorder them.
    std::vector<qor::IFramePtr> frames;
    for (int i = 0; i < 40; ++i)
        frames.push_back(CvFrame(cv::Mat(2, 2, CV_16U, cv::Scalar(i))));
    // A camera frame with stamp 0 ties with the matrix frames and has to stay last, at index 40.
    frames.push_back(UniformFrame(PIXEL_FORMAT_RAW16, 2, 2, 500, 0));
    const auto stack = StackOf(frames);
    for (std::uint32_t i = 0; i < 41; ++i)
        EXPECT_EQ(At(stack->GetReadyMat(i), 1, 1), i < 40 ? i : 500) << i;
    stack->SortStack();
    EXPECT_EQ(stack->Frame(40)->GetBitsPerPixel(), 16u);
}

TEST(ImageStackImpl, ConversionPerBitDepthAndScalingFlag)
{
    // The scaling flag matters for 12-bit input alone: 4095 x 16 = 65520 with it, 4095 without it.
    // Eight-bit frames stay CV_8U, and 16-bit values pass unchanged either way.
    const struct {
        FlyCapture2::PixelFormat format;
        std::uint16_t value;
        bool scale;
        int type;
        std::uint16_t expected;
    } table[] = {
        {PIXEL_FORMAT_RAW12, 4095, true, CV_16U, 65520},   {PIXEL_FORMAT_RAW12, 4095, false, CV_16U, 4095},
        {PIXEL_FORMAT_RAW12, 123, true, CV_16U, 1968},     {PIXEL_FORMAT_RAW8, 200, true, CV_8U, 200},
        {PIXEL_FORMAT_RAW8, 200, false, CV_8U, 200},       {PIXEL_FORMAT_RAW16, 40000, true, CV_16U, 40000},
        {PIXEL_FORMAT_RAW16, 40000, false, CV_16U, 40000},
    };
    for (const auto& row : table) {
        const auto stack = StackOf({UniformFrame(row.format, 6, 4, row.value)}, row.scale);
        const cv::Mat mat = stack->GetReadyMat(0);
        ASSERT_EQ(mat.type(), row.type);
        EXPECT_EQ(mat.rows, 4);
        EXPECT_EQ(mat.cols, 6);
        const double expected = row.expected;
        // The two norms together cover all 24 pixels: none exceeds the expected value, and the sum
        // reaches 24 times that value, so each must equal it.
        EXPECT_EQ(cv::norm(mat, cv::NORM_INF), expected);
        EXPECT_EQ(cv::norm(mat, cv::NORM_L1), expected * 24);
        EXPECT_EQ(stack->BPP(), FlyCapture2::Image::BitsPerPixel(row.format));
        EXPECT_EQ(stack->Width(), 6u);
        EXPECT_EQ(stack->Height(), 4u);
    }
    ImageStackImpl plain;
    plain.SetFramesRequired(1);
    // Push without a flag scales, as 7 x 16 shows.
    plain.Push(UniformFrame(PIXEL_FORMAT_RAW12, 2, 2, 7));
    EXPECT_EQ(At(plain.GetReadyMat(0), 0, 0), 7 * 16);
    EXPECT_EQ(At(plain.GetMat(0), 1, 1), 7 * 16);
    EXPECT_THROW(plain.GetMat(1), std::out_of_range);
}

TEST(ImageStackImpl, FillingCountingAndClearing)
{
    ImageStackImpl stack;
    stack.SetFramesRequired(3);
    stack.SetSerial(4711);
    stack.Push(UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 1));
    EXPECT_EQ(stack.Size(), 1u);
    EXPECT_FALSE(stack.IsReady());
    stack.SetFramesRequired(3); // the same count keeps the frames
    EXPECT_EQ(stack.Size(), 1u);
    stack.Push(UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 2));
    stack.Push(UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 3));
    EXPECT_TRUE(stack.IsReady());
    EXPECT_EQ(stack.Serial(), 4711u);

    stack.SetStackSorted();
    // Drops the frames but keeps the required count, so the stack can be refilled at once.
    stack.Clear();
    EXPECT_EQ(stack.Size(), 0u);
    EXPECT_FALSE(stack.IsReady());
    EXPECT_EQ(stack.FramesRequired(), 3u);
    // GetReadyMat waits for the stack to become ready. Nothing will fill it here, so a short
    // timeout keeps the test from stalling.
    stack.SetReadyTimeout(std::chrono::milliseconds(1));
    EXPECT_THROW(stack.GetReadyMat(2), ExceptionImpl); // three empty entries, not ready
    // An index beyond the required count raises a different exception type from a wait that runs
    // out.
    EXPECT_THROW(stack.GetReadyMat(3), std::out_of_range);

    // Clear keeps the sorted flag: a refill stays in push order despite the stamps.
    for (std::uint32_t stamp : {9u, 8u, 7u})
        stack.Push(UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, std::uint16_t(stamp), stamp));
    // The frame stamped 9 was pushed first; sorting would have put 7 here.
    EXPECT_EQ(stack.GetReadyMat(0).at<std::uint8_t>(0, 0), 9);

    stack.SetFramesRequired(2); // another count empties the stack
    EXPECT_EQ(stack.Size(), 0u);
    // The valid indexes shrink with the count: 2 was allowed for three frames and is out of range
    // for two.
    EXPECT_THROW(stack.GetReadyMat(2), std::out_of_range);
}

TEST(ImageStackImpl, ConversionsOfAnUnfinishedFillAreJoined)
{
    // Clear, a new count and destruction each meet conversions of a fill before its last push.
    ImageStackImpl stack;
    stack.SetFramesRequired(4);
    // Frames of this size give a conversion a good chance of still running when the next call
    // arrives.
    stack.Push(UniformFrame(PIXEL_FORMAT_RAW12, 640, 480, 100));
    stack.Push(UniformFrame(PIXEL_FORMAT_RAW12, 640, 480, 100));
    stack.Clear();
    stack.Push(UniformFrame(PIXEL_FORMAT_RAW12, 640, 480, 100));
    stack.SetFramesRequired(5);
    stack.Push(UniformFrame(PIXEL_FORMAT_RAW12, 640, 480, 100));
    // Counts just the frame pushed after the change from 4 to 5.
    EXPECT_EQ(stack.Size(), 1u);

    // A reload into the same stack.
    qortest::TempDir dir;
    StackOf({UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 5)})->Save(dir.file("one"));
    // Load meets a pending conversion and a required count of 5, and has to replace both with the
    // single frame of the file.
    stack.Load(dir.file("one"));
    EXPECT_EQ(stack.Size(), 1u);
    EXPECT_EQ(stack.GetReadyMat(0).at<std::uint8_t>(1, 1), 5);

    auto pending = std::make_unique<ImageStackImpl>();
    pending->SetFramesRequired(2);
    pending->Push(UniformFrame(PIXEL_FORMAT_RAW12, 640, 480, 100));
    // Nothing is asserted: the destructor has to wait for the conversion, which would otherwise
    // write into freed memory.
    pending.reset();
}

TEST(ImageStackImpl, MoreThan255FramesBecomeReady)
{
    std::vector<qor::IFramePtr> frames;
    // 300 does not fit in 8 bits, so a counter of that width would wrap and the stack would never
    // see its last frame finish.
    for (int i = 0; i < 300; ++i)
        frames.push_back(CvFrame(cv::Mat(1, 1, CV_16U, cv::Scalar(i))));
    const auto stack = StackOf(frames);
    EXPECT_TRUE(stack->IsReady());
    EXPECT_EQ(At(stack->GetReadyMat(299), 0, 0), 299);
}

TEST(ImageStackImpl, RefusedPushesChangeNothing)
{
    ImageStackImpl stack;
    EXPECT_THROW(stack.Push(UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 1)), ExceptionImpl); // no count yet
    stack.SetFramesRequired(1);
    EXPECT_THROW(stack.Push(nullptr), ExceptionImpl);
    EXPECT_EQ(stack.Size(), 0u);
    stack.Push(UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 1));
    // The stack is full: a push beyond the required count is refused instead of growing it or
    // replacing a frame.
    EXPECT_THROW(stack.Push(UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 1)), ExceptionImpl);
    EXPECT_EQ(stack.Size(), 1u);
    EXPECT_TRUE(stack.IsReady());
}

TEST(ImageStackImpl, AFrameThatCannotBeConvertedIsReported)
{
    const auto rgb =
        std::make_shared<qor::FrameFlyCapImpl>(FlyCapture2::Image(2, 2, FlyCapture2::PIXEL_FORMAT_RGB8), false);
    const auto stack = StackOf({UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 1), rgb});
    // A failed conversion still counts as finished. Readiness therefore says nothing about
    // success, and nobody waits for a matrix that will not come.
    EXPECT_TRUE(stack->IsReady());
    // The error surfaces on index 0 although that frame can be converted: one bad frame spoils
    // access to the whole stack.
    EXPECT_THROW(stack->GetReadyMat(0), ExceptionImpl);
}

TEST(ImageStackImpl, CloneIsADeepReadyCopy)
{
    const auto source = StackOf(StampedFrames(), true, 77);
    const auto clone = source->Clone();
    EXPECT_EQ(clone->Size(), 3u);
    EXPECT_EQ(clone->Serial(), 77u);
    EXPECT_EQ(clone->BPP(), 12u);
    cv::Mat mat = clone->GetReadyMat(0);
    // The matrices of the clone are sorted as in the source: stamp 10 comes first, scaled to 10 x
    // 16 = 160.
    EXPECT_EQ(At(mat, 0, 0), 160);
    // Copies of a cv::Mat share their pixels, so this write would reach the source if the clone
    // had copied matrix headers alone.
    mat.setTo(0);
    EXPECT_EQ(At(source->GetReadyMat(0), 0, 0), 160);
    EXPECT_NE(clone->Frame(0), source->Frame(0));
    // Frames keep push order in the clone as well, so stamp 30 remains in front.
    EXPECT_EQ(clone->Frame(0)->GetTimeStamp(), 30u);
    EXPECT_THROW(clone->Frame(3), std::out_of_range);
}
