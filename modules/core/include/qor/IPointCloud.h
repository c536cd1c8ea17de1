#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "qor/Export.h"
#include "qor/IFrame.h"
#include "qor/Instance.h"
#include "qor/Types.h"

namespace qor {

// An organised point cloud: width x height points in row order (index = row * width + column),
// the camera image as texture and one float confidence per point. A point whose z is exactly
// -1.0 has no measurement.
class QOR_API IPointCloud : public Instance {
public:
    virtual std::uint32_t GetHeight() const = 0;
    // The count of valid points as the cloud's producer or loader stored it.
    virtual long long GetNumberOfValidPoints() const = 0;
    // Throws std::out_of_range for an index outside the grid.
    virtual Point3d GetPoint(long long index) const = 0;
    // A deep copy of the texture on every call; empty when the cloud has none.
    virtual IFramePtr GetTexture() const = 0;
    // A header sharing the confidence map (CV_32F, height x width); empty until set.
    virtual cv::Mat GetConfidences() const = 0;
    // Writes the confidences scaled to 16 bits to path + ".png"; nothing without confidences.
    virtual void SaveConfidenceImage(std::string path) const = 0;
    virtual std::uint32_t GetWidth() const = 0;
    // Replaces the points and the size from a PCM, ASC, BIN or SD2 file; other formats read nothing.
    virtual void Load(const std::string& path, PointCloudFormat format) = 0;
    // Writes the cloud in any of the nine formats; an unknown format writes nothing.
    virtual void Save(const std::string& path, PointCloudFormat format) const = 0;
    // Copies width x height points of 16 bytes (x, y, z, w floats) to destination.
    virtual void GetDataBuffer(void* destination) const = 0;
    // record points to a record whose first member is the destination: three doubles x, y, z per
    // point, (0, 0, -1) for a point whose z is below -1.
    virtual void GetDataBuffer2(void* record) const = 0;
    // Copies height x width confidence floats to destination; nothing when there are none.
    virtual void GetConfidenceData(void* destination) const = 0;
    // 16-bit images of x, y and z of the valid points, scaled from their range to 0..65534.
    virtual IFramePtr GetXMap() const = 0;
    virtual IFramePtr GetYMap() const = 0;
    virtual IFramePtr GetZMap() const = 0;
    // p = R * p + t on every valid point.
    virtual void AffineTransform(const float R[3][3], const float t[3]) = 0;
    // The same with the rotation as nine floats, row after row (the C callers' form).
    void AffineTransform(const float R[9], const float t[3])
    {
        float rows[3][3];
        for (int i = 0; i < 9; ++i)
            rows[i / 3][i % 3] = R[i];
        AffineTransform(rows, t);
    }
};

} // namespace qor
