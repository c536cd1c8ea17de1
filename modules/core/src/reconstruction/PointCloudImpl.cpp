/*
 * Holds a grid of points in row order with an optional texture and confidence image, and derives
 * copies, 16-bit maps and transformed or reduced grids from it. The constructor works through
 * Reset, while Reduce and the file readers build a new grid aside and install it with replaceGrid;
 * both ways keep the number of points equal to width x height, which the index arithmetic depends
 * on. A z of exactly -1 marks a point without measurement, and most steps skip such points or pass
 * them on unchanged.
 */
#include "reconstruction/PointCloudImpl.h"

#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#include <opencv2/imgcodecs.hpp>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "qor/IFrame.h"

namespace qor {

namespace {

bool HasMeasurement(const Point3d& point)
{
    // Exact comparison works because -1 has an exact float value and is stored, not computed. A
    // NaN z counts as a measurement.
    return point.z != -1.0f;
}

// Confidence 0..1 to 0..65535, truncated; values outside the range saturate instead of wrapping.
std::uint16_t ConfidenceTo16Bit(float confidence)
{
    const float scaled = confidence * 65535.0f;
    // Written as a negation so that NaN ends here too. A confidence of 0.5 gives 32767.5 and is
    // returned as 32767.
    if (!(scaled > 0.0f))
        return 0;
    if (scaled >= 65535.0f)
        return 65535;
    return static_cast<std::uint16_t>(scaled);
}

} // namespace

PointCloudImpl::PointCloudImpl(std::uint32_t width, std::uint32_t height, IFramePtr texture, bool normalizeTexture)
    : width_(width), height_(height)
{
    // Reset reads width_ and height_, so they have to be initialised before this call.
    Reset(std::move(texture), normalizeTexture);
}

void PointCloudImpl::Reset(IFramePtr texture, bool normalizeTexture, KeptPoints kept)
{
    validPoints_ = 0;
    // A new matrix is assigned instead of clearing the old one, whose data may be shared with
    // whoever set or fetched it.
    confidence_ = cv::Mat();
    texture_.reset();
    // Both tasks are joined before this returns, also when one of them fails: a std::async
    // future waits for its task when it is destroyed. Without a texture no thread is started.
    auto textureSetUp =
        std::async(texture ? std::launch::async : std::launch::deferred, [this, &texture, normalizeTexture] {
            if (!texture)
                return;
            // Works on a copy, so normalising does not change the caller's frame. This task
            // touches only texture_ and the code below only points_, so they need no lock.
            texture_ = texture->Clone();
            if (normalizeTexture)
                texture_->Normalize();
        });
    const std::size_t size = std::size_t(width_) * height_;
    if (points_.size() != size) {
        points_.assign(size, InvalidPoint);
    } else if (kept == KeptPoints::Invalidated) {
        const long long count = static_cast<long long>(size);
#pragma omp parallel for schedule(static)
        for (long long i = 0; i < count; ++i)
            points_[i] = InvalidPoint;
    }
    // Rethrows what the texture task threw. Without a texture the deferred task runs here and
    // returns at once.
    textureSetUp.get();
}

Point3d PointCloudImpl::GetPoint(long long index) const
{
    // A negative index turns into a huge unsigned one, which at() refuses as well.
    return points_.at(static_cast<std::size_t>(index));
}

IFramePtr PointCloudImpl::GetTexture() const
{
    // A copy, so the caller cannot change the cloud's own texture through it.
    return texture_ ? texture_->Clone() : IFramePtr();
}

void PointCloudImpl::SaveConfidenceImage(std::string path) const
{
    if (confidence_.empty())
        return;
    cv::Mat image(confidence_.size(), CV_16UC1);
    for (int row = 0; row < confidence_.rows; ++row) {
        const float* confidences = confidence_.ptr<float>(row);
        std::uint16_t* pixels = image.ptr<std::uint16_t>(row);
        for (int column = 0; column < confidence_.cols; ++column)
            pixels[column] = ConfidenceTo16Bit(confidences[column]);
    }
    // Like every file the scanner saves on command, a confidence image that cannot be written
    // is not reported.
    cv::imwrite(path + ".png", image);
}

void PointCloudImpl::GetDataBuffer(void* destination) const
{
    // The destination needs room for 16 bytes per point.
    if (!points_.empty())
        std::memcpy(destination, points_.data(), points_.size() * sizeof(Point3d));
}

void PointCloudImpl::GetDataBuffer2(void* record) const
{
    // The argument is not the buffer itself but the address of a pointer to it; that buffer needs
    // room for three doubles per point.
    double* destination = *static_cast<double* const*>(record);
    const long long count = static_cast<long long>(points_.size());
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < count; ++i) {
        const Point3d& point = points_[static_cast<std::size_t>(i)];
        double* xyz = destination + 3 * i;
        // Only a z below -1 is rewritten; exactly -1 and NaN are copied with their x and y.
        if (point.z < -1.0f) {
            xyz[0] = 0.0;
            xyz[1] = 0.0;
            xyz[2] = -1.0;
        } else {
            xyz[0] = point.x;
            xyz[1] = point.y;
            xyz[2] = point.z;
        }
    }
}

