/*
 * Exercises the merge of several exposures of the same frames into one 16-bit stack. After Clear,
 * the number of stacks and the exposure and gain texts are set, and then one stack per exposure is
 * pushed; the last one completes the merge. A pixel's weight comes from the first frame of its
 * stack and applies to that pixel in the later frames too. The stacks share running sums, so a
 * refused push must leave them untouched. The later tests cover the .hdrstack file and how a
 * failed Load keeps the previous merge.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "StackFixtures.h"
#include "core/HdrImageStackImpl.h"
#include "support/TempDir.h"

#include <boost/filesystem/operations.hpp>

using namespace stackfixtures;
using FlyCapture2::PIXEL_FORMAT_RAW12;
using FlyCapture2::PIXEL_FORMAT_RAW16;
using qor::ExceptionImpl;
using qor::HdrImageStackImpl;

namespace {

// A 12-bit stack pushed unscaled, as the grabber does in multi-exposure mode: one 4 x 2 frame per
// value list.
std::shared_ptr<qor::ImageStackImpl> Stack12(const std::vector<std::vector<std::uint16_t>>& frames)
{
    std::vector<qor::IFramePtr> list;
    for (const auto& values : frames)
        list.push_back(CameraFrame(PIXEL_FORMAT_RAW12, 4, 2, values));
    return StackOf(list, false);
}

std::vector<std::uint16_t> Filled(std::uint16_t value)
{
    // One value for each of the 4 x 2 pixels.
    return std::vector<std::uint16_t>(8, value);
}

void Prepare(HdrImageStackImpl& hdr, const std::vector<std::string>& exposures, const std::vector<std::string>& gains)
{
    // Clear drops earlier parameters, so it comes first. The count is set before the texts because
    // they are checked against it.
    hdr.Clear();
    hdr.SetStacksRequired(static_cast<std::uint8_t>(exposures.size()));
    hdr.setAcquisitionParams(exposures, gains);
}

} // namespace

TEST(HdrImageStackImpl, WeightTable)
{
    const HdrImageStackImpl hdr;
    EXPECT_EQ(hdr.Weight(0), 0.0f);
    // The lower half follows 1 - (1 - v / 2048)^2, for 512 1 - 0.75^2 = 0.4375, and from 2048 on
    // the weight is 1. Dark, noisy pixels thus count less.
    EXPECT_EQ(hdr.Weight(512), 0.4375f);
    EXPECT_EQ(hdr.Weight(1024), 0.75f);
    EXPECT_EQ(hdr.Weight(1536), 0.9375f);
    EXPECT_EQ(hdr.Weight(2047), 0.9999997615814209f);
    EXPECT_EQ(hdr.Weight(2048), 1.0f);
    EXPECT_EQ(hdr.Weight(4094), 1.0f);
    // The top value means saturation, so its weight falls to that of 1, which is 4095 / 2^22. It
    // is small but not 0, so a pixel saturated in every stack still gets a result. Larger values
    // use this last entry.
    EXPECT_EQ(hdr.Weight(4095), hdr.Weight(1));
    EXPECT_EQ(hdr.Weight(4095), 0.0009763240814208984f);
    EXPECT_EQ(hdr.Weight(65535), hdr.Weight(4095));
}

TEST(HdrImageStackImpl, ExposureFactorsFromTexts)
{
    HdrImageStackImpl hdr;
    // Leading blanks and a trailing unit are accepted. A gain of 0 leaves the exposure as it is.
    Prepare(hdr, {"1000", " 2000ms"}, {"0", "0"});
    EXPECT_EQ(hdr.ExposureFactors(), (std::vector<float>{1000.0f, 2000.0f}));
    EXPECT_EQ(hdr.MaxFactor(), 2000.0f);
    // Gain is in decibels and multiplies the exposure by 10^(gain / 20), so 100 at 20 dB counts as
    // 100 x 10 = 1000.
    Prepare(hdr, {"100"}, {"20"});
    EXPECT_FLOAT_EQ(hdr.ExposureFactors()[0], 1000.0f);

    // Too few texts: the parameters stay invalid and pushes are ignored.
    hdr.Clear();
    hdr.SetStacksRequired(2);
    hdr.setAcquisitionParams({"1000"}, {"0", "0"});
    hdr.PushStack(Stack12({Filled(2048)}));
    EXPECT_EQ(hdr.Size(), 0u);
    EXPECT_TRUE(hdr.Stacks().empty());

    // Text that does not start with a number, or is empty, throws the standard exception and not
    // an ExceptionImpl.
    EXPECT_THROW(hdr.setAcquisitionParams({"fast", "1"}, {"0", "0"}), std::invalid_argument);
    EXPECT_THROW(hdr.setAcquisitionParams({"1", "1"}, {"0", ""}), std::invalid_argument);
    hdr.PushStack(Stack12({Filled(2048)})); // a failed conversion leaves the parameters invalid
    EXPECT_TRUE(hdr.Stacks().empty());
}

TEST(HdrImageStackImpl, OneStackScalesByTheWeightOfItsFirstFrame)
{
    HdrImageStackImpl hdr;
    Prepare(hdr, {"500"}, {"3"});
    // With one stack the exposure and the weight cancel out, which leaves 16 x value; the first
    // frame's saturated last pixel still works because its weight is not 0.
    hdr.PushStack(Stack12({{0, 1, 100, 2047, 2048, 3000, 4094, 4095}, {9, 9, 9, 9, 9, 9, 9, 4000}}));
    ASSERT_TRUE(hdr.IsReady());
    EXPECT_EQ(hdr.Size(), 2u);
    EXPECT_EQ(hdr.BPP(), 12u);
    const cv::Mat first = hdr.GetReadyMat(0), second = hdr.GetReadyMat(1);
    ASSERT_EQ(first.type(), CV_16UC1);
    const std::uint16_t expectedFirst[8] = {0, 16, 1600, 32752, 32768, 48000, 65504, 65520};
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(At(first, p / 4, p % 4), expectedFirst[p]) << p;
        // Pixel 0 is 0 in the first frame and so has weight 0; the sum is 0 and the 9 in this
        // frame is lost. The others give 9 x 16 = 144 and 4000 x 16 = 64000.
        EXPECT_EQ(At(second, p / 4, p % 4), p == 0 ? 0 : p == 7 ? 64000 : 144) << p;
    }
}

TEST(HdrImageStackImpl, TwoExposuresAgainstHandValues)
{
    HdrImageStackImpl hdr;
    Prepare(hdr, {"1000", "2000"}, {"0", "0"});
    // First frames 2048 everywhere (weight 1): the shorter exposure counts twice.
    hdr.PushStack(Stack12({Filled(2048), {100, 3000, 0, 0, 0, 0, 0, 4095}}));
    EXPECT_FALSE(hdr.IsReady());
    hdr.PushStack(Stack12({Filled(2048), {400, 1000, 0, 0, 0, 0, 0, 0}}));
    ASSERT_TRUE(hdr.IsReady());
    // The factor is the largest exposure over the stack's own, 2000 / 1000 = 2, so 16 x (2 x 2048
    // + 2048) / 3 = 32768.
    EXPECT_EQ(At(hdr.GetReadyMat(0), 0, 0), 32768);
    const cv::Mat merged = hdr.GetReadyMat(1);
    EXPECT_EQ(At(merged, 0, 0), 3200);  // 16 x (2 x 100 + 400) / 3
    EXPECT_EQ(At(merged, 0, 1), 37333); // 16 x (2 x 3000 + 1000) / 3, rounded
    // The 4095 here keeps its full weight, as only the first frame, with 2048 at this pixel,
    // decides on it.
    EXPECT_EQ(At(merged, 1, 3), 43680); // 16 x (2 x 4095) / 3
    EXPECT_EQ(hdr.StacksPushed(), 2u);
}

TEST(HdrImageStackImpl, ValuesBeyondTheWeightTableAreClamped)
{
    HdrImageStackImpl hdr;
    Prepare(hdr, {"1000", "1000"}, {"0", "0"});
    // RAW16 frames can carry values above 4095, which would lie outside the weight table.
    hdr.PushStack(StackOf({UniformFrame(PIXEL_FORMAT_RAW16, 4, 2, 5000)}));
    hdr.PushStack(StackOf({UniformFrame(PIXEL_FORMAT_RAW16, 4, 2, 3000)}));
    // 5000 weighs like 4095 (4095 / 2^22): 16 x (5000 w + 3000) / (w + 1) = 48031.2
    EXPECT_EQ(At(hdr.GetReadyMat(0), 1, 2), 48031);
}

TEST(HdrImageStackImpl, RefusedPushes)
{
    HdrImageStackImpl hdr;
    Prepare(hdr, {"1000", "1000"}, {"0", "0"});
    EXPECT_THROW(hdr.PushStack(nullptr), ExceptionImpl);
    EXPECT_THROW(hdr.PushStack(StackOf({UniformFrame(FlyCapture2::PIXEL_FORMAT_RAW8, 4, 2, 1)})), ExceptionImpl);
    // The first accepted stack fixes the frame count and size that the next ones must match.
    hdr.PushStack(Stack12({Filled(2048), Filled(5)}));
    EXPECT_THROW(hdr.PushStack(Stack12({Filled(2048)})), ExceptionImpl); // fewer frames
    EXPECT_THROW(hdr.PushStack(StackOf(
                     {UniformFrame(PIXEL_FORMAT_RAW12, 6, 2, 1), UniformFrame(PIXEL_FORMAT_RAW12, 6, 2, 1)}, false)),
                 ExceptionImpl); // other size
    hdr.PushStack(Stack12({Filled(2048), Filled(7)}));
    ASSERT_TRUE(hdr.IsReady());
    // Once the count is reached the sums have been turned into the result, so a further stack
    // could no longer be added correctly.
    EXPECT_THROW(hdr.PushStack(Stack12({Filled(2048), Filled(9)})), ExceptionImpl); // beyond the count
    EXPECT_EQ(hdr.StacksPushed(), 2u);
    // 16 x (5 + 7) / 2 = 96: neither the refused stacks before nor the surplus one left a trace in
    // the sums.
    EXPECT_EQ(At(hdr.GetReadyMat(1), 0, 0), 96);

    hdr.Clear();
    hdr.PushStack(Stack12({Filled(2048), Filled(9)})); // no parameters after Clear: ignored
    EXPECT_EQ(hdr.StacksPushed(), 0u);
    EXPECT_TRUE(hdr.Stacks().empty());
    EXPECT_THROW(hdr.GetReadyMat(0), std::out_of_range);
}

TEST(HdrImageStackImpl, IncompleteMergeAnswersTheSumsAfterTheWait)
{
    HdrImageStackImpl hdr;
    // GetReadyMat waits for the merge to complete, and here it never does; a short limit keeps the
    // test quick.
    hdr.SetReadyTimeout(std::chrono::milliseconds(5));
    Prepare(hdr, {"1000", "1000"}, {"0", "0"});
    hdr.PushStack(Stack12({Filled(2048)}));
    const cv::Mat sums = hdr.GetReadyMat(0);
    EXPECT_EQ(sums.type(), CV_32FC1);
    // The running sum as it stands, 2048 x weight 1 x factor 1, neither divided by the total
    // weight nor scaled by 16. Callers must check the type or IsReady before treating it as
    // pixels.
    EXPECT_EQ(sums.at<float>(0, 0), 2048.0f);
    EXPECT_THROW(hdr.GetReadyMat(1), std::out_of_range);
    qortest::TempDir dir;
    EXPECT_THROW(hdr.Save(dir.file("h")), ExceptionImpl);
    // Save has to refuse before it opens the file, or an empty one would remain.
    EXPECT_FALSE(boost::filesystem::exists(dir.file("h.hdrstack")));
    // Frame and Clone offer nothing for this kind of stack and answer null, so callers must test
    // the result.
    EXPECT_EQ(hdr.Frame(0), nullptr);
    EXPECT_EQ(hdr.Clone(), nullptr);
}

namespace {

// A ready merge of 2 stacks of 3 frames of 4 x 2 pixels at 12 bits.
void MakeReady(HdrImageStackImpl& hdr)
{
    // The first frames hold 2048 and 3000, both of weight 1, which leaves the factors 2 and 1: the
    // second frame becomes 16 x (2 x 100 + 400) / 3 = 3200.
    Prepare(hdr, {"1000", "2000"}, {"0", "0"});
    hdr.PushStack(Stack12({Filled(2048), Filled(100), {1, 2, 3, 4, 5, 6, 7, 8}}));
    hdr.PushStack(Stack12({Filled(3000), Filled(400), Filled(8)}));
}

std::string MatBytes(const cv::Mat& mat)
{
    // Reads straight through from row 0, so the matrix must be continuous, without gaps between
    // rows.
    return std::string(mat.ptr<char>(), mat.total() * mat.elemSize());
}

} // namespace

TEST(HdrImageStackImpl, FilesAreToldFromPlainStackFilesByTheirStart)
{
    qortest::TempDir dir;
    HdrImageStackImpl hdr;
    MakeReady(hdr);
    hdr.Save(dir.file("h"));
    // The plain stack is written under the name as given, while the merge adds .hdrstack. The test
    // below goes by content, so the name plays no part.
    hdr.Stacks()[0]->Save(dir.file("plain"));
    EXPECT_TRUE(HdrImageStackImpl::IsMultiExposureFile(dir.file("h.hdrstack")));
    EXPECT_FALSE(HdrImageStackImpl::IsMultiExposureFile(dir.file("plain")));
    // A file that cannot be read answers false instead of throwing.
    EXPECT_FALSE(HdrImageStackImpl::IsMultiExposureFile(dir.file("missing")));
    // Cut inside the first plain stack's header.
    qortest::WriteFile(dir.file("cut"), qortest::ReadFile(dir.file("h.hdrstack")).substr(0, 30));
    EXPECT_FALSE(HdrImageStackImpl::IsMultiExposureFile(dir.file("cut")));
}

TEST(HdrImageStackImpl, HdrstackFileByteForByteAndBack)
{
    qortest::TempDir dir;
    HdrImageStackImpl hdr;
    MakeReady(hdr);
    hdr.Save(dir.file("h"));
    const std::string bytes = qortest::ReadFile(dir.file("h.hdrstack"));
    // 18 bytes of header, two nested stacks of 56 bytes, and three merged frames of 4 x 2 x 2 = 16
    // bytes: 18 + 112 + 48 = 178.
    ASSERT_EQ(bytes.size(), 178u);

    {
        // The inner scope closes the stream, so its bytes are on disk before the file is read
        // back.
        std::ofstream stacks(dir.file("stacks"), std::ios::binary);
        hdr.Stacks()[0]->Save(stacks);
        hdr.Stacks()[1]->Save(stacks);
    }
    // The explicit length keeps the zero bytes; without it the string would end at the first one.
    const std::string header("\x02\x03\x02\0\0\0\x04\0\0\0\x0c\0\0\0\0\0\0\0", 18);
    EXPECT_EQ(bytes, header + qortest::ReadFile(dir.file("stacks")) + MatBytes(hdr.GetReadyMat(0)) +
                         MatBytes(hdr.GetReadyMat(1)) + MatBytes(hdr.GetReadyMat(2)));

    HdrImageStackImpl loaded;
    try {
        // Save adds the extension but Load does not, so the name has to be given in full.
        loaded.Load(dir.file("h"));
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_EQ(std::string(e.what()), "Stack not found: " + dir.file("h"));
    }
    loaded.Load(dir.file("h.hdrstack"));
    ASSERT_TRUE(loaded.IsReady());
    EXPECT_EQ(loaded.Size(), 3u);
    EXPECT_EQ(loaded.BPP(), 12u);
    EXPECT_EQ(loaded.Width(), 4u);
    ASSERT_EQ(loaded.Stacks().size(), 2u);
    // The nested stacks are restored as well, and their 12-bit frames are served scaled by 16.
    EXPECT_EQ(At(loaded.Stacks()[1]->GetReadyMat(1), 0, 0), 400 * 16);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(loaded.GetReadyMat(i).type(), CV_16UC1);
        EXPECT_EQ(cv::norm(loaded.GetReadyMat(i), hdr.GetReadyMat(i), cv::NORM_INF), 0) << i;
    }
    loaded.PushStack(Stack12({Filled(2048), Filled(1), Filled(1)})); // a loaded merge takes no pushes
    EXPECT_EQ(loaded.StacksPushed(), 2u);

    std::ifstream in(dir.file("h.hdrstack"), std::ios::binary);
    HdrImageStackImpl streamed;
    streamed.Load(in);
    // The last pixel of the third frame, 16 x (2 x 8 + 8) / 3 = 128, also comes out of a stream.
    EXPECT_EQ(At(streamed.GetReadyMat(2), 1, 3), At(hdr.GetReadyMat(2), 1, 3));
}

TEST(HdrImageStackImpl, DamagedHdrstackFilesAreRefused)
{
    qortest::TempDir dir;
    HdrImageStackImpl source;
    MakeReady(source);
    source.Save(dir.file("good"));
    const std::string good = qortest::ReadFile(dir.file("good.hdrstack"));
    std::string bpp = good;
    // Byte 10 of the header holds the bits per pixel, 12 in the good file.
    bpp[10] = 10;
    std::string count = good;
    // Skips the 18-byte file header; the frame count lies 16 bytes into the nested stack, which
    // now promises more frames than follow.
    count[18 + 16] = 9; // the first nested stack claims 9 frames
    const struct {
        const char* name;
        std::string bytes;
    } table[] = {
        {"empty", ""},
        {"short-header", good.substr(0, 12)},
        {"bpp-10", bpp},
        {"nested-count", count},
        {"nested-short", good.substr(0, 18 + 30)},
        {"merged-short", good.substr(0, good.size() - 1)},
    };
    // Loaded into again and again while already holding a merge, so each damaged file has to be
    // read completely before the old content is replaced.
    HdrImageStackImpl hdr;
    MakeReady(hdr);
    for (const auto& row : table) {
        const std::string path = dir.file(row.name);
        qortest::WriteFile(path, row.bytes);
        try {
            hdr.Load(path);
            ADD_FAILURE() << row.name;
        } catch (const ExceptionImpl& e) {
            // The message must name the file, so that a user can tell which one is damaged.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_EQ(hdr.Size(), 3u);
        EXPECT_EQ(At(hdr.GetReadyMat(1), 0, 0), At(source.GetReadyMat(1), 0, 0));
    }
    EXPECT_THROW(hdr.Save(dir.file("missing-folder/h")), ExceptionImpl);
}
