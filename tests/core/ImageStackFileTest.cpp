/*
 * Pins down the on-disk format of an image stack and what Load and Save do when something goes
 * wrong. Stacks built in memory are saved to a temporary folder, compared byte by byte with
 * hand-assembled strings, and loaded back. Two forms exist: the path form has a 16-byte header
 * followed by pixels, the stream form adds a frame count after the header. Damaged input is
 * written by hand and loaded into a filled stack, whose content must survive each refusal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "StackFixtures.h"
#include "support/TempDir.h"

using namespace stackfixtures;
using FlyCapture2::PIXEL_FORMAT_RAW12;
using FlyCapture2::PIXEL_FORMAT_RAW8;
using qor::ExceptionImpl;
using qor::ImageStackImpl;

namespace {

// Shifts out the lowest byte first, so the expected bytes are little-endian whatever the host's
// own order: U32(9) is 09 00 00 00. The result holds zero bytes, which is why it is built from a
// list of characters and not from a C string.
std::string U32(std::uint32_t v)
{
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

// Consecutive values make each pixel's position visible, so swapped rows or a shifted read change
// the comparison.
std::vector<std::uint16_t> Ramp(std::size_t count, std::uint16_t first)
{
    std::vector<std::uint16_t> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = std::uint16_t(first + i);
    return values;
}

// Two 8-bit 4 x 8 frames (width 4, height 8) holding 0..31 and 100..131, serial 9.
std::shared_ptr<ImageStackImpl> EightBitStack()
{
    return StackOf(
        {CameraFrame(PIXEL_FORMAT_RAW8, 4, 8, Ramp(32, 0)), CameraFrame(PIXEL_FORMAT_RAW8, 4, 8, Ramp(32, 100))}, true,
        9);
}

// The same 64 bytes EightBitStack holds, built without any frame class. Values above 127 pass
// through char with their bit pattern intact, so the last one, 131, is stored as 0x83.
std::string EightBitPixels()
{
    std::string pixels;
    for (int i = 0; i < 32; ++i)
        pixels += char(i);
    for (int i = 0; i < 32; ++i)
        pixels += char(100 + i);
    return pixels;
}

// The ASSERT lines leave this helper alone and not the calling test. The last pixel of the second
// frame serves as probe: row 7, column 3 of a width of 4 is index 7 x 4 + 3 = 31, and 100 + 31 =
// 131. Eight-bit pixels stay unscaled.
void ExpectEightBitStack(const ImageStackImpl& stack)
{
    ASSERT_EQ(stack.Size(), 2u);
    EXPECT_EQ(stack.Height(), 8u);
    EXPECT_EQ(stack.Width(), 4u);
    EXPECT_EQ(stack.BPP(), 8u);
    EXPECT_EQ(stack.Serial(), 9u);
    const auto frame = std::dynamic_pointer_cast<qor::FrameFlyCapImpl>(stack.Frame(1));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetImage().GetPixelFormat(), PIXEL_FORMAT_RAW8);
    EXPECT_EQ(static_cast<const unsigned char*>(frame->GetData())[31], 131);
    EXPECT_EQ(stack.GetReadyMat(1).at<std::uint8_t>(7, 3), 131);
}

} // namespace

TEST(ImageStackFile, PathFormIsHeaderAndFramesByteForByte)
{
    qortest::TempDir dir;
    EightBitStack()->Save(dir.file("s.stack"));
    const std::string bytes = qortest::ReadFile(dir.file("s.stack"));
    EXPECT_EQ(bytes.size(), 80u);
    // Header fields in order are height, width, bits per pixel and serial. No frame count is
    // stored, so the loader has to get it from the length: (80 - 16) / 32 = 2.
    EXPECT_EQ(bytes, U32(8) + U32(4) + U32(8) + U32(9) + EightBitPixels());

    ImageStackImpl loaded;
    loaded.Load(dir.file("s.stack"));
    ExpectEightBitStack(loaded);
    // The pixels of a loaded frame sit in a buffer that the camera SDK did not allocate.
    EXPECT_FALSE(std::dynamic_pointer_cast<qor::FrameFlyCapImpl>(loaded.Frame(0))->SdkOwnsBuffer());
}

TEST(ImageStackFile, StreamFormCarriesTheFrameCount)
{
    qortest::TempDir dir;
    {
        // The inner block closes the stream, which flushes it before the file is read back.
        std::ofstream out(dir.file("s.bin"), std::ios::binary);
        out << "xy"; // the stream form starts at the stream's position
        EightBitStack()->Save(out);
    }
    const std::string bytes = qortest::ReadFile(dir.file("s.bin"));
    EXPECT_EQ(bytes, "xy" + U32(8) + U32(4) + U32(8) + U32(9) + U32(2) + EightBitPixels());

    std::ifstream in(dir.file("s.bin"), std::ios::binary);
    // Loading must begin at the current position too, or "xy" would be taken for the height.
    in.seekg(2);
    ImageStackImpl loaded;
    loaded.Load(in);
    ExpectEightBitStack(loaded);
}

TEST(ImageStackFile, TwelveBitStackReadsBackScaled)
{
    qortest::TempDir dir;
    const std::vector<std::uint16_t> values = {0, 1, 2048, 4095, 100, 200, 300, 400};
    StackOf({CameraFrame(PIXEL_FORMAT_RAW12, 4, 2, values), CameraFrame(PIXEL_FORMAT_RAW12, 4, 2, Ramp(8, 7))})
        ->Save(dir.file("s12"));
    // Eight pixels of 12 bits pack into 12 bytes, and the file keeps them packed: 16 + 24 = 40
    // bytes.
    EXPECT_EQ(boost::filesystem::file_size(dir.file("s12")), 16u + 2 * 12);

    ImageStackImpl loaded;
    loaded.Load(dir.file("s12"));
    EXPECT_EQ(loaded.BPP(), 12u);
    EXPECT_EQ(loaded.Frame(0)->GetDataSize(), 12u);
    // Pixels leave the file as packed 12-bit values and are scaled by 16 on conversion: 4095
    // becomes 65520. The last ramp value is 7 + 7 = 14.
    EXPECT_EQ(At(loaded.GetReadyMat(0), 0, 3), 4095 * 16);
    EXPECT_EQ(At(loaded.GetReadyMat(1), 1, 3), 14 * 16);
}

TEST(ImageStackFile, EmptyStacksSaveTheHeaderAlone)
{
    qortest::TempDir dir;
    ImageStackImpl empty;
    empty.SetSerial(5);
    empty.Save(dir.file("e"));
    // With no frame to take a size or depth from, the first three fields are zero, yet the serial
    // is kept. Load has to accept this header, although zero sizes followed by pixel data are
    // refused in the tests below.
    EXPECT_EQ(qortest::ReadFile(dir.file("e")), U32(0) + U32(0) + U32(0) + U32(5));
    {
        std::ofstream out(dir.file("es"), std::ios::binary);
        empty.Save(out);
    }
    // The stream form ends in a frame count of zero, 20 bytes in all.
    EXPECT_EQ(qortest::ReadFile(dir.file("es")), U32(0) + U32(0) + U32(0) + U32(5) + U32(0));

    ImageStackImpl loaded;
    loaded.Load(dir.file("e"));
    EXPECT_EQ(loaded.Size(), 0u);
    EXPECT_EQ(loaded.Serial(), 5u);
    std::ifstream in(dir.file("es"), std::ios::binary);
    loaded.Load(in);
    EXPECT_EQ(loaded.Size(), 0u);
}

TEST(ImageStackFile, LoadReplacesAndKeepsFileOrderWhenSorted)
{
    qortest::TempDir dir;
    // Loaded frames carry no stamp: the stable sort keeps file order with or without the flag.
    StackOf({UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 3, 30), UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 1, 10),
             UniformFrame(PIXEL_FORMAT_RAW8, 2, 2, 2, 20)},
            true, 1)
        ->Save(dir.file("o"));
    for (bool presorted : {false, true}) {
        // Starts from one 6 x 6 16-bit frame, so a size, depth or frame left over from before the
        // load would be noticed.
        const auto stack = StackOf({UniformFrame(FlyCapture2::PIXEL_FORMAT_RAW16, 6, 6, 9)});
        if (presorted)
            stack->SetStackSorted();
        stack->Load(dir.file("o"));
        EXPECT_EQ(stack->Size(), 3u);
        EXPECT_EQ(stack->Width(), 2u);
        EXPECT_EQ(stack->BPP(), 8u);
        EXPECT_EQ(stack->Serial(), 1u);
        // Expected values run 3, 1, 2, the order of the file: for i = 0, (0 + 2) % 3 + 1 = 3.
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(stack->GetReadyMat(i).at<std::uint8_t>(0, 0), (i + 2) % 3 + 1) << i;
    }
}

TEST(ImageStackFile, DeprecatedLengthIsRefusedWithCode10)
{
    qortest::TempDir dir;
    const std::string path = dir.file("old");
    // The header alone is well formed, and the remaining 129023984 bytes divide evenly into frames
    // of 4 bytes. The total length is thus what leads to the refusal, under a code of its own that
    // callers can tell apart.
    qortest::WriteFile(path, U32(2) + U32(2) + U32(8) + U32(1));
    boost::filesystem::resize_file(path, 129024000); // sparse: cheap to make
    ImageStackImpl stack;
    try {
        stack.Load(path);
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_EQ(e.type(), qor::DeprecatedImageStack);
    }
    EXPECT_EQ(stack.Size(), 0u);
}

TEST(ImageStackFile, DamagedFilesAreRefusedNamingTheFile)
{
    qortest::TempDir dir;
    const std::string header = U32(2) + U32(4) + U32(8) + U32(1); // frames of 8 bytes
    // Each row breaks one rule. In "bpp-10" the 10 bytes match 2 x 4 pixels of 10 bits, leaving
    // the depth as the reason; "partial-frame" holds one and a half frames; in "huge-frame" the
    // frame size exceeds 64 bits, so a wrapped product must not pass for a small one.
    const struct {
        const char* name;
        std::string bytes;
    } table[] = {
        {"short-header", std::string(10, '\0')},
        {"width-0", U32(2) + U32(0) + U32(8) + U32(1) + std::string(8, 'a')},
        {"height-0", U32(0) + U32(4) + U32(8) + U32(1) + std::string(8, 'a')},
        {"bpp-10", U32(2) + U32(4) + U32(10) + U32(1) + std::string(10, 'a')},
        {"bpp-0", U32(2) + U32(4) + U32(0) + U32(1) + std::string(8, 'a')},
        {"partial-frame", header + std::string(12, 'a')},
        {"less-than-a-frame", header + std::string(7, 'a')},
        {"huge-frame", U32(0xFFFFFFFF) + U32(0xFFFFFFFF) + U32(16) + U32(1) + std::string(8, 'a')},
    };
    // One stack goes through all rows and is checked after each, so Load has to validate before it
    // replaces anything.
    const auto before = EightBitStack();
    for (const auto& row : table) {
        const std::string path = dir.file(row.name);
        qortest::WriteFile(path, row.bytes);
        try {
            before->Load(path);
            ADD_FAILURE() << row.name;
        } catch (const ExceptionImpl& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        ExpectEightBitStack(*before);
    }
    try {
        before->Load(dir.file("missing"));
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_EQ(std::string(e.what()), "Stack not found: " + dir.file("missing"));
    }
}

TEST(ImageStackFile, DamagedStreamsAreRefused)
{
    qortest::TempDir dir;
    const std::string header = U32(2) + U32(4) + U32(8) + U32(1);
    // The stored count is checked against the data: "count-beyond-data" promises 3 x 8 = 24 bytes
    // and has 16, and the product in "count-overflow" no longer fits 32 bits. "bpp-24" has exactly
    // the 24 bytes its header asks for, so its depth is what gets refused.
    const struct {
        const char* name;
        std::string bytes;
    } table[] = {
        {"no-count", header},
        {"short-header", U32(2) + U32(4)},
        {"count-beyond-data", header + U32(3) + std::string(16, 'a')},
        {"count-overflow", header + U32(0xFFFFFFFF) + std::string(16, 'a')},
        {"frame-size-0", U32(0) + U32(4) + U32(8) + U32(1) + U32(1) + std::string(8, 'a')},
        {"bpp-24", U32(2) + U32(4) + U32(24) + U32(1) + U32(1) + std::string(24, 'a')},
    };
    const auto before = EightBitStack();
    for (const auto& row : table) {
        qortest::WriteFile(dir.file(row.name), row.bytes);
        std::ifstream in(dir.file(row.name), std::ios::binary);
        EXPECT_THROW(before->Load(in), ExceptionImpl) << row.name;
        ExpectEightBitStack(*before);
    }
}

TEST(ImageStackFile, SaveFailuresRaise)
{
    qortest::TempDir dir;
    try {
        // Save does not create folders, so a missing parent makes opening the file fail.
        EightBitStack()->Save(dir.file("missing-folder/s"));
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to create a file"), std::string::npos);
    }

    // The second frame has no pixels, which Save notices when it reaches that frame.
    const auto emptyFrame = StackOf({CvFrame(cv::Mat(2, 2, CV_8U, cv::Scalar(1))), CvFrame(cv::Mat())});
    try {
        emptyFrame->Save(dir.file("e"));
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Image stack buffer is empty");
    }
    // A failed save leaves what it had written: 16 + 4 bytes.
    EXPECT_EQ(qortest::ReadFile(dir.file("e")).size(), 16u + 4u); // the header and the first frame

    // This Linux device opens normally and fails writes as a full disk does. With 80 bytes the
    // error may surface only when the buffer is flushed, so Save must look at the stream after
    // that. Systems without the device skip this part.
    if (boost::filesystem::exists("/dev/full")) {
        try {
            EightBitStack()->Save("/dev/full");
            FAIL() << "no exception";
        } catch (const ExceptionImpl& e) {
            EXPECT_STREQ(e.what(), "Failed to write data to the file: /dev/full");
        }
    }

    // A stream that was never opened fails each write. Save has no path to name here, so the
    // message ends without one.
    std::ofstream closed;
    try {
        EightBitStack()->Save(closed);
        FAIL() << "no exception";
    } catch (const ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Failed to write data to the file");
    }
}
