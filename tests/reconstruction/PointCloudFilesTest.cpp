/*
 * Checks the reading and writing of point cloud files down to the byte: expected contents are put
 * together in memory from headers and records and compared with what Save wrote, and good and
 * malformed bytes are given to Load. The fixture supplies a two-point cloud to save, a cloud to
 * load into and a temporary directory, and its helpers pass the data through files there. The
 * target cloud keeps its state between loads within a test, which is how the tests see that a
 * refused file leaves the earlier points in place. The last tests cover the mapping from name
 * endings to formats, unknown formats and paths that cannot be opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "qor/IFrame.h"
#include "reconstruction/PointCloudFileEndings.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudTestSupport.h"
#include "support/TempDir.h"

// After OpenCV: libtiff marks its own int64 typedef deprecated, which OpenCV's would then trip over.
#include <tiffio.h>

using qor::Point3d;
using qor::PointCloudFormat;
using qor::PointCloudImpl;
using qortest::MakeCloud;
using qortest::ReadFile;
using qortest::WriteFile;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// A z of -1 marks a grid position without measurement. The text formats write it as NaN, and a NaN
// line loads back as a point that compares equal to this one.
const Point3d Invalid{0.0f, 0.0f, -1.0f, 0.0f};

// Copies the object's bytes as they lie in memory, so the argument's type decides the width in the
// file: 0.0 adds eight bytes, a std::uint16_t two, and a plain 65535 would add the four of an int.
template <typename T> void Append(std::string& bytes, const T& value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The width comes first, then the height, four bytes each. Nothing is checked here, so tests can
// also build headers with a zero side or a product that overflows.
std::string SizeHeader(std::uint32_t width, std::uint32_t height)
{
    std::string bytes;
    Append(bytes, width);
    Append(bytes, height);
    return bytes;
}

// 24 bytes, three doubles without the point's fourth value. SD2 uses the same record followed by a
// two-byte intensity.
std::string BinRecord(double x, double y, double z)
{
    std::string bytes;
    Append(bytes, x);
    Append(bytes, y);
    Append(bytes, z);
    return bytes;
}

// PCM stores the whole Point3d, so unlike the other formats it keeps the fourth value.
std::string PcmRecord(const Point3d& point)
{
    std::string bytes;
    Append(bytes, point);
    return bytes;
}

// The pixel count is not compared with the size: pixels must hold at least width times height
// values.
qor::IFramePtr Frame16(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& pixels)
{
    return std::make_shared<qor::FrameCVImpl>(width, height, pixels.data(), CV_16U);
}

// The size assertions come first because the loop indexes both vectors with the length of one. A
// failed ASSERT leaves only this function, so the calling test carries on after it.
void ExpectSamePoints(const PointCloudImpl& a, const PointCloudImpl& b)
{
    ASSERT_EQ(a.GetWidth(), b.GetWidth());
    ASSERT_EQ(a.GetHeight(), b.GetHeight());
    const std::vector<Point3d>& pa = a;
    const std::vector<Point3d>& pb = b;
    ASSERT_EQ(pa.size(), pb.size());
    for (std::size_t i = 0; i < pa.size(); ++i)
        EXPECT_TRUE(qortest::SamePoint(pa[i], pb[i])) << "point " << i;
}

// GoogleTest builds a new fixture for each test, so files and loaded points never carry over from
// one test to another.
class PointCloudFiles : public testing::Test {
protected:
    // The 2 x 1 cloud of a measured point and a point without measurement.
    std::unique_ptr<PointCloudImpl> pair_ = MakeCloud(2, 1, {{1, 2, 3.25f, 0}, Invalid});
    // Starts as 0 x 0 without points, so size, points and valid count seen after a first load must
    // come from the file.
    PointCloudImpl loaded_{0, 0, nullptr, false};
    qortest::TempDir dir_;

    // The file stays on disk after its content is returned, and tests go on to load it by name.
    // With the default name a second call replaces the first file.
    std::string saved(const PointCloudImpl& cloud, PointCloudFormat format, const std::string& name = "cloud")
    {
        cloud.Save(dir_.file(name), format);
        return ReadFile(dir_.file(name));
    }

    // Writes bytes to a file and loads it into loaded_.
    void load(const std::string& bytes, PointCloudFormat format)
    {
        // A name of its own keeps this from overwriting a file that saved() left under "cloud".
        WriteFile(dir_.file("input"), bytes);
        loaded_.Load(dir_.file("input"), format);
    }
};

} // namespace

TEST_F(PointCloudFiles, PcmHoldsThePointsAsInMemoryAndLoadsBack)
{
    // The 4 in the first point shows that the fourth value survives, and the last point has a z of
    // exactly 0.
    auto cloud = MakeCloud(3, 1, {{1, 2, 3, 4}, Invalid, {-5, 6.5f, 0, 0}});
    const std::string expected =
        SizeHeader(3, 1) + PcmRecord({1, 2, 3, 4}) + PcmRecord(Invalid) + PcmRecord({-5, 6.5f, 0, 0});
    EXPECT_EQ(saved(*cloud, qor::PCM), expected);

    loaded_.Load(dir_.file("cloud"), qor::PCM);
    ExpectSamePoints(loaded_, *cloud);
    // The file holds only size and points, so the count is worked out while loading: z of 3 and z
    // of 0 count, z of -1 does not.
    EXPECT_EQ(loaded_.GetNumberOfValidPoints(), 2);
}

TEST_F(PointCloudFiles, AscWritesFourDecimalsAndNaNLines)
{
    EXPECT_EQ(saved(*pair_, qor::ASC), "2\t1\n1.0000\t2.0000\t3.2500\nNaN\n");
    // The valid-only form drops the NaN line but keeps the header of the full grid, so the header
    // may promise more points than there are lines.
    EXPECT_EQ(saved(*pair_, qor::ASCValidOnly), "2\t1\n1.0000\t2.0000\t3.2500\n");

    // z of exactly 0 is valid in the text formats, any other negative z is not.
    auto cloud = MakeCloud(3, 1, {{12.5f, -0.25f, 0, 0}, {1, 1, -0.5f, 0}, {123456.789f, 0, 1e-5f, 0}});
    // The float nearest to 123456.789 is 123456.7890625, which rounds to .7891; 1e-5 disappears in
    // four decimals.
    EXPECT_EQ(saved(*cloud, qor::ASC), "3\t1\n12.5000\t-0.2500\t0.0000\nNaN\n123456.7891\t0.0000\t0.0000\n");
}

TEST_F(PointCloudFiles, AscLoadsBothPointsAndCountsTheMeasuredLines)
{
    pair_->Save(dir_.file("cloud"), qor::ASC);
    loaded_.Load(dir_.file("cloud"), qor::ASC);
    // The comparison holds because 1, 2 and 3.25 need no more than the four decimals written.
    ExpectSamePoints(loaded_, *pair_);
    EXPECT_EQ(loaded_.GetNumberOfValidPoints(), 1);

    // A valid-only file fills the first grid positions and leaves the rest invalid.
    auto cloud = MakeCloud(2, 2, {Invalid, {1, 2, 3, 0}, Invalid, {4, 5, 6, 0}});
    cloud->Save(dir_.file("valid"), qor::ASCValidOnly);
    loaded_.Load(dir_.file("valid"), qor::ASC);
    // Valid-only lines carry no grid position, so the points from positions 1 and 3 come back at 0
    // and 1.
    ExpectSamePoints(loaded_, *MakeCloud(2, 2, {{1, 2, 3, 0}, {4, 5, 6, 0}, Invalid, Invalid}));
    EXPECT_EQ(loaded_.GetNumberOfValidPoints(), 2);
}

TEST_F(PointCloudFiles, AscWithoutHeaderIsOneRowKeepingItsFirstPoint)
{
    // Three lines without a header give a 3 x 1 cloud. The input also mixes tabs with blanks, ends
    // one line with CR LF and has a fourth number, 77, which is ignored.
    load("1.5\t2\t3\nNaN\n4 5 6 77\r\n", qor::ASC);
    ExpectSamePoints(loaded_, *MakeCloud(3, 1, {{1.5f, 2, 3, 0}, Invalid, {4, 5, 6, 0}}));
    EXPECT_EQ(loaded_.GetNumberOfValidPoints(), 2);

    // A first line of three integers is a point, not a header.
    load("7\t8\t9", qor::ASC);
    // Two numbers would make a header; the third makes this line the only point. Without a header
    // there is no promised count, and the missing line end is accepted.
    ExpectSamePoints(loaded_, *MakeCloud(1, 1, {{7, 8, 9, 0}}));

    // A first line of text is a title.
    load("scan of the plate\n1 2 3\nNaN\n", qor::ASC);
    // The title does not count as a point: two lines remain, hence a width of 2.
    ExpectSamePoints(loaded_, *MakeCloud(2, 1, {{1, 2, 3, 0}, Invalid}));
    EXPECT_EQ(loaded_.GetNumberOfValidPoints(), 1);
}

TEST_F(PointCloudFiles, AscNumbersMayCarryAPlusSign)
{
    // The signs appear on decimals, on an exponent number (+2e1 is 20) and on the ignored fourth
    // column.
    load("2\t1\n+1.5\t+2\t+0.25\n-1 +2e1 3 +7\n", qor::ASC);
    ExpectSamePoints(loaded_, *MakeCloud(2, 1, {{1.5f, 2, 0.25f, 0}, {-1, 20, 3, 0}}));
    // Only one sign may lead a number, so "+-1" makes the whole file invalid.
    EXPECT_THAT([&] { load("1\t1\n+-1 2 3\n", qor::ASC); },
                ThrowsMessage<qor::ExceptionImpl>(StrEq("Invalid point cloud format")));
}

TEST_F(PointCloudFiles, AscCutOffOrEndlessFilesAreRefusedAndStayAsTheyWere)
{
    const std::string format = "Invalid point cloud format";
    // This message belongs to files that stop without a line end before the header's count is
    // reached, such as two points of three, or that stop within the header itself.
    const std::string cut = format + ": the file ends inside its last line";
    // Three of these numbers, two tabs and 400 blanks make a line of 522 characters, which must be
    // refused with the plain message.
    const std::string point(40, '1');
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } table[] = {
        {"empty", "", format},
        {"title only", "a title\n", format},
        {"cut inside the last number", "3\t1\n1\t2\t3\n4\t5\t5.00", cut},
        {"cut inside the header", "2\t1", cut},
        {"no line ends", std::string(100000, '\0'), format},
        {"line longer than a point line", "1\t1\n" + point + "\t" + point + "\t" + point + std::string(400, ' ') + "\n",
         format},
    };
    // Gives loaded_ known points first, so that each refusal below can be checked against them.
    pair_->Save(dir_.file("cloud"), qor::ASC);
    loaded_.Load(dir_.file("cloud"), qor::ASC);
    for (const auto& row : table) {
        WriteFile(dir_.file("input"), row.text);
        EXPECT_THAT([&] { loaded_.Load(dir_.file("input"), qor::ASC); },
                    ThrowsMessage<qor::ExceptionImpl>(StrEq(row.error)))
            << row.name;
        // Loading must not alter the input, even when it is refused.
        EXPECT_EQ(ReadFile(dir_.file("input")), row.text) << row.name;
        ExpectSamePoints(loaded_, *pair_);
    }

    // The whole file, and one holding all points the header gives without a last line end, load.
    load("2\t1\n1\t2\t3\n4\t5\t5.0012", qor::ASC);
    // The conversion copies the points into a vector; index 1 is the point whose line has no end.
    EXPECT_FLOAT_EQ(std::vector<Point3d>(loaded_)[1].z, 5.0012f);
    // The same text two characters shorter still loads: both promised points are there, so the
    // missing line end is no sign of a cut.
    load("2\t1\n1\t2\t3\n4\t5\t5.00", qor::ASC);
    EXPECT_EQ(loaded_.GetNumberOfValidPoints(), 2);
}

TEST_F(PointCloudFiles, AscPlusIAddsTheTextureIntensity)
{
    pair_->SetTexture(Frame16(2, 1, {100, 65535}));
    // The NaN line gets no intensity, so the 65535 of the second pixel does not appear.
    EXPECT_EQ(saved(*pair_, qor::ASCPlusI), "2\t1\n1.0000\t2.0000\t3.2500\t100\nNaN\n");
    EXPECT_EQ(saved(*pair_, qor::ASCPlusIValidOnly), "2\t1\n1.0000\t2.0000\t3.2500\t100\n");

    // The ASC reader ignores the intensity column.
    loaded_.Load(dir_.file("cloud"), qor::ASC);
    // The file on disk is the valid-only one from the second save. Its single line fills position
    // 0, and position 1 becomes invalid because the header still says 2 x 1.
    ExpectSamePoints(loaded_, *MakeCloud(2, 1, {{1, 2, 3.25f, 0}, Invalid}));
}

TEST_F(PointCloudFiles, FormatsWithIntensityNeedA16BitTextureOfTheCloudsSize)
{
    // Each texture breaks one condition. The 8-bit frame has the right size, so only its depth can
    // be refused, and the 1 x 2 frame has the cloud's pixel count, so width and height must be
    // compared one by one.
    const struct {
        qor::IFramePtr texture;
        const char* error;
    } table[] = {
        {nullptr, "Texture is NULL"},
        {std::make_shared<qor::FrameCVImpl>(2, 1, nullptr, CV_8U), "Wrong frame depth"},
        {Frame16(1, 2, {1, 2}), "Wrong frame dimensions"},
        {Frame16(3, 1, {1, 2, 3}), "Wrong frame dimensions"},
    };
    for (const auto& row : table) {
        pair_->SetTexture(row.texture);
        for (const PointCloudFormat format : {qor::ASCPlusI, qor::ASCPlusIValidOnly, qor::SD2}) {
            // The path depends on the format alone and is used again for each texture, so every
            // save must replace the earlier content; appended header lines would break the
            // comparison.
            const std::string path = dir_.file("intensity" + std::to_string(format));
            EXPECT_THAT([&] { pair_->Save(path, format); }, ThrowsMessage<qor::ExceptionImpl>(StrEq(row.error)));
            // The text formats keep their header line, SD2 writes nothing.
            EXPECT_EQ(ReadFile(path), format == qor::SD2 ? "" : "2\t1\n");
        }
    }
}

TEST_F(PointCloudFiles, RawScalesDepthsOverTheNonNegativeRange)
{
    auto cloud = MakeCloud(5, 1, {{0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 4, 0}, Invalid, {9, 9, 0, 0}});
    // The file is the size, the smallest and largest z as doubles, zeros up to byte 4096, then one
    // 16-bit depth per point. Depths are z scaled to 65535 and cut off: with a range of 0 to 4, z
    // = 1 gives 16383.75, stored as 16383, and z = 2 gives 32767. The invalid point gets 65535,
    // and so does z = 0, although it sets the lower end of the range.
    std::string expected = SizeHeader(5, 1);
    Append(expected, 0.0);
    Append(expected, 4.0);
    expected.resize(4096, '\0');
    for (const std::uint16_t depth : {16383, 32767, 65535, 65535, 65535})
        Append(expected, depth);
    EXPECT_EQ(saved(*cloud, qor::RAW), expected);

    // Without any z of at least 0 the range is left at its start values.
    auto none = MakeCloud(2, 1, {Invalid, {1, 1, -3, 0}});
    expected = SizeHeader(2, 1);
    // The minimum starts at the largest double and the maximum at the lowest, so a file without
    // usable depths shows a minimum above its maximum.
    Append(expected, DBL_MAX);
    Append(expected, -DBL_MAX);
    expected.resize(4096, '\0');
    Append(expected, std::uint16_t(65535));
    Append(expected, std::uint16_t(65535));
    EXPECT_EQ(saved(*none, qor::RAW), expected);
}

TEST_F(PointCloudFiles, BinAndSd2HoldDoublesAndLoadBack)
{
    pair_->SetTexture(Frame16(2, 1, {100, 65535}));
    // BIN widens the floats to doubles and keeps the invalid point as 0, 0, -1, so positions in
    // the grid are not lost.
    EXPECT_EQ(saved(*pair_, qor::BIN, "cloud.bin"), SizeHeader(2, 1) + BinRecord(1, 2, 3.25) + BinRecord(0, 0, -1));
    std::string sd2 = SizeHeader(2, 1) + BinRecord(1, 2, 3.25);
    Append(sd2, std::uint16_t(100));
    sd2 += BinRecord(0, 0, -1);
    // SD2 stores an intensity for the invalid point too, where the text format leaves it out.
    Append(sd2, std::uint16_t(65535));
    EXPECT_EQ(saved(*pair_, qor::SD2, "cloud.sd2"), sd2);

    loaded_.Load(dir_.file("cloud.bin"), qor::BIN);
    ExpectSamePoints(loaded_, *pair_);
    EXPECT_EQ(loaded_.GetNumberOfValidPoints(), 1);
    // BIN has no intensities, so loading it does not create a texture.
    EXPECT_EQ(loaded_.GetTexture(), nullptr);

    loaded_.Load(dir_.file("cloud.sd2"), qor::SD2);
    ExpectSamePoints(loaded_, *pair_);
    const qor::IFramePtr texture = loaded_.GetTexture();
    ASSERT_NE(texture, nullptr);
    // The texture from an SD2 file arrives as this frame class, not as the FrameCVImpl it was
    // saved from.
    EXPECT_NE(dynamic_cast<qor::FrameFlyCapImpl*>(texture.get()), nullptr);
    EXPECT_EQ(texture->GetWidth(), 2u);
    EXPECT_EQ(texture->GetHeight(), 1u);
    EXPECT_EQ(texture->GetBitsPerPixel(), 16u);
    std::uint16_t pixels[2];
    texture->GetDataBufferCopy(pixels);
    EXPECT_EQ(pixels[0], 100);
    EXPECT_EQ(pixels[1], 65535);

    // A BIN load keeps the texture the cloud has.
    loaded_.Load(dir_.file("cloud.bin"), qor::BIN);
    EXPECT_NE(loaded_.GetTexture(), nullptr);
}

// Each readable format gives a fresh cloud the saved cloud's size, points, valid-point count and,
// for SD2, texture: nothing is left over from an earlier load or from the cloud that saved it.
TEST_F(PointCloudFiles, EveryReadableFormatLoadsIntoAFreshCloud)
{
    // Every coordinate is exact in a float and has at most four decimals (0.0625 is the finest),
    // so the text format loses nothing. The fourth values are 0 because only PCM would keep them.
    const std::vector<Point3d> points{{1.5f, -2.25f, 3.125f, 0}, Invalid,
                                      {-4, 5, 600.5f, 0},        {7, 8, 0, 0},
                                      {0.0625f, 9, 10, 0},       {-11, -12, 13.75f, 0}};
    const std::vector<std::uint16_t> intensities{10, 20, 30, 40, 50, 65535};
    auto source = MakeCloud(3, 2, points);
    source->SetTexture(Frame16(3, 2, intensities));
    for (const PointCloudFormat format : {qor::PCM, qor::ASC, qor::BIN, qor::SD2}) {
        // Names the format in failures reported from within ExpectSamePoints, which does not know
        // it.
        SCOPED_TRACE(format);
        const std::string path = dir_.file("round-trip" + std::to_string(format));
        source->Save(path, format);
        PointCloudImpl fresh(0, 0, nullptr, false);
        fresh.Load(path, format);
        ExpectSamePoints(fresh, *source);
        EXPECT_EQ(fresh.GetNumberOfValidPoints(), 5);
        const qor::IFramePtr texture = fresh.GetTexture();
        if (format != qor::SD2) {
            EXPECT_EQ(texture, nullptr);
            continue;
        }
        ASSERT_NE(texture, nullptr);
        ASSERT_EQ(texture->GetWidth(), 3u);
        ASSERT_EQ(texture->GetHeight(), 2u);
        std::vector<std::uint16_t> pixels(6);
        texture->GetDataBufferCopy(pixels.data());
        EXPECT_EQ(pixels, intensities);
    }
}

TEST_F(PointCloudFiles, TifHoldsXYAndZAsThreeFloatPages)
{
    auto cloud = MakeCloud(3, 2, {{1, 2, 3, 0}, Invalid, {-4.5f, 5, 6.25f, 0}, {7, 8, 0, 0}, {9, 10, 11, 0}, Invalid});
    cloud->Save(dir_.file("cloud.tif"), qor::TIF);

    // Opening already reads the first page. The loop therefore checks a page before moving on, and
    // TIFFReadDirectory returns 0 after the last one.
    TIFF* tiff = TIFFOpen(dir_.file("cloud.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    // One row of values per page: x, y, z. Points without measurement become 0 on all three pages,
    // so their z is not -1 here, and on the z page they look like the measured point with z = 0.
    const std::vector<std::vector<float>> expected = {
        {1, 0, -4.5f, 7, 9, 0}, {2, 0, 5, 8, 10, 0}, {3, 0, 6.25f, 0, 11, 0}};
    int page = 0;
    do {
        // Guards expected[page] against a file with more than three pages.
        ASSERT_LT(page, 3);
        // TIFFGetField leaves its output alone when a tag is absent, so starting from 0 turns a
        // missing tag into a failed comparison.
        std::uint32_t width = 0, height = 0;
        std::uint16_t bits = 0, format = 0, samples = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        EXPECT_EQ(width, 3u);
        EXPECT_EQ(height, 2u);
        EXPECT_EQ(bits, 32);
        EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
        EXPECT_EQ(samples, 1);
        std::vector<float> values(6);
        for (std::uint32_t row = 0; row < 2; ++row)
            ASSERT_EQ(TIFFReadScanline(tiff, values.data() + 3 * row, row, 0), 1);
        EXPECT_EQ(values, expected[page]) << "page " << page;
        ++page;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    // The loop catches surplus pages; this catches missing ones.
    EXPECT_EQ(page, 3);

    // A cloud without pixels gives an empty file.
    EXPECT_EQ(saved(PointCloudImpl(0, 0, nullptr, false), qor::TIF, "empty.tif"), "");
}

TEST_F(PointCloudFiles, BadBinaryFilesAreRefusedAndLeaveTheCloudAsItWas)
{
    const std::string mismatch = "Invalid point cloud format. Header<->points mismatch";
    // 26 bytes, 24 of coordinates and 2 of intensity, so the 25-byte piece below is one byte short
    // of a record.
    const std::string sd2Record = BinRecord(1, 2, 3) + std::string(2, '\x05');
    // The large sizes are chosen to wrap in 32 bits. 0xFFFFFFFF squared becomes 1, which would
    // match the one record given; 0x10000 squared becomes 0, which would match a file without
    // records; 0x8000 squared fits, but times 24 bytes it wraps to 0 as well. All must be refused
    // as dimensions, before the record count matters.
    const struct {
        PointCloudFormat format;
        std::string bytes;
        std::string error;
    } table[] = {
        {qor::PCM, std::string(5, '\0'), "Invalid point cloud format"},
        {qor::PCM, "", "Invalid point cloud format"},
        {qor::PCM, SizeHeader(2, 1) + PcmRecord(Invalid), mismatch},
        {qor::PCM, SizeHeader(2, 1) + PcmRecord(Invalid) + PcmRecord(Invalid) + PcmRecord(Invalid), mismatch},
        {qor::PCM, SizeHeader(0, 1), "Invalid point cloud dimmentions"},
        {qor::PCM, SizeHeader(1, 0) + PcmRecord(Invalid), "Invalid point cloud dimmentions"},
        {qor::PCM, SizeHeader(0xFFFFFFFF, 0xFFFFFFFF) + PcmRecord(Invalid), "Invalid point cloud dimmentions"},
        {qor::PCM, SizeHeader(0x10000, 0x10000), "Invalid point cloud dimmentions"},
        {qor::BIN, std::string(7, '\0'), "Invalid point cloud format"},
        {qor::BIN, SizeHeader(2, 1) + BinRecord(1, 2, 3), mismatch},
        {qor::BIN, SizeHeader(2, 1) + BinRecord(1, 2, 3) + BinRecord(1, 2, 3).substr(0, 23), mismatch},
        {qor::BIN, SizeHeader(1, 1) + BinRecord(1, 2, 3) + "x", mismatch},
        {qor::BIN, SizeHeader(1, 0), "Invalid point cloud dimmentions"},
        {qor::BIN, SizeHeader(0x8000, 0x8000), "Invalid point cloud dimmentions"},
        {qor::SD2, SizeHeader(1, 1) + BinRecord(1, 2, 3), mismatch},
        {qor::SD2, SizeHeader(2, 1) + sd2Record + sd2Record.substr(0, 25), mismatch},
        {qor::SD2, SizeHeader(1, 1) + sd2Record + sd2Record, mismatch},
        {qor::SD2, SizeHeader(0, 0), "Invalid point cloud dimmentions"},
    };
    const auto original = MakeCloud(1, 1, {{9, 9, 9, 9}});
    original->Save(dir_.file("original"), qor::PCM);
    // PCM brings the fourth 9 along, so the later comparisons cover the whole point.
    loaded_.Load(dir_.file("original"), qor::PCM);
    for (const auto& row : table) {
        WriteFile(dir_.file("input"), row.bytes);
        EXPECT_THAT([&] { loaded_.Load(dir_.file("input"), row.format); },
                    ThrowsMessage<qor::ExceptionImpl>(StrEq(row.error)))
            << "format " << row.format << ", " << row.bytes.size() << " bytes";
        ExpectSamePoints(loaded_, *original);
        EXPECT_EQ(loaded_.GetNumberOfValidPoints(), 1);
    }
}

TEST_F(PointCloudFiles, PcmDropsAShortLastRecord)
{
    // Five bytes are less than a record and are ignored. A whole surplus record is refused in PCM,
    // and BIN refuses even a single surplus byte.
    load(SizeHeader(1, 1) + PcmRecord({1, 2, 3, 4}) + "12345", qor::PCM);
    ExpectSamePoints(loaded_, *MakeCloud(1, 1, {{1, 2, 3, 4}}));
}

TEST_F(PointCloudFiles, BadAscFilesAreRefused)
{
    const std::string mismatch = "Invalid point cloud format. Header<->points mismatch";
    // A NaN line counts as a point, so two lines exceed a 1 x 1 header. The 100000 x 100000 header
    // asks for 10^10 points, more than 32 bits can count. After a header each line needs three
    // numbers or NaN: two numbers, a letter or an empty line make the file invalid.
    const struct {
        std::string text;
        std::string error;
    } table[] = {
        {"1\t1\n1 2 3\nNaN\n", mismatch},
        {"0\t3\n", "Invalid point cloud dimmentions"},
        {"3\t0\n", "Invalid point cloud dimmentions"},
        {"100000\t100000\n", "Invalid point cloud dimmentions"},
        {"2\t1\n1 2\n", "Invalid point cloud format"},
        {"2\t1\n1 2 x\n", "Invalid point cloud format"},
        {"2\t1\n\n1 2 3\n", "Invalid point cloud format"},
        {"width height\n", "Invalid point cloud format"},
    };
    for (const auto& row : table)
        EXPECT_THAT([&] { load(row.text, qor::ASC); }, ThrowsMessage<qor::ExceptionImpl>(StrEq(row.error))) << row.text;
}

TEST_F(PointCloudFiles, EveryFormatReportsAFullDiskQuietly)
{
    // On Linux this device opens normally and fails each write for lack of space, so the error
    // shows only if Save checks its writes, including those still buffered until the end.
    if (!boost::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Without a texture the formats with intensity would fail on that instead of on the disk.
    pair_->SetTexture(Frame16(2, 1, {1, 2}));
    // Counting from PCM to SD2 relies on the format values following one another without gaps.
    for (int format = qor::PCM; format <= qor::SD2; ++format) {
        testing::internal::CaptureStdout();
        // Captured for each format, because an image library may print its own message beside the
        // exception; both streams must stay empty.
        testing::internal::CaptureStderr();
        EXPECT_THAT([&] { pair_->Save("/dev/full", PointCloudFormat(format)); },
                    ThrowsMessage<qor::ExceptionImpl>(StrEq("Failed to write /dev/full")))
            << format;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << format;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << format;
    }
}

TEST(PointCloudFileEndings, EachOfTheNineEndingsNamesItsFormat)
{
    const std::optional<PointCloudFormat> none;
    // The four text variants share the ASC reader, while TIF and RAW have none and can only be
    // written. The longer endings must win over plain ".asc", and the dot in "dir.x" must not
    // count as part of the ending.
    const struct {
        const char* name;
        PointCloudFormat format;
        std::optional<PointCloudFormat> reader;
    } table[] = {
        {"a.pcm", qor::PCM, qor::PCM},
        {"a.tif", qor::TIF, none},
        {"a.asc", qor::ASC, qor::ASC},
        {"a.i.asc", qor::ASCPlusI, qor::ASC},
        {"a.valid.asc", qor::ASCValidOnly, qor::ASC},
        {"dir.x/a.i.valid.asc", qor::ASCPlusIValidOnly, qor::ASC},
        {"a.raw", qor::RAW, none},
        {"a.bin", qor::BIN, qor::BIN},
        {"a.sd2", qor::SD2, qor::SD2},
    };
    for (const auto& row : table) {
        const auto ending = qor::PointCloudFileEndingOf(row.name);
        ASSERT_TRUE(ending) << row.name;
        EXPECT_EQ(ending->format, row.format) << row.name;
        EXPECT_EQ(ending->reader, row.reader) << row.name;
    }
    // None of these qualify: an unknown ending, an ending with no name before it, a known ending
    // followed by another, and a name without a dot.
    for (const char* name : {"a.stack", ".asc", "a.pcm.gz", "a"})
        EXPECT_FALSE(qor::PointCloudFileEndingOf(name)) << name;
}

TEST_F(PointCloudFiles, UnknownFormatsAreRefusedOnSaveAndReadNothing)
{
    for (const int format : {9, -1}) {
        const std::string path = dir_.file("unknown" + std::to_string(format));
        // Caught by hand because the error type is checked as well as the text; ADD_FAILURE
        // reports a save that did not throw.
        try {
            pair_->Save(path, PointCloudFormat(format));
            ADD_FAILURE() << "format " << format << " was saved";
        } catch (const qor::ExceptionImpl& error) {
            EXPECT_EQ(error.type(), qor::ErrorType(3));
            EXPECT_STREQ(error.what(), ("Unknown point cloud format " + std::to_string(format)).c_str());
        }
        // The format must be refused before the file is opened, or an empty file would be left
        // behind.
        EXPECT_FALSE(boost::filesystem::exists(path));
    }

    pair_->Save(dir_.file("cloud"), qor::PCM);
    // Loading differs from saving here: formats without a reader, known or not, are passed over
    // without an exception.
    for (const PointCloudFormat format :
         {qor::TIF, qor::ASCPlusI, qor::ASCValidOnly, qor::ASCPlusIValidOnly, qor::RAW, PointCloudFormat(9)}) {
        pair_->Load(dir_.file("cloud"), format);
        EXPECT_EQ(pair_->GetWidth(), 2u);
        // The file does not exist, yet no error may come, so these formats must return before
        // trying to open it.
        pair_->Load(dir_.file("missing"), format);
    }
}

TEST_F(PointCloudFiles, FilesThatCannotBeCreatedOrOpenedAreReported)
{
    // A fitting texture rules out the texture errors, which leaves the missing folder as the only
    // reason to fail.
    pair_->SetTexture(Frame16(2, 1, {1, 2}));
    const std::string path = dir_.file("no-such-folder/cloud");
    const std::string busy = "Cannot open the file. Maybe it is busy: " + path;
    for (const PointCloudFormat format :
         {qor::PCM, qor::ASC, qor::ASCPlusI, qor::ASCValidOnly, qor::ASCPlusIValidOnly, qor::BIN, qor::SD2})
        EXPECT_THAT([&] { pair_->Save(path, format); }, ThrowsMessage<qor::ExceptionImpl>(StrEq(busy))) << format;
    // RAW and TIF report the same cause in words of their own, so they are checked apart from the
    // others.
    EXPECT_THAT([&] { pair_->Save(path, qor::RAW); },
                ThrowsMessage<qor::ExceptionImpl>(StrEq("Failed to open " + path + " for writing")));
    testing::internal::CaptureStderr();
    EXPECT_THAT([&] { pair_->Save(path, qor::TIF); },
                ThrowsMessage<qor::ExceptionImpl>(StrEq("Failed to write " + path)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Only the four formats with a reader get as far as opening the file, and they share one
    // message.
    for (const PointCloudFormat format : {qor::PCM, qor::ASC, qor::BIN, qor::SD2})
        EXPECT_THAT([&] { pair_->Load(path, format); },
                    ThrowsMessage<qor::ExceptionImpl>(StrEq("Failed to open " + path + " for reading")));
}
