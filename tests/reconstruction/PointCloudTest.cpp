/*
 * Pins down the observable behaviour of the point cloud class: what a new cloud holds, which
 * accessors copy and which share, and how coordinates and confidences turn into 16-bit images.
 * Tests fill a cloud either through its conversion to a vector of points or through MakeCloud,
 * then read it back through the public accessors and compare exact values. A depth of -1 marks a
 * point without a measurement, and the maps, the transform and the reduction all depend on that
 * mark. Writing through the vector bypasses the cloud's bookkeeping, so a test that needs a valid
 * count sets it or calls an operation that recounts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "qor/IFrame.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudTestSupport.h"
#include "support/TempDir.h"

using qor::Point3d;
using qor::PointCloudImpl;
using qortest::MakeCloud;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// Only z carries the mark; x, y and w are plain zeros. SamePoint compares all four, so a new cloud
// must match in each of them.
const Point3d Invalid{0.0f, 0.0f, -1.0f, 0.0f};
const float Identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

std::vector<std::uint16_t> Pixels(const qor::IFrame& frame)
{
    // The data size is in bytes, hence the halving. This fits 16-bit frames only; an 8-bit frame
    // would come back as half as many, merged values.
    std::vector<std::uint16_t> pixels(frame.GetDataSize() / 2);
    frame.GetDataBufferCopy(pixels.data());
    return pixels;
}

qor::IFramePtr Frame16(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& pixels)
{
    // Tests pass temporary vectors that end with the calling statement, so the frame has to own a
    // copy of the pixels. The vector must hold width * height values, since only its pointer is
    // handed over.
    return std::make_shared<qor::FrameCVImpl>(width, height, pixels.data(), CV_16U);
}

} // namespace

TEST(PointCloud, EmptyCloudOfTheKernelHasNothingToHandOut)
{
    // Constructing a cloud of zero by zero succeeds; the size error appears only when a coordinate
    // map is requested.
    PointCloudImpl cloud(0, 0, nullptr, false);
    EXPECT_EQ(cloud.GetWidth(), 0u);
    EXPECT_EQ(cloud.GetHeight(), 0u);
    EXPECT_EQ(cloud.GetNumberOfValidPoints(), 0);
    EXPECT_THROW(cloud.GetPoint(0), std::out_of_range);
    EXPECT_EQ(cloud.GetTexture(), nullptr);
    for (auto map : {&PointCloudImpl::GetXMap, &PointCloudImpl::GetYMap, &PointCloudImpl::GetZMap})
        EXPECT_THAT([&] { (cloud.*map)(); },
                    ThrowsMessage<qor::ExceptionImpl>(StrEq("Invalid point cloud dimmentions")));

    // The fill letter acts as a sentinel: a single byte written by either copy call would make the
    // comparison fail.
    std::vector<char> untouched(32, 'u');
    cloud.GetDataBuffer(untouched.data());
    cloud.GetConfidenceData(untouched.data());
    EXPECT_EQ(untouched, std::vector<char>(32, 'u'));

    qortest::TempDir dir;
    cloud.SaveConfidenceImage(dir.file("confidence"));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("confidence.png")));
}

TEST(PointCloud, NewCloudHoldsTheInvalidPointEverywhere)
{
    PointCloudImpl cloud(3, 2, nullptr, false);
    // The cloud converts to its point vector by reference, which gives the tests direct access to
    // the stored points.
    const std::vector<Point3d>& points = cloud;
    ASSERT_EQ(points.size(), 6u);
    for (const Point3d& point : points)
        EXPECT_TRUE(qortest::SamePoint(point, Invalid));
    EXPECT_EQ(cloud.GetNumberOfValidPoints(), 0);
    EXPECT_THROW(cloud.GetPoint(6), std::out_of_range);
    EXPECT_THROW(cloud.GetPoint(-1), std::out_of_range);
    EXPECT_TRUE(qortest::SamePoint(cloud.GetPoint(5), Invalid));
}

TEST(PointCloud, TextureIsACopyNormalisedOnRequest)
{
    const qor::IFramePtr camera = Frame16(2, 2, {1000, 3000, 1000, 2000});
    PointCloudImpl plain(2, 2, camera, false);
    PointCloudImpl normalised(2, 2, camera, true);

    EXPECT_EQ(Pixels(*plain.GetTexture()), (std::vector<std::uint16_t>{1000, 3000, 1000, 2000}));
    // The range 1000 to 3000 is stretched to 0 to 65535. The middle value 2000 gives 32767.5 and
    // is expected as 32768, so this scaling rounds, unlike the coordinate maps, which cut off the
    // fraction.
    EXPECT_EQ(Pixels(*normalised.GetTexture()), (std::vector<std::uint16_t>{0, 65535, 0, 32768}));
    EXPECT_EQ(Pixels(*camera), (std::vector<std::uint16_t>{1000, 3000, 1000, 2000}));

    // Every read-out is a copy of its own.
    const qor::IFramePtr first = plain.GetTexture();
    first->SetPixel(0, 0, 7);
    EXPECT_NE(first, plain.GetTexture());
    EXPECT_EQ(plain.GetTexture()->GetPixel(0, 0), 1000);
}

TEST(PointCloud, TextureThatCannotBeNormalisedFailsTheConstruction)
{
    // A raw FlyCapture frame without data makes normalisation throw out of the constructor, while
    // the same frame is accepted as a texture when no normalisation is asked for.
    const auto camera = std::make_shared<qor::FrameFlyCapImpl>(2, 1, FlyCapture2::PIXEL_FORMAT_RAW16, nullptr);
    EXPECT_THROW(PointCloudImpl(2, 1, camera, true), std::runtime_error);
    EXPECT_NE(PointCloudImpl(2, 1, camera, false).GetTexture(), nullptr);
}

TEST(PointCloud, SetTextureShares)
{
    PointCloudImpl cloud(2, 1, nullptr, false);
    const qor::IFramePtr texture = Frame16(2, 1, {5, 6});
    // Setting keeps the caller's frame itself, while reading out gives a copy. The later write to
    // row 0, column 1 therefore shows up in the cloud.
    cloud.SetTexture(texture);
    texture->SetPixel(0, 1, 9);
    EXPECT_EQ(Pixels(*cloud.GetTexture()), (std::vector<std::uint16_t>{5, 9}));
}

TEST(PointCloud, DataBufferCopiesTheRecordsAsTheyAre)
{
    // The second point has depth -1 and still keeps its x and y: this copy applies no validity
    // rule, and w is included.
    const std::vector<Point3d> points = {{1, 2, 3, 4}, {5, 6, -1, 0}};
    auto cloud = MakeCloud(2, 1, points);
    Point3d copied[2];
    cloud->GetDataBuffer(copied);
    EXPECT_EQ(std::memcmp(copied, points.data(), sizeof copied), 0);
}

TEST(PointCloud, DataBuffer2WritesDoublesAndCollapsesDepthsBelowMinusOne)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The limit is strict. Depth -2 becomes (0, 0, -1), whereas exactly -1 keeps its 5 and 7. NaN
    // is not below -1 in a comparison, so that point passes through unchanged too.
    auto cloud = MakeCloud(4, 1, {{5, 7, -2, 0}, {5, 7, -1, 0}, {1.5f, -2.5f, 3.25f, 9}, {1, 2, nan, 0}});
    std::vector<double> xyz(12, 99.0);
    struct {
        double* xyz;
        std::uint16_t* intensity;
        float* confidence;
    } record{xyz.data(), nullptr, nullptr};
    cloud->GetDataBuffer2(&record);
    EXPECT_EQ(std::vector<double>(xyz.begin(), xyz.begin() + 9),
              (std::vector<double>{0.0, 0.0, -1.0, 5.0, 7.0, -1.0, 1.5, -2.5, 3.25}));
    EXPECT_EQ(xyz[9], 1.0);
    EXPECT_EQ(xyz[10], 2.0);
    EXPECT_TRUE(std::isnan(xyz[11]));
}

TEST(PointCloud, DataBuffer2SplitsLargeCloudsOverThreadsWithoutGaps)
{
    // The 101 x 37 grid has 3737 points, a count that does not divide evenly among 2, 4 or 8
    // threads, so a wrong split would leave a gap or an overlap.
    PointCloudImpl cloud(101, 37, nullptr, false);
    std::vector<Point3d>& points = cloud;
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = {float(i), float(2 * i), float(i % 5), 0};
    // No point yields a negative coordinate, so a remaining -7 means that its slot was skipped.
    std::vector<double> xyz(3 * points.size(), -7.0);
    // The address of a lone pointer serves as the whole record, so the call must not read any
    // field after the first for this test to be valid.
    double* record = xyz.data();
    cloud.GetDataBuffer2(&record);
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_EQ(xyz[3 * i], double(i));
        ASSERT_EQ(xyz[3 * i + 1], double(2 * i));
        ASSERT_EQ(xyz[3 * i + 2], double(i % 5));
    }
}

TEST(PointCloud, CoordinateMapsScaleTheValidRangeTo65534)
{
    // z of 1, 2, 3.5 and one point without a measurement.
    auto cloud = MakeCloud(2, 2, {{0, 4, 1, 0}, {10, 4, 2, 0}, {5, 4, 3.5f, 0}, {1000, 1000, -1, 0}});
    // Expected values are (value - min) / (max - min) * 65534 with the fraction dropped. For z, (2
    // - 1) / 2.5 * 65534 is 26213.6, giving 26213. The fourth point's 1000 would flatten the x and
    // y scales if unmeasured points counted towards the range. An empty range gives 0 instead of a
    // division by zero.
    const struct {
        qor::IFramePtr (PointCloudImpl::*map)() const;
        std::vector<std::uint16_t> expected;
    } table[] = {
        {&PointCloudImpl::GetXMap, {0, 65534, 32767, 0}},
        {&PointCloudImpl::GetYMap, {0, 0, 0, 0}}, // every valid y is the same
        {&PointCloudImpl::GetZMap, {0, 26213, 65534, 0}},
    };
    for (const auto& row : table) {
        // The pointer is dereferenced first because unique_ptr has no operator for calling through
        // a member pointer.
        const qor::IFramePtr map = ((*cloud).*row.map)();
        EXPECT_EQ(map->GetWidth(), 2u);
        EXPECT_EQ(map->GetHeight(), 2u);
        EXPECT_EQ(map->GetBitsPerPixel(), 16u);
        EXPECT_EQ(Pixels(*map), row.expected);
    }
}

TEST(PointCloud, CoordinateMapsOfUnusualValues)
{
    // Validity depends on z alone, so an x of -5 is an ordinary value here: -4 lies halfway
    // between -5 and -3 and gives 32767.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // No valid point: an all-zero map of the cloud's size.
    EXPECT_EQ(Pixels(*MakeCloud(3, 1, {Invalid, Invalid, Invalid})->GetZMap()), std::vector<std::uint16_t>(3, 0));
    // Values all below -1 still span the whole scale.
    EXPECT_EQ(Pixels(*MakeCloud(3, 1, {{-5, 0, 1, 0}, {-3, 0, 1, 0}, {-4, 0, 1, 0}})->GetXMap()),
              (std::vector<std::uint16_t>{0, 65534, 32767}));
    // A NaN value neither widens the range nor gets a pixel.
    EXPECT_EQ(Pixels(*MakeCloud(3, 1, {{nan, 0, 1, 0}, {2, 0, 1, 0}, {4, 0, 1, 0}})->GetXMap()),
              (std::vector<std::uint16_t>{0, 0, 65534}));
}

TEST(PointCloud, AffineTransformMovesOnlyValidPoints)
{
    auto cloud = MakeCloud(3, 1, {{1, 2, 3, 7}, Invalid, {0, 0, 0, 0}});
    // MakeCloud replaces the vector without touching the count, so it is set by hand. The origin
    // with depth 0 counts as valid and is moved as well.
    cloud->SetNumberOfValidPoints(2);
    const float t[3] = {1, 2, 3};
    cloud->AffineTransform(Identity, t);
    EXPECT_TRUE(qortest::SamePoint(cloud->GetPoint(0), {2, 4, 6, 7}));
    EXPECT_TRUE(qortest::SamePoint(cloud->GetPoint(1), Invalid));
    EXPECT_TRUE(qortest::SamePoint(cloud->GetPoint(2), {1, 2, 3, 0}));
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), 2);

    // A quarter turn about z, then a shift: every row uses the old x, y and z.
    const float turn[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 2}};
    const float shift[3] = {0.5f, 0, -1};
    cloud->AffineTransform(turn, shift);
    // From (2, 4, 6): x = -4 + 0.5, y = 2, z = 2 * 6 - 1. Using the new x for y would give -3.5
    // instead of 2. The fourth component stays 7.
    EXPECT_TRUE(qortest::SamePoint(cloud->GetPoint(0), {-3.5f, 2, 11, 7}));

    // Nine floats row after row, through the interface, are the same rotation.
    const float rowAfterRow[9] = {0, -1, 0, 1, 0, 0, 0, 0, 2};
    std::shared_ptr<qor::IPointCloud> shared = std::move(cloud);
    shared->AffineTransform(rowAfterRow, shift);
    EXPECT_TRUE(qortest::SamePoint(shared->GetPoint(0), {-1.5f, -3.5f, 21, 7}));
}

TEST(PointCloud, ReduceKeepsTheTopLeftPointOfEveryBlock)
{
    // Neither side is a multiple of 3: 10 / 3 and 7 / 3 leave a 3 x 2 grid, and column 9 and row 6
    // are dropped. The kept points come from rows 0 and 3, columns 0, 3 and 6.
    PointCloudImpl cloud(10, 7, Frame16(10, 7, std::vector<std::uint16_t>(70, 1)), false);
    std::vector<Point3d>& points = cloud;
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = {float(i), 0, i % 2 ? -1.0f : 1.0f, 0};
    cv::Mat confidences(7, 10, CV_32F, cv::Scalar(0.5));
    cloud.SetConfidence(confidences);

    cloud.Reduce(3);
    EXPECT_EQ(cloud.GetWidth(), 3u);
    EXPECT_EQ(cloud.GetHeight(), 2u);
    const std::vector<float> expected = {0, 3, 6, 30, 33, 36};
    ASSERT_EQ(static_cast<const std::vector<Point3d>&>(cloud).size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(cloud.GetPoint(i).x, expected[i]);
    // Old indices 0, 6, 30 and 36 are even (z 1), 3 and 33 odd (z -1).
    EXPECT_EQ(cloud.GetNumberOfValidPoints(), 4);
    // Reduction affects the points only; texture and confidences keep the full size, so their
    // indices no longer match those of the points.
    EXPECT_EQ(cloud.GetTexture()->GetWidth(), 10u);
    EXPECT_EQ(cloud.GetConfidences().size(), cv::Size(10, 7));
    EXPECT_THROW(cloud.Reduce(0), qor::ExceptionImpl);
}

TEST(PointCloud, ConfidenceMapIsSharedAndCopiedOut)
{
    PointCloudImpl cloud(2, 2, nullptr, false);
    cv::Mat confidences = (cv::Mat_<float>(2, 2) << 0.25f, 0.5f, 0.75f, 1.0f);
    // A cv::Mat copy shares its pixel data, so the change made afterwards through the local matrix
    // is visible inside the cloud.
    cloud.SetConfidence(confidences);
    confidences.at<float>(1, 1) = 0.125f;
    EXPECT_EQ(cloud.GetConfidences().at<float>(1, 1), 0.125f);
    EXPECT_EQ(cloud.GetConfidences().data, confidences.data);
    float copied[4];
    cloud.GetConfidenceData(copied);
    EXPECT_EQ(std::vector<float>(copied, copied + 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 0.125f}));
}

TEST(PointCloud, ConfidenceImageScalesTo16BitsAndSaturates)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PointCloudImpl cloud(3, 2, nullptr, false);
    // Values are multiplied by 65535 and cut off: 0.5 gives 32767.5, stored as 32767. Above 1 the
    // result stays at 65535, and negative values and NaN become 0.
    cv::Mat confidences = (cv::Mat_<float>(2, 3) << 1.0f, 0.5f, 0.0f, 2.0f, -0.25f, nan);
    cloud.SetConfidence(confidences);
    qortest::TempDir dir;
    // The extension is appended even if the name already has one, so the second file is read back
    // as already.png.png.
    for (const std::string name : {"confidence", "already.png"}) {
        cloud.SaveConfidenceImage(dir.file(name));
        const cv::Mat image = cv::imread(dir.file(name + ".png"), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(image.type(), CV_16UC1) << name;
        EXPECT_EQ(std::vector<std::uint16_t>(image.begin<std::uint16_t>(), image.end<std::uint16_t>()),
                  (std::vector<std::uint16_t>{65535, 32767, 0, 65535, 0, 0}));
    }
}

TEST(PointCloud, DimensionsMustBePositiveAndBounded)
{
    // 8192 x 4096, or 33554432 points, is the largest size accepted here, and one more row is
    // refused. The last case guards against overflow: in 32 bits its product wraps to 1 and would
    // look valid.
    const std::uint32_t side = 1u << 12;
    const struct {
        std::uint32_t width, height;
        bool valid;
    } table[] = {
        {0, 5, false},
        {5, 0, false},
        {1, 1, true},
        {5000, 1, true},
        {2448, 2048, true},
        {2 * side, side, true},
        {2 * side, side + 1, false},
        {0xFFFFFFFFu, 0xFFFFFFFFu, false},
    };
    for (const auto& row : table) {
        if (row.valid)
            EXPECT_NO_THROW(PointCloudImpl::ValidateDimmentions(row.width, row.height));
        else
            EXPECT_THAT([&] { PointCloudImpl::ValidateDimmentions(row.width, row.height); },
                        ThrowsMessage<qor::ExceptionImpl>(StrEq("Invalid point cloud dimmentions")))
                << row.width << " x " << row.height;
    }
}
