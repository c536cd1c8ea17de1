#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ios>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointTextWriter.h"

namespace {

using qor::PointCloudImpl;
using qor::PointTextLayout;
using qor::PointTextWriter;
using qor::UnmeasuredPoint;

bool PositiveDepth(const qor::Point3d& point)
{
    return point.z > 0;
}

// 2400 x 500 points, two batches of bands: point i at (i, -i, i / 2), every seventh without
// a depth.
constexpr int kBandedPoints = 2400 * 500;

PointCloudImpl& BandedCloud()
{
    static PointCloudImpl cloud(2400, 500, nullptr, false);
    for (int i = 0; i < kBandedPoints; ++i)
        cloud.PushPoint({float(i), -float(i), i % 7 ? 0.5f * i : -1.0f, 0.0f}, i);
    return cloud;
}

const PointTextLayout kLayout{"XZ", false, PositiveDepth, UnmeasuredPoint::NaNLine};

TEST(PointTextWriterTest, BandsWrittenByAnyNumberOfThreadsComeOutInTheCloudsOrder)
{
    const PointTextWriter writer(BandedCloud(), kLayout, {});
    std::string whole;
    writer.Format(0, kBandedPoints, whole);
    EXPECT_EQ(whole.substr(0, 24), "NaN\n1.0000\t0.5000\n2.0000");
    EXPECT_EQ(whole.substr(whole.size() - 25), "1199999.0000\t599999.5000\n");
    for (const int threads : {1, 3, 8}) {
        std::ostringstream out;
        writer.Write(out, threads);
        EXPECT_TRUE(out.str() == whole) << threads << " threads";
    }
}

// Floats of every kind: random bit patterns (huge, tiny, NaN), numbers of a few decimals, and the
// exact four-decimal ties (odd multiples of 1/32) with their neighbours.
float TrickyFloat(std::mt19937& random, int kind)
{
    switch (kind) {
    case 0: {
        const std::uint32_t bits = random();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case 1:
        return float(std::int32_t(random() % 200000000) - 100000000) / 10000.0f;
    default: {
        const float tie = float(2 * (std::int32_t(random() % 2000000) - 1000000) + 1) / 32.0f;
        return kind == 2 ? tie : std::nextafter(tie, kind == 3 ? 1e30f : -1e30f);
    }
    }
}

TEST(PointTextWriterTest, NumbersHaveTheDigitsAndRoundingOfPrintf)
{
    constexpr int width = 512, height = 256;
    PointCloudImpl cloud(width, height, nullptr, false);
    std::mt19937 random(29);
    std::string expected;
    for (int i = 0; i < width * height; ++i) {
        const qor::Point3d point{TrickyFloat(random, i % 5), TrickyFloat(random, (i + 2) % 5), 1.0f, 0.0f};
        cloud.PushPoint(point, i);
        char line[128];
        std::snprintf(line, sizeof line, "%.4f\t%.4f\n", double(point.x), double(point.y));
        expected += line;
    }
    std::string text;
    PointTextWriter(cloud, {"XY", false, PositiveDepth, UnmeasuredPoint::LeftOut}, {}).Format(0, width * height, text);
    EXPECT_TRUE(text == expected);
}

// Takes the given number of bytes, then fails every write.
class ShortFile : public std::streambuf {
public:
    explicit ShortFile(std::streamsize room) : room_(room) {}

protected:
    std::streamsize xsputn(const char*, std::streamsize count) override
    {
        const std::streamsize taken = std::min(count, room_);
        room_ -= taken;
        return taken;
    }
    int_type overflow(int_type) override { return traits_type::eof(); }

private:
    std::streamsize room_;
};

TEST(PointTextWriterTest, FailuresOfABandOrOfTheStreamReachTheCaller)
{
    PointCloudImpl shortCloud(300, 200, nullptr, false); // fewer points than its grid: the last band fails
    static_cast<std::vector<qor::Point3d>&>(shortCloud).resize(300 * 200 - 5);
    std::ostringstream unused;
    EXPECT_THROW(PointTextWriter(shortCloud, kLayout, {}).Write(unused, 4), std::out_of_range);

    const PointTextWriter writer(BandedCloud(), kLayout, {});
    ShortFile file(10000000); // fails in the first batch, written beside the second one's formatting
    std::ostream out(&file);
    out.exceptions(std::ios::badbit);
    EXPECT_THROW(writer.Write(out, 4), std::ios::failure);
    std::ostream quiet(&file); // without exceptions, the stream's state tells
    writer.Write(quiet, 4);
    EXPECT_TRUE(quiet.bad());
}

} // namespace
