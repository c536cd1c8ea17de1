/*
 * Feeds small stacks of uniform frames to the averager and compares the 16-bit stack it returns,
 * in memory or after a save and a load. The averager holds running sums between calls, so call
 * order matters: the first Add fixes frame count, bit depth and size, a refused Add leaves the
 * sums alone, and Get can be repeated until Clear empties them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "StackFixtures.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackAverageImpl.h"
#include "support/TempDir.h"

using namespace stackfixtures;
using FlyCapture2::PIXEL_FORMAT_RAW12;
using FlyCapture2::PIXEL_FORMAT_RAW8;
using qor::ExceptionImpl;
using qor::ImageStackAverageImpl;

namespace {

// Makes one two-row frame per value. Stamps fall from 100, so in the resulting stack Frame(i)
// follows push order while the ready matrices, sorted by stamp, run backwards: {100, 4095, 7}
// gives matrices for 7, 4095, 100. An averager that paired matrices instead of frames would
// therefore show up.
std::shared_ptr<qor::ImageStackImpl> Uniform(FlyCapture2::PixelFormat format, std::vector<std::uint16_t> values,
                                             std::uint32_t serial = 0, std::uint32_t width = 4)
{
    std::vector<qor::IFramePtr> frames;
    std::uint32_t stamp = 100;
    for (auto value : values)
        frames.push_back(UniformFrame(format, width, 2, value, stamp--)); // stamps against push order
    return StackOf(frames, true, serial);
}

// Compares the whole message, so rewording it in the averager breaks the tests. ADD_FAILURE
// records the miss without returning, which lets the caller go on to its next stack.
void ExpectAddFails(ImageStackAverageImpl& averager, const qor::IImageStackPtr& stack, const char* text)
{
    try {
        averager.Add(stack);
        ADD_FAILURE() << "no exception for " << text;
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

} // namespace

TEST(ImageStackAverageImpl, MeansOfTwelveAndEightBitStacks)
{
    ImageStackAverageImpl averager;
    averager.Add(Uniform(PIXEL_FORMAT_RAW12, {100, 4095, 7}, 55));
    averager.Add(Uniform(PIXEL_FORMAT_RAW12, {300, 4095, 8}, 66));
    const auto averaged = averager.Get();
    ASSERT_EQ(averaged->Size(), 3u);
    EXPECT_EQ(averaged->BPP(), 16u);
    // The first stack added gives the serial; the 66 of the second is dropped.
    EXPECT_EQ(averaged->Serial(), 55u);
    EXPECT_EQ(averaged->Width(), 4u);
    // Frames pair by push order: 8 x (a + b), the last 8 x 15 = 120 exactly.
    const std::uint16_t expected[3] = {3200, 65520, 120};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_NE(dynamic_cast<qor::FrameCVImpl*>(averaged->Frame(i).get()), nullptr);
        EXPECT_EQ(averaged->Frame(i)->GetPixel(1, 3), expected[i]) << i;
        // Unlike in the source stacks, matrices and frames of the result share one order.
        EXPECT_EQ(At(averaged->GetReadyMat(i), 0, 0), expected[i]) << i;
    }

    ImageStackAverageImpl eight;
    eight.Add(Uniform(PIXEL_FORMAT_RAW8, {1, 2}));
    eight.Add(Uniform(PIXEL_FORMAT_RAW8, {2, 3}));
    const auto rounded = eight.Get(); // 1.5 and 2.5 both round to the even 2
    EXPECT_EQ(rounded->Frame(0)->GetPixel(0, 0), 2);
    EXPECT_EQ(rounded->Frame(1)->GetPixel(0, 0), 2);
}

TEST(ImageStackAverageImpl, MismatchedStacksAreRefusedAndTheSumsKept)
{
    ImageStackAverageImpl averager;
    averager.Add(Uniform(PIXEL_FORMAT_RAW8, {10, 20}));
    ExpectAddFails(averager, Uniform(PIXEL_FORMAT_RAW8, {10}), "Failed to add a stack: frames count mismatch");
    ExpectAddFails(averager, Uniform(PIXEL_FORMAT_RAW12, {10, 20}), "Failed to add a stack: Bit-per-pixel mismatch");
    ExpectAddFails(averager, Uniform(PIXEL_FORMAT_RAW8, {10, 20}, 0, 6), "Failed to add a stack: Dimmensions mismatch");
    ExpectAddFails(averager, nullptr, "Failed to add a stack: not a plain image stack");
    ExpectAddFails(averager, std::make_shared<qor::HdrImageStackImpl>(),
                   "Failed to add a stack: not a plain image stack");
    // Five refusals later the count still covers the accepted stack alone.
    EXPECT_EQ(averager.StacksAdded(), 1u);

    // Two calls in a row must agree, so Get may not consume or rescale the sums.
    const auto first = averager.Get(), second = averager.Get();
    EXPECT_EQ(first->Frame(1)->GetPixel(1, 1), 20);
    EXPECT_EQ(cv::norm(first->GetReadyMat(1), second->GetReadyMat(1), cv::NORM_INF), 0);

    averager.Clear();
    try {
        averager.Get();
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Failed to get an averaged image stack: no frames");
    }
    averager.Add(Uniform(PIXEL_FORMAT_RAW12, {1})); // takes bits per pixel anew
    EXPECT_EQ(averager.Get()->Frame(0)->GetPixel(0, 0), 16);
}

TEST(ImageStackAverageImpl, AveragedStackSavesTwoBytesPerPixel)
{
    qortest::TempDir dir;
    ImageStackAverageImpl averager;
    averager.Add(Uniform(PIXEL_FORMAT_RAW12, {1, 2, 3}, 3));
    averager.Get()->Save(dir.file("avg"));
    // 16 header bytes plus 3 frames of 4 x 2 pixels at 2 bytes each: 64.
    EXPECT_EQ(boost::filesystem::file_size(dir.file("avg")), 16u + 3 * 4 * 2 * 2);
    qor::ImageStackImpl loaded;
    loaded.Load(dir.file("avg"));
    EXPECT_EQ(loaded.BPP(), 16u);
    // The third value scaled from 12 to 16 bits: 3 x 16.
    EXPECT_EQ(At(loaded.GetReadyMat(2), 1, 1), 48);
}