void PointCloudImpl::GetConfidenceData(void* destination) const
{
    if (confidence_.empty())
        return;
    // Wraps the caller's memory without allocating. copyTo writes into it only while size and type
    // match, so the confidences have to be 32-bit floats; otherwise it would allocate elsewhere.
    cv::Mat target(confidence_.rows, confidence_.cols, CV_32F, destination);
    confidence_.copyTo(target);
}

IFramePtr PointCloudImpl::GetXMap() const
{
    return makeCoordinateMap(&Point3d::x);
}

IFramePtr PointCloudImpl::GetYMap() const
{
    return makeCoordinateMap(&Point3d::y);
}

IFramePtr PointCloudImpl::GetZMap() const
{
    return makeCoordinateMap(&Point3d::z);
}

IFramePtr PointCloudImpl::makeCoordinateMap(float Point3d::*member) const
{
    ValidateDimmentions();
    // Only finite values of measured points take part; the others stay 0.
    const auto mapped = [member](const Point3d& point) {
        return HasMeasurement(point) && std::isfinite(point.*member);
    };
    double minimum = std::numeric_limits<double>::max();
    double maximum = std::numeric_limits<double>::lowest();
    bool anyMapped = false;
    for (const Point3d& point : points_) {
        if (!mapped(point))
            continue;
        minimum = std::min(minimum, double(point.*member));
        maximum = std::max(maximum, double(point.*member));
        anyMapped = true;
    }
    auto map = std::make_shared<FrameCVImpl>(width_, height_, nullptr, CV_16U);
    if (!anyMapped)
        return map;
    const double range = maximum - minimum;
    // Pixels are indexed straight on from row 0, which needs the map's rows to follow each other
    // without gaps.
    auto* pixels = map->GetMat(false).ptr<std::uint16_t>(0);
    for (std::size_t i = 0; i < points_.size(); ++i) {
        if (!mapped(points_[i]))
            continue;
        // With x from -50 to 150, an x of 50 gives 0.5 * 65534 = 32767. The largest value becomes
        // 65534, and a range of 0 gives 0 instead of a division by zero.
        const double scaled = range > 0.0 ? (points_[i].*member - minimum) / range * 65534.0 : 0.0;
        pixels[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(scaled));
    }
    return map;
}

void PointCloudImpl::AffineTransform(const float R[3][3], const float t[3])
{
    for (Point3d& point : points_) {
        // Moving an unmeasured point would lose its mark: a shift of 10 in z would turn -1 into 9.
        if (!HasMeasurement(point))
            continue;
        // All three sums need the old coordinates, so they are copied before any is overwritten.
        const float p[3] = {point.x, point.y, point.z};
        float moved[3];
        for (int row = 0; row < 3; ++row) {
            float sum = 0.0f;
            for (int column = 0; column < 3; ++column)
                sum += R[row][column] * p[column];
            moved[row] = sum + t[row];
        }
        point.x = moved[0];
        point.y = moved[1];
        point.z = moved[2];
    }
}

void PointCloudImpl::Reduce(unsigned int factor)
{
    if (factor == 0)
        throw ExceptionImpl("Invalid reduction factor 0");
    // The division drops incomplete blocks at the right and bottom: 5 x 3 with factor 2 becomes 2
    // x 1, made of the points 0 and 2.
    const std::uint32_t width = width_ / factor;
    const std::uint32_t height = height_ / factor;
    std::vector<Point3d> reduced;
    reduced.reserve(std::size_t(width) * height);
    // The index uses the old width_, so the grid may be replaced only after this loop.
    for (std::size_t row = 0; row < height; ++row)
        for (std::size_t column = 0; column < width; ++column)
            reduced.push_back(points_[row * factor * width_ + column * factor]);
    long long valid = 0;
    for (const Point3d& point : reduced)
        valid += point.z > -1.0f;
    replaceGrid(width, height, std::move(reduced), valid);
}

void PointCloudImpl::ValidateDimmentions(std::uint32_t width, std::uint32_t height)
{
    // Multiplied in 64 bits, because 65536 x 65536 would wrap to 0 in 32. A grid of 8192 x 4096 is
    // exactly MaxPoints and still passes.
    if (width == 0 || height == 0 || std::uint64_t(width) * height > MaxPoints)
        throw ExceptionImpl("Invalid point cloud dimmentions");
}

// Checks nothing: the caller passes width x height points and their count. Texture and confidences
// stay as they are.
void PointCloudImpl::replaceGrid(std::uint32_t width, std::uint32_t height, std::vector<Point3d> points,
                                 long long validPoints)
{
    width_ = width;
    height_ = height;
    points_ = std::move(points);
    validPoints_ = validPoints;
}

} // namespace qor
