#include <gtest/gtest.h>

#include <ios>
#include <sstream>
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

// 300 x 200 points, several bands: point i at (i, -i, i / 2), every seventh without a depth.
PointCloudImpl& BandedCloud()
{
    static PointCloudImpl cloud(300, 200, nullptr, false);
    for (int i = 0; i < 300 * 200; ++i)
        cloud.PushPoint({float(i), -float(i), i % 7 ? 0.5f * i : -1.0f, 0.0f}, i);
    return cloud;
}

const PointTextLayout kLayout{"XZ", false, PositiveDepth, UnmeasuredPoint::NaNLine};

TEST(PointTextWriterTest, BandsWrittenByAnyNumberOfThreadsComeOutInTheCloudsOrder)
{
    const PointTextWriter writer(BandedCloud(), kLayout, {});
    std::string whole;
    writer.Format(0, 300 * 200, whole);
    EXPECT_EQ(whole.substr(0, 24), "NaN\n1.0000\t0.5000\n2.0000");
    EXPECT_EQ(whole.substr(whole.size() - 22), "59999.0000\t29999.5000\n");
    for (const int threads : {1, 3, 8}) {
        std::ostringstream out;
        writer.Write(out, threads);
        EXPECT_TRUE(out.str() == whole) << threads << " threads";
    }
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

TEST(PointTextWriterTest, AStreamThatFailsPartWayIsReportedOnceEveryThreadHasStopped)
{
    const PointTextWriter writer(BandedCloud(), kLayout, {});
    ShortFile file(100000);
    std::ostream out(&file);
    out.exceptions(std::ios::badbit);
    EXPECT_THROW(writer.Write(out, 4), std::ios::failure);
    std::ostream quiet(&file); // without exceptions, the stream's state tells
    writer.Write(quiet, 4);
    EXPECT_TRUE(quiet.bad());
}

} // namespace
