#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <opencv2/core.hpp>

#include "qor/IPointCloud.h"

namespace qor {

// The organised point cloud the reconstruction produces and the point-cloud files read and
// write. The reconstruction stages change the points in place through the non-virtual members.
class QOR_API PointCloudImpl : private boost::noncopyable, public IPointCloud {
public:
    // The grid starts with the invalid point (0, 0, -1, 0) everywhere; the texture is a copy of
    // the given frame, normalised when asked. Texture copy and grid fill run side by side.
    PointCloudImpl(std::uint32_t width, std::uint32_t height, IFramePtr texture, bool normalizeTexture);
    // What Reset leaves in a grid whose memory it keeps.
    enum class KeptPoints { Invalidated, AsTheyAre };
    // Makes the cloud what the constructor makes of its width and height and these arguments,
    // keeping the grid's memory when it already has that size (a processor reusing a cloud its
    // caller has let go). A kept grid keeps its old points when asked to (for a caller that
    // overwrites every point); a new one always starts invalid.
    void Reset(IFramePtr texture, bool normalizeTexture, KeptPoints kept = KeptPoints::Invalidated);

    std::uint32_t GetHeight() const override { return height_; }
    long long GetNumberOfValidPoints() const override { return validPoints_; }
    Point3d GetPoint(long long index) const override;
    IFramePtr GetTexture() const override;
    cv::Mat GetConfidences() const override { return confidence_; }
    void SaveConfidenceImage(std::string path) const override;
    std::uint32_t GetWidth() const override { return width_; }
    void Load(const std::string& path, PointCloudFormat format) override;
    void Save(const std::string& path, PointCloudFormat format) const override;
    void GetDataBuffer(void* destination) const override;
    void GetDataBuffer2(void* record) const override;
    void GetConfidenceData(void* destination) const override;
    IFramePtr GetXMap() const override;
    IFramePtr GetYMap() const override;
    IFramePtr GetZMap() const override;
    using IPointCloud::AffineTransform;
    void AffineTransform(const float R[3][3], const float t[3]) override;

    // Direct access to the points; callers keep the vector's size.
    operator std::vector<Point3d, std::allocator<Point3d>>&() { return points_; }
    operator const std::vector<Point3d, std::allocator<Point3d>>&() const { return points_; }

    void SetNumberOfValidPoints(long long count) { validPoints_ = count; }
    // The map shares the given matrix's data.
    void SetConfidence(cv::Mat& confidence) { confidence_ = confidence; }
    // The cloud shares the given frame.
    void SetTexture(IFramePtr texture) { texture_ = std::move(texture); }
    // The cloud's own texture, not a copy: for readers that copy its pixels out at once.
    const IFramePtr& SharedTexture() const { return texture_; }
    // Hands the texture over and leaves the cloud without one (a processor reusing its pixels).
    IFramePtr TakeTexture() { return std::move(texture_); }
    // Overwrites the point at index, which the caller keeps inside the grid.
    void PushPoint(const Point3d& point, int index) { points_[static_cast<std::size_t>(index)] = point; }
    // Keeps the top-left point of every factor x factor block; texture and confidences keep their size.
    void Reduce(unsigned int factor);
    // Throws "Invalid point cloud dimmentions" for a width or height of 0 or a grid too large to hold.
    void ValidateDimmentions() const { ValidateDimmentions(width_, height_); }
    static void ValidateDimmentions(std::uint32_t width, std::uint32_t height);

    // The point without a measurement that a new grid holds everywhere.
    static constexpr Point3d InvalidPoint{0.0f, 0.0f, -1.0f, 0.0f};

    // Largest number of points a cloud may hold: well above every sensor's image size, small
    // enough that a file's header cannot ask for an absurd allocation.
    static constexpr std::uint64_t MaxPoints = std::uint64_t(1) << 25;

private:
    IFramePtr makeCoordinateMap(float Point3d::*member) const;

    void SaveAsPCM(const std::string& path) const;
    void SaveAsTIF(const std::string& path) const;
    void SaveAsASC(const std::string& path, bool writeInvalid) const;
    void SaveAsASCPlusI(const std::string& path, bool writeInvalid) const;
    void writeAscFile(const std::string& path, bool writeInvalid, bool withIntensity) const;
    void SaveAsRAW(const std::string& path) const;
    void SaveAsBIN(const std::string& path, bool withIntensity) const;
    void SaveAsSD2(const std::string& path) const { SaveAsBIN(path, true); }
    // The texture's pixels, one per point; throws when there is no 16-bit texture of the cloud's size.
    std::vector<std::uint16_t> intensities() const;

    void LoadAsPCM(const std::string& path);
    void LoadAsASC(const std::string& path);
    void LoadAsBIN(const std::string& path, bool withIntensity);
    void LoadAsSD2(const std::string& path) { LoadAsBIN(path, true); }
    // Replaces size, points and count in one step, after a reader has parsed a whole file.
    void replaceGrid(std::uint32_t width, std::uint32_t height, std::vector<Point3d> points, long long validPoints);

    std::uint32_t width_;
    std::uint32_t height_;
    long long validPoints_ = 0;
    std::vector<Point3d> points_;
    IFramePtr texture_;
    cv::Mat confidence_;
};

} // namespace qor
