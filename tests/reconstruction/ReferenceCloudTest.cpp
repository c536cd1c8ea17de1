// The clouds of a few rendered scenes stay within bounds no user can see of the stored reference
// clouds (data/*.ref, made by the reconstruction as it stood before its stages were vectorised with
// rounding of their own), and they are the same bit for bit at 1 and 8 threads and from call to call.
//
// The bounds: every coordinate within 1e-4 mm, every texture and confidence value within 1e-4 of
// the reference value (relative; values below 1e-7 absolute count as zero), and the points valid
// (z > 0) in one cloud but not in the other at most 0.01 % of the pixels, and never fewer than
// MIN_VALIDITY_CHANGES: on images this small 0.01 % is less than two pixels, and a point whose
// decision sits on a threshold may flip either way.
//
// QOR_WRITE_REFERENCE_CLOUDS=1 in the environment makes the test write the reference clouds from
// the current code into the source tree in place of comparing against them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "RenderedSensor.h"
#include "core/FrameImpl.h"
#include "reconstruction/PointCloudImpl.h"

namespace {

constexpr double COORDINATE_BOUND = 1e-4; // mm
constexpr double RELATIVE_BOUND = 1e-4;
constexpr double ZERO_BELOW = 1e-7;
constexpr double VALIDITY_FRACTION = 1e-4;
constexpr long long MIN_VALIDITY_CHANGES = 2;
constexpr std::uint32_t MAGIC = 0x31464552; // "REF1"

// What the reference file of a scene holds: the stack's checksum (a renderer change would make
// the comparison meaningless), the points as four planes of floats, texture and confidences.
struct Reference {
    std::uint64_t stackChecksum = 0;
    cv::Mat points;     // CV_32F, 4 planes (x, y, z, w) of height x width, stacked
    cv::Mat texture;    // as the cloud holds it
    cv::Mat confidence; // CV_32F, empty when the scene computes none
};

cv::Mat PointPlanes(const qor::IPointCloud& cloud)
{
    const std::vector<qor::Point3d>& points = dynamic_cast<const qor::PointCloudImpl&>(cloud);
    const int width = int(cloud.GetWidth()), height = int(cloud.GetHeight());
    cv::Mat planes(4 * height, width, CV_32F);
    for (int i = 0; i < width * height; ++i) {
        const float values[4] = {points[i].x, points[i].y, points[i].z, points[i].w};
        for (int c = 0; c < 4; ++c)
            planes.at<float>(c * height + i / width, i % width) = values[c];
    }
    return planes;
}

Reference ReferenceOf(const qor::IPointCloud& cloud, std::uint64_t stackChecksum)
{
    Reference r;
    r.stackChecksum = stackChecksum;
    r.points = PointPlanes(cloud);
    r.texture = dynamic_cast<const qor::FrameImpl&>(*cloud.GetTexture()).GetMat(false).clone();
    r.confidence = cloud.GetConfidences().clone();
    return r;
}

// A matrix as a lossless PNG. A float matrix goes as its four byte planes stacked (the high bytes
// of neighbouring values mostly agree, so those planes compress to little).
std::vector<uchar> Encode(const cv::Mat& mat)
{
    std::vector<uchar> bytes;
    if (mat.empty())
        return bytes;
    cv::Mat image = mat;
    if (mat.depth() == CV_32F) {
        image = cv::Mat(4 * mat.rows, mat.cols, CV_8U);
        const uchar* value = mat.data;
        for (int i = 0; i < int(mat.total()); ++i, value += 4)
            for (int b = 0; b < 4; ++b)
                image.at<uchar>(b * mat.rows + i / mat.cols, i % mat.cols) = value[b];
    }
    EXPECT_TRUE(cv::imencode(".png", image, bytes, {cv::IMWRITE_PNG_COMPRESSION, 9}));
    return bytes;
}

// Encode undone; an empty matrix when the bytes do not hold a matrix of the type.
cv::Mat Decode(const std::vector<uchar>& bytes, int type)
{
    if (bytes.empty())
        return cv::Mat();
    const cv::Mat image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    if (type != CV_32F)
        return image.type() == type ? image : cv::Mat();
    if (image.type() != CV_8U || image.rows % 4 != 0)
        return cv::Mat();
    cv::Mat mat(image.rows / 4, image.cols, CV_32F);
    uchar* value = mat.data;
    for (int i = 0; i < int(mat.total()); ++i, value += 4)
        for (int b = 0; b < 4; ++b)
            value[b] = image.at<uchar>(b * mat.rows + i / mat.cols, i % mat.cols);
    return mat;
}

void Put(std::ofstream& out, const void* data, std::size_t bytes)
{
    out.write(static_cast<const char*>(data), std::streamsize(bytes));
}

void PutMat(std::ofstream& out, const cv::Mat& mat)
{
    const std::vector<uchar> bytes = Encode(mat);
    const std::int32_t type = mat.type();
    const std::uint64_t size = bytes.size();
    Put(out, &type, sizeof type);
    Put(out, &size, sizeof size);
    Put(out, bytes.data(), bytes.size());
}

void Write(const std::string& path, const Reference& r)
{
    std::ofstream out(path, std::ios::binary);
    Put(out, &MAGIC, sizeof MAGIC);
    Put(out, &r.stackChecksum, sizeof r.stackChecksum);
    for (const cv::Mat* mat : {&r.points, &r.texture, &r.confidence})
        PutMat(out, *mat);
    ASSERT_TRUE(out.good()) << path;
}

// Reads from the file's bytes at `offset`, never past their end.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    template <typename T> bool Get(T& value)
    {
        if (bytes_.size() - offset_ < sizeof value)
            return false;
        std::memcpy(&value, bytes_.data() + offset_, sizeof value);
        offset_ += sizeof value;
        return true;
    }
    bool GetMat(cv::Mat& mat)
    {
        std::int32_t type = 0;
        std::uint64_t size = 0;
        if (!Get(type) || !Get(size) || size > bytes_.size() - offset_)
            return false;
        const std::vector<uchar> bytes(bytes_.begin() + long(offset_), bytes_.begin() + long(offset_ + size));
        offset_ += size;
        mat = Decode(bytes, type);
        return mat.empty() == bytes.empty();
    }
    bool AtEnd() const { return offset_ == bytes_.size(); }

private:
    const std::string& bytes_;
    std::size_t offset_ = 0;
};

