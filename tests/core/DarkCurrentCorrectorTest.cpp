/*
 * Tests a corrector that subtracts a stored dark image from 16-bit frames, singly or through a
 * whole stack. The tests write a small dark file, load it with Loaded and compare the resulting
 * pixels. Loading decides the state for everything else: a failed load leaves the corrector
 * unloaded, even if it held data before, and it then refuses frames until another load succeeds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "StackFixtures.h"
#include "core/DarkCurrentCorrector.h"
#include "support/TempDir.h"

using namespace stackfixtures;
using qor::DarkCurrentCorrector;
using qor::ExceptionImpl;

namespace {

// Against a frame of 100 these cover no change (0), an exact zero (100) and results below zero
// (150 and 65535).
const std::vector<std::uint16_t> kDark = {0, 50, 100, 150, 65535, 1};

// A dark file of 2 rows and 3 columns holding kDark.
std::string DarkFile(const qortest::TempDir& dir)
{
    const std::string path = dir.file("dark.raw");
    // Writes the values in the machine's byte order, six of two bytes each, which gives the 12
    // bytes that Loaded announces.
    qortest::WriteFile(path, std::string(reinterpret_cast<const char*>(kDark.data()), kDark.size() * 2));
    return path;
}

DarkCurrentCorrector Loaded(const std::string& path)
{
    DarkCurrentCorrector corrector;
    std::ifstream in(path, std::ios::binary);
    // The arguments are rows, columns and size in bytes: 2 * 3 * 2 = 12.
    corrector.Load(in, 2, 3, 12);
    return corrector;
}

std::vector<std::uint16_t> Pixels(const qor::IFrame& frame)
{
    // GetDataSize counts bytes, so halving it gives the number of values only for frames of 16-bit
    // pixels.
    std::vector<std::uint16_t> values(frame.GetDataSize() / 2);
    frame.GetDataBufferCopy(values.data());
    return values;
}

// Expects an ExceptionImpl with exactly this text. Any other exception type passes through and
// fails the calling test.
void ExpectFailure(const std::function<void()>& call, const char* text)
{
    try {
        call();
        ADD_FAILURE() << "no exception for " << text;
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

} // namespace

TEST(DarkCurrentCorrector, SubtractsSaturatingAtZero)
{
    qortest::TempDir dir;
    const DarkCurrentCorrector corrector = Loaded(DarkFile(dir));
    ASSERT_TRUE(corrector.IsLoaded());
    qor::FrameCVImpl frame(cv::Mat(2, 3, CV_16U, cv::Scalar(100)));
    corrector(frame);
    // 100 - 150 and 100 - 65535 stop at 0 instead of wrapping round to large values.
    EXPECT_EQ(Pixels(frame), (std::vector<std::uint16_t>{100, 50, 0, 0, 0, 99}));

    // A 16-bit camera frame gets the result copied back; packed 12-bit frames are refused.
    const auto camera = UniformFrame(FlyCapture2::PIXEL_FORMAT_RAW16, 3, 2, 100);
    corrector(*camera);
    EXPECT_EQ(Pixels(*camera), (std::vector<std::uint16_t>{100, 50, 0, 0, 0, 99}));
    EXPECT_THROW(corrector(*UniformFrame(FlyCapture2::PIXEL_FORMAT_RAW12, 6, 1, 100)), ExceptionImpl);
}

TEST(DarkCurrentCorrector, LoadFailures)
{
    qortest::TempDir dir;
    const std::string path = DarkFile(dir);
    // Each failing load starts from a loaded corrector, so the checks of IsLoaded show that the
    // old data is given up.
    DarkCurrentCorrector corrector = Loaded(path);
    ExpectFailure(
        [&] {
            std::ifstream in(path, std::ios::binary);
            // Two rows of three 16-bit values need 12 bytes, so 11 is refused as a size.
            corrector.Load(in, 2, 3, 11);
        },
        "Cannot read Dark Current Correction data: file size is invalid!");
    EXPECT_FALSE(corrector.IsLoaded());

    corrector = Loaded(path);
    ExpectFailure(
        [&] {
            std::ifstream in(path, std::ios::binary);
            // Here 3 * 3 * 2 = 18 agrees with the dimensions, so the size is accepted and the
            // failure comes from reading.
            corrector.Load(in, 3, 3, 18); // the file holds only 12 bytes
        },
        "Cannot read Dark Current Correction data: stream error!");
    EXPECT_FALSE(corrector.IsLoaded());

    corrector = Loaded(path);
    std::ifstream closed;
    // A stream that was never opened is no error: Load returns without throwing but still leaves
    // the corrector unloaded.
    corrector.Load(closed, 2, 3, 12);
    EXPECT_FALSE(corrector.IsLoaded());

    qor::FrameCVImpl frame(cv::Mat(2, 3, CV_16U, cv::Scalar(100)));
    ExpectFailure([&] { corrector(frame); }, "Dark current was not loaded!");
    corrector = Loaded(path);
    // Four pixels against a dark image of six: the frame's shape has to match the loaded one.
    qor::FrameCVImpl small(cv::Mat(2, 2, CV_16U, cv::Scalar(100)));
    ExpectFailure([&] { corrector(small); }, "Invalid dark current format!");
}

TEST(DarkCurrentCorrector, SaveWritesWhatWasReadAndSetReplacesValues)
{
    qortest::TempDir dir;
    const std::string path = DarkFile(dir);
    DarkCurrentCorrector corrector = Loaded(path);
    {
        // The inner block closes the file, so its content is flushed before it is read back.
        std::fstream out(dir.file("copy.raw"), std::ios::binary | std::ios::out | std::ios::trunc);
        corrector.Save(out);
    }
    EXPECT_EQ(qortest::ReadFile(dir.file("copy.raw")), qortest::ReadFile(path));

    const std::uint16_t values[6] = {1, 2, 3, 4, 5, 6};
    // Set receives a bare pointer without a count, so the array must hold as many values as the
    // loaded image, here six.
    corrector.Set(values);
    qor::FrameCVImpl frame(cv::Mat(2, 3, CV_16U, cv::Scalar(10)));
    corrector(frame);
    EXPECT_EQ(Pixels(frame), (std::vector<std::uint16_t>{9, 8, 7, 6, 5, 4}));
}

TEST(DarkCurrentCorrector, CorrectsAStackFrameByFrameInPlace)
{
    qortest::TempDir dir;
    const DarkCurrentCorrector corrector = Loaded(DarkFile(dir));
    const auto stack =
        StackOf({CvFrame(cv::Mat(2, 3, CV_16U, cv::Scalar(200))), CvFrame(cv::Mat(2, 3, CV_16U, cv::Scalar(300))),
                 CvFrame(cv::Mat(2, 3, CV_16U, cv::Scalar(400)))});
    corrector(*stack);
    // The last frame of 400 becomes 400 - 50 = 350 at the second pixel and 0 where the dark value
    // is 65535.
    EXPECT_EQ(Pixels(*stack->Frame(2)), (std::vector<std::uint16_t>{400, 350, 300, 250, 0, 399}));
    EXPECT_EQ(At(stack->GetReadyMat(0), 0, 1), 150); // the matrices share the frames' pixels

    // The first failing frame ends the loop; the frames before it stay corrected.
    const auto mixed =
        StackOf({CvFrame(cv::Mat(2, 3, CV_16U, cv::Scalar(200))), CvFrame(cv::Mat(1, 1, CV_16U, cv::Scalar(5))),
                 CvFrame(cv::Mat(2, 3, CV_16U, cv::Scalar(200)))});
    EXPECT_THROW(corrector(*mixed), ExceptionImpl);
    // The dark value at row 0, column 1 is 50, so 150 shows a corrected first frame and 200 a
    // third frame that was never reached.
    EXPECT_EQ(mixed->Frame(0)->GetPixel(0, 1), 150);
    EXPECT_EQ(mixed->Frame(2)->GetPixel(0, 1), 200);
}
