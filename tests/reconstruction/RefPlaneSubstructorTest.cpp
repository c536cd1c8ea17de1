#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/ExceptionImpl.h"
#include "qor/RefPlaneSubstructor.h"
#include "reconstruction/PointCloudImpl.h"
#include "support/TempDir.h"

using qor::Point3d;
using qor::PointCloudImpl;
using qor::RefPlaneSubstructor;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

const std::string SizeMismatch = "Failed to load Reference plane, image size mismatch";
const std::string Prefix = "reference follows:";

// Reference value at (row, column) of the file's full-size reference.
float ReferenceValue(int row, int column)
{
    return float(100 * row + column);
}

class RefPlane : public testing::Test {
protected:
    qortest::TempDir dir_;
    const std::string path_ = dir_.file("reference.bin");
    RefPlaneSubstructor subtract_;

    // A file of some leading bytes, a rows x columns reference and the trailer; cut drops that
    // many bytes from the end of the file.
    void writeReference(int rows, int columns, const std::string& trailer = "trailer", std::size_t cut = 0)
    {
        std::string bytes = Prefix;
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < columns; ++column) {
                const float value = ReferenceValue(row, column);
                bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
            }
        bytes += trailer;
        bytes.resize(bytes.size() - cut);
        qortest::WriteFile(path_, bytes);
    }

    void load(unsigned rows, unsigned columns, unsigned size)
    {
        std::ifstream stream(path_, std::ios::binary);
        stream.seekg(static_cast<std::streamoff>(Prefix.size()));
        subtract_.Load(path_, stream, rows, columns, size);
    }

    // A cloud whose every point has z = 1000 and a mask of the same size.
    static std::unique_ptr<PointCloudImpl> flatCloud(int columns, int rows)
    {
        auto cloud = std::make_unique<PointCloudImpl>(columns, rows, nullptr, false);
        for (Point3d& point : static_cast<std::vector<Point3d>&>(*cloud))
            point.z = 1000.0f;
        return cloud;
    }

    static float z(const PointCloudImpl& cloud, int row, int column)
    {
        return cloud.GetPoint(static_cast<long long>(row) * cloud.GetWidth() + column).z;
    }
};

} // namespace

TEST_F(RefPlane, SubtractsTheReferenceFromSelectedMeasuredPoints)
{
    writeReference(3, 4);
    load(3, 4, 48);
    auto cloud = flatCloud(4, 3);
    std::vector<Point3d>& points = *cloud;
    points[5].z = -1.0f;
    cloud->SetNumberOfValidPoints(11);
    cv::Mat mask(3, 4, CV_8U, cv::Scalar(1));
    mask.at<std::uint8_t>(2, 3) = 0;

    subtract_(*cloud, mask);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column) {
            float expected = 1000.0f - ReferenceValue(row, column);
            if (row == 1 && column == 1)
                expected = -1.0f; // no measurement
            if (row == 2 && column == 3)
                expected = 1000.0f; // not selected
            EXPECT_EQ(z(*cloud, row, column), expected) << row << ", " << column;
        }
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), 11);
}

TEST_F(RefPlane, FollowsTheResolutionOfTheMask)
{
    writeReference(6, 8);
    load(6, 8, 192);

    // Half as wide: element (i, j) of the halved reference is (2i, 2j) of the full one.
    auto half = flatCloud(4, 3);
    cv::Mat halfMask(3, 4, CV_8U, cv::Scalar(255));
    subtract_(*half, halfMask);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(z(*half, row, column), 1000.0f - ReferenceValue(2 * row, 2 * column));

    // The halved reference stays for further half-size clouds.
    half = flatCloud(4, 3);
    subtract_(*half, halfMask);
    EXPECT_EQ(z(*half, 2, 3), 1000.0f - ReferenceValue(4, 6));

    // Twice as wide again: the full reference is read from the file once more.
    auto full = flatCloud(8, 6);
    cv::Mat fullMask(6, 8, CV_8U, cv::Scalar(1));
    subtract_(*full, fullMask);
    for (int row = 0; row < 6; ++row)
        for (int column = 0; column < 8; ++column)
            EXPECT_EQ(z(*full, row, column), 1000.0f - ReferenceValue(row, column));
}