bool Read(const std::string& path, Reference& r)
{
    const std::string bytes = qortest::ReadFile(path);
    Reader in(bytes);
    std::uint32_t magic = 0;
    return in.Get(magic) && magic == MAGIC && in.Get(r.stackChecksum) && in.GetMat(r.points) && in.GetMat(r.texture) &&
           in.GetMat(r.confidence) && in.AtEnd();
}

// Values within the relative bound of the reference; returns the number of values outside it.
long long RelativeDifferences(const cv::Mat& actual, const cv::Mat& reference, const char* what)
{
    cv::Mat a, b;
    actual.convertTo(a, CV_64F);
    reference.convertTo(b, CV_64F);
    long long outside = 0;
    for (int i = 0; i < int(a.total()); ++i) {
        const double x = a.at<double>(i), y = b.at<double>(i);
        const double scale = std::max(std::abs(y), ZERO_BELOW);
        if (!(std::abs(x - y) <= RELATIVE_BOUND * scale) && outside++ == 0)
            ADD_FAILURE() << what << " at pixel " << i << ": " << x << ", reference " << y;
    }
    return outside;
}

// Checks a cloud against its reference within the bounds.
void ExpectWithinBounds(const Reference& actual, const Reference& reference)
{
    ASSERT_EQ(actual.points.size(), reference.points.size());
    const int height = actual.points.rows / 4, width = actual.points.cols;
    const auto z = [height](const cv::Mat& planes, int r, int c) { return planes.at<float>(2 * height + r, c); };
    long long validityChanges = 0, coordinatesOutside = 0;
    double largest = 0;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const bool valid = z(actual.points, r, c) > 0, wasValid = z(reference.points, r, c) > 0;
            validityChanges += valid != wasValid;
            if (!valid || !wasValid)
                continue;
            for (int plane = 0; plane < 4; ++plane) {
                const double d = std::abs(double(actual.points.at<float>(plane * height + r, c)) -
                                          double(reference.points.at<float>(plane * height + r, c)));
                largest = std::max(largest, d);
                if (!(d <= COORDINATE_BOUND) && coordinatesOutside++ == 0)
                    ADD_FAILURE() << "coordinate " << plane << " of the point at row " << r << ", column " << c
                                  << " moved by " << d << " mm";
            }
        }
    }
    const long long allowed =
        std::max(MIN_VALIDITY_CHANGES, static_cast<long long>(VALIDITY_FRACTION * width * height));
    EXPECT_LE(validityChanges, allowed) << "points valid in only one of the clouds";
    EXPECT_EQ(coordinatesOutside, 0) << "largest difference " << largest << " mm";
    testing::Test::RecordProperty("largest_coordinate_change_um", std::to_string(1000 * largest));
    testing::Test::RecordProperty("validity_changes", std::to_string(validityChanges));

    ASSERT_EQ(actual.texture.type(), reference.texture.type());
    ASSERT_EQ(actual.texture.size(), reference.texture.size());
    EXPECT_EQ(RelativeDifferences(actual.texture, reference.texture, "texture"), 0);
    ASSERT_EQ(actual.confidence.empty(), reference.confidence.empty());
    if (!reference.confidence.empty()) {
        ASSERT_EQ(actual.confidence.type(), reference.confidence.type());
        ASSERT_EQ(actual.confidence.size(), reference.confidence.size());
        EXPECT_EQ(RelativeDifferences(actual.confidence, reference.confidence, "confidence"), 0);
    }
}

