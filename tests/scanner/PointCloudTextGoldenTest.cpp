// The text files of a point cloud, "SavePointCloud" and the class interface's ASC formats, compared
// byte for byte with files the writers produced before they shared one formatter
// (tests/scanner/point_text/). The cloud holds the values whose text is easy to get wrong:
// negative zeros, halfway and tiny values, NaN of both signs, infinities, the largest floats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>

#include "PeripheryFixture.h"
#include "reconstruction/PointCloudImpl.h"

namespace qortest::periphery {
namespace {

const std::string kGoldenDir = std::string(QOR_TEST_SOURCE_DIR) + "/point_text/";

// A decimal separator other than '.', with digit grouping, as a user's global locale may have.
struct CommaPunctuation : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

float Value(int index)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {0.0f,          -0.0f,          1.0f,     -1.0f,     0.00005f,    -0.00005f,
                            0.00004999f,   -0.00001f,      1.23455f, -2.71828f, 12345.6789f, -987.65f,
                            3.4028235e38f, -3.4028235e38f, 1e-40f,   nan,       -nan,        inf,
                            -inf,          520.125f,       0.99995f, -0.5f,     65535.0f};
    constexpr int count = sizeof values / sizeof values[0];
    return values[index % count];
}

// 8 x 5 points; z runs through the values too, so some points are not measured (z < 0 or NaN).
std::shared_ptr<qor::PointCloudImpl> SpecialCloud()
{
    constexpr int width = 8, height = 5;
    cv::Mat texture(height, width, CV_16U);
    cv::Mat confidence(height, width, CV_32F);
    auto cloud = std::make_shared<qor::PointCloudImpl>(width, height, nullptr, false);
    for (int i = 0; i < width * height; ++i) {
        texture.at<std::uint16_t>(i) = std::uint16_t(i * 1733 % 65536);
        confidence.at<float>(i) = Value(i * 7 + 3);
        cloud->PushPoint({Value(i), Value(i * 3 + 1), Value(i * 5 + 2), 0.0f}, i);
    }
    texture.at<std::uint16_t>(1) = 65535;
    cloud->SetTexture(std::make_shared<qor::FrameCVImpl>(texture));
    cloud->SetConfidence(confidence);
    return cloud;
}

class PointCloudTextGoldenTest : public ScannerTest {
protected:
    PointCloudTextGoldenTest() { handle = ConnectOffline(); }

    void* handle = nullptr;
    TempDir dir;
};

TEST_F(PointCloudTextGoldenTest, SavePointCloudWritesTheBytesOfEveryFormatLetter)
{
    Access::SetPointCloud(*scanner, SpecialCloud());
    const GlobalLocale comma(std::locale(std::locale::classic(), new CommaPunctuation));
    const struct {
        std::string format;
        std::string golden;
    } cases[] = {
        {"XYZ", "save_XYZ.txt"},       {"XYZI", "save_XYZI.txt"},     {"XYZC", "save_XYZC.txt"},
        {"XYZINN", "save_XYZINN.txt"}, {"CIZYXq", "save_CIZYXq.txt"}, {"NNZ", "save_NNZ.txt"},
    };
    for (const auto& each : cases) {
        const std::string path = dir.file(each.golden);
        Access::SetFormat(*scanner, each.format);
        ASSERT_EQ(Write(handle, "SavePointCloud=" + path), 0);
        EXPECT_EQ(ReadFile(path), ReadFile(kGoldenDir + each.golden)) << each.format;
    }
}

TEST_F(PointCloudTextGoldenTest, AscFormatsWriteTheirBytes)
{
    const auto cloud = SpecialCloud();
    const GlobalLocale comma(std::locale(std::locale::classic(), new CommaPunctuation));
    const struct {
        qor::PointCloudFormat format;
        std::string golden;
    } cases[] = {
        {qor::ASC, "asc.txt"},
        {qor::ASCPlusI, "asc_plus_i.txt"},
        {qor::ASCValidOnly, "asc_valid_only.txt"},
        {qor::ASCPlusIValidOnly, "asc_plus_i_valid_only.txt"},
    };
    for (const auto& each : cases) {
        const std::string path = dir.file(each.golden);
        cloud->Save(path, each.format);
        EXPECT_EQ(ReadFile(path), ReadFile(kGoldenDir + each.golden)) << each.golden;
    }
}

} // namespace
} // namespace qortest::periphery