TEST_F(RefPlane, ReferencesThatDoNotFitAreRefusedWithoutTouchingTheCloud)
{
    writeReference(3, 4);
    const struct {
        unsigned rows, columns, size;
        int maskColumns, maskRows;
    } table[] = {
        {3, 4, 47, 4, 3}, // size is not rows x columns x 4: nothing loaded
        {3, 5, 60, 5, 3}, // the file holds fewer bytes than the reference needs
        {3, 4, 48, 5, 3}, // another width, ratio neither 2 nor 0.5
        {3, 4, 48, 4, 2}, // another height
        {3, 4, 48, 8, 6}, // twice as wide: the reloaded reference is still 4 x 3
    };
    for (const auto& row : table) {
        RefPlaneSubstructor subtract;
        std::ifstream stream(path_, std::ios::binary);
        stream.seekg(static_cast<std::streamoff>(Prefix.size()));
        subtract.Load(path_, stream, row.rows, row.columns, row.size);
        auto cloud = flatCloud(row.maskColumns, row.maskRows);
        cv::Mat mask(row.maskRows, row.maskColumns, CV_8U, cv::Scalar(1));
        EXPECT_THAT([&] { subtract(*cloud, mask); }, ThrowsMessage<qor::ExceptionImpl>(StrEq(SizeMismatch)))
            << row.rows << " x " << row.columns << " against " << row.maskRows << " x " << row.maskColumns;
        for (const Point3d& point : static_cast<const std::vector<Point3d>&>(*cloud))
            ASSERT_EQ(point.z, 1000.0f);
    }
}

// Halving to 3 rows reads rows 0, 2 and 4: a reference of 2 x 3 - 1 rows is the shortest that
// holds them.
TEST_F(RefPlane, HalvingNeedsRowTwiceTheLastOfTheMask)
{
    for (const int rows : {4, 5, 6}) {
        SCOPED_TRACE(rows);
        RefPlaneSubstructor subtract;
        writeReference(rows, 8);
        std::ifstream stream(path_, std::ios::binary);
        stream.seekg(static_cast<std::streamoff>(Prefix.size()));
        subtract.Load(path_, stream, rows, 8, rows * 8 * 4);
        auto cloud = flatCloud(4, 3);
        cv::Mat mask(3, 4, CV_8U, cv::Scalar(1));
        if (rows < 5) {
            EXPECT_THAT([&] { subtract(*cloud, mask); }, ThrowsMessage<qor::ExceptionImpl>(StrEq(SizeMismatch)));
            EXPECT_EQ(z(*cloud, 0, 0), 1000.0f);
            continue;
        }
        subtract(*cloud, mask);
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 4; ++column)
                EXPECT_EQ(z(*cloud, row, column), 1000.0f - ReferenceValue(2 * row, 2 * column));
    }
}

// The reference may end exactly at the end of the file; one byte fewer leaves it empty.
TEST_F(RefPlane, ReferenceAtTheEndOfTheFile)
{
    writeReference(3, 4, "");
    load(3, 4, 48);
    auto cloud = flatCloud(4, 3);
    cv::Mat mask(3, 4, CV_8U, cv::Scalar(1));
    subtract_(*cloud, mask);
    EXPECT_EQ(z(*cloud, 2, 3), 1000.0f - ReferenceValue(2, 3));

    writeReference(3, 4, "", 1);
    load(3, 4, 48);
    cloud = flatCloud(4, 3);
    EXPECT_THAT([&] { subtract_(*cloud, mask); }, ThrowsMessage<qor::ExceptionImpl>(StrEq(SizeMismatch)));
    EXPECT_EQ(z(*cloud, 2, 3), 1000.0f);
}

TEST_F(RefPlane, MaskMustMatchTheCloud)
{
    writeReference(3, 4);
    load(3, 4, 48);
    auto cloud = flatCloud(4, 3);
    cv::Mat wrongSize(2, 4, CV_8U, cv::Scalar(1));
    cv::Mat wrongType(3, 4, CV_16U, cv::Scalar(1));
    EXPECT_THROW(subtract_(*cloud, wrongSize), qor::ExceptionImpl);
    EXPECT_THROW(subtract_(*cloud, wrongType), qor::ExceptionImpl);
}

TEST_F(RefPlane, UnloadedReferenceIsRefused)
{
    auto cloud = flatCloud(4, 3);
    cv::Mat mask(3, 4, CV_8U, cv::Scalar(1));
    EXPECT_THAT([&] { subtract_(*cloud, mask); }, ThrowsMessage<qor::ExceptionImpl>(StrEq(SizeMismatch)));
}