bool SameBits(const cv::Mat& a, const cv::Mat& b)
{
    return a.type() == b.type() && a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0);
}

bool Identical(const Reference& a, const Reference& b)
{
    return SameBits(a.points, b.points) && SameBits(a.texture, b.texture) && SameBits(a.confidence, b.confidence);
}

struct Case {
    std::string name;
    qortest::SensorScene scene;
    bool confidence; // the processor computes the confidence map
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

std::string ReferencePath(const Case& c)
{
    return std::string(QOR_TEST_SOURCE_DIR) + "/data/" + c.name + ".ref";
}

class ReferenceCloud : public qortest::RenderedSensor, public testing::WithParamInterface<Case> {};

TEST_P(ReferenceCloud, StaysWithinBoundsOfTheReferenceAndIsReproducible)
{
    const Case& c = GetParam();
    Prepare(c.scene);
    processor_.SetConfidenceComputation(c.confidence);
    const std::uint64_t checksum = qortest::StackChecksum(*stack_);
    const Reference one = ReferenceOf(*Process(1), checksum);
    const Reference eight = ReferenceOf(*Process(8), checksum);
    const Reference again = ReferenceOf(*Process(8), checksum);
    EXPECT_TRUE(Identical(one, eight)) << "1 and 8 threads differ";
    EXPECT_TRUE(Identical(eight, again)) << "two calls differ";
    ASSERT_EQ(one.confidence.empty(), !c.confidence);

    const char* write = std::getenv("QOR_WRITE_REFERENCE_CLOUDS");
    if (write != nullptr && std::string(write) == "1") {
        Write(ReferencePath(c), one);
        GTEST_SKIP() << "wrote " << ReferencePath(c);
    }
    Reference reference;
    ASSERT_TRUE(Read(ReferencePath(c), reference)) << "cannot read " << ReferencePath(c);
    ASSERT_EQ(checksum, reference.stackChecksum) << "the renderer's output changed: the references need making anew";
    ExpectWithinBounds(one, reference);
}

// The encoding of a reference keeps every bit, and a cut or altered file is refused.
TEST(ReferenceCloudFile, KeepsEveryBitAndRefusesDamagedFiles)
{
    Reference r;
    r.stackChecksum = 0x0123456789abcdefull;
    r.points = cv::Mat(8, 3, CV_32F);
    cv::randu(r.points, -600.0f, 600.0f);
    r.texture = cv::Mat(2, 3, CV_16U);
    cv::randu(r.texture, 0, 65535);
    qortest::TempDir dir;
    const std::string path = dir.file("r.ref");
    Write(path, r);
    Reference back;
    ASSERT_TRUE(Read(path, back));
    EXPECT_EQ(back.stackChecksum, r.stackChecksum);
    EXPECT_TRUE(Identical(back, r));

    const std::string bytes = qortest::ReadFile(path);
    for (std::size_t length : {bytes.size() - 1, std::size_t(20), std::size_t(3)}) {
        qortest::WriteFile(path, bytes.substr(0, length));
        EXPECT_FALSE(Read(path, back)) << length << " bytes";
    }
    qortest::WriteFile(path, bytes + "x");
    EXPECT_FALSE(Read(path, back));
}

// A coordinate moved by more than the bound, or more points changing validity than allowed, fail;
// what stays inside the bounds passes.
TEST(ReferenceCloudBounds, CatchChangesBeyondTheBounds)
{
    const int height = 100, width = 200; // 20000 pixels: 2 validity changes allowed
    Reference reference;
    reference.points = cv::Mat(4 * height, width, CV_32F, cv::Scalar(0.0f));
    reference.points.rowRange(2 * height, 3 * height).setTo(500.0f);
    reference.texture = cv::Mat(height, width, CV_16U, cv::Scalar(1000));
    Reference inside;
    inside.points = reference.points.clone();
    inside.texture = reference.texture.clone();
    inside.points.at<float>(0, 0) += 9e-5f;
    inside.points.at<float>(2 * height, 0) = -1.0f;
    inside.points.at<float>(2 * height, 1) = -1.0f;
    ExpectWithinBounds(inside, reference);

    const auto failures = [&reference](const Reference& actual) {
        testing::TestPartResultArray results;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            ExpectWithinBounds(actual, reference);
        }
        return results.size();
    };
    Reference moved;
    moved.points = reference.points.clone();
    moved.texture = reference.texture.clone();
    moved.points.at<float>(height + 7, 9) += 2e-4f;
    EXPECT_GT(failures(moved), 0);
    Reference flipped;
    flipped.points = inside.points.clone();
    flipped.texture = reference.texture.clone();
    flipped.points.at<float>(3 * height - 1, width - 1) = -1.0f;
    EXPECT_GT(failures(flipped), 0);
    Reference textured;
    textured.points = reference.points.clone();
    textured.texture = reference.texture.clone();
    textured.texture.at<std::uint16_t>(5, 5) = 1001;
    EXPECT_GT(failures(textured), 0);
}

constexpr int WIDTH = 160, HEIGHT = 128;
constexpr auto M12 = sim::PixelFormat::Mono12Packed;
constexpr auto M16 = sim::PixelFormat::Mono16;

INSTANTIATE_TEST_SUITE_P(
    Scenes, ReferenceCloud,
    testing::Values(
        // The default settings (pseudo-median and outlier filters, volumetric correction) with
        // both lenses distorted, and the confidence map.
        Case{"Default16Frames",
             {WIDTH, HEIGHT, 16, M16, 10, qortest::FULL_CAMERA_LENS, qortest::PROJECTOR_LENS, 0.0, {}},
             true},
        // No point-cloud filter: the triangulation and its volumetric correction as they are, on
        // a 28-frame stack with fading compensation.
        Case{"Raw28Frames",
             {WIDTH,
              HEIGHT,
              28,
              M12,
              10,
              qortest::FULL_CAMERA_LENS,
              qortest::PROJECTOR_LENS,
              0.01,
              {{"Processing:FilterOrder", ""}, {"Processing/FadingCompensation:Enabled", "1"}}},
             false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
