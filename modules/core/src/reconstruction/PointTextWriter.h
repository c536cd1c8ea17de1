#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "qor/IPointCloud.h"

namespace qor {

// What a line does with a point that has no measurement.
enum class UnmeasuredPoint { Written, LeftOut, NaNLine };

// The shape of a point-cloud text file: one line per point, one field per letter of `fields`
// (X, Y, Z and C in fixed notation with four decimals, I as an unsigned integer, any other letter
// an empty field), separated by tabs and ended by a line feed.
struct PointTextLayout {
    std::string fields;
    bool tabAfterLastField = false;
    bool (*isMeasured)(const Point3d&) = nullptr;
    UnmeasuredPoint unmeasured = UnmeasuredPoint::Written;
};

// The per-point columns beside the points; a null column leaves its fields empty.
struct PointTextColumns {
    const std::uint16_t* intensities = nullptr;
    const float* confidences = nullptr;
};

// Writes a cloud as text, independent of any locale. Batches of bands of points are formatted in
// parallel, each band into a buffer of its own, and each batch is written in the cloud's order
// while the next one is formatted.
class PointTextWriter {
public:
    PointTextWriter(const IPointCloud& cloud, PointTextLayout layout, PointTextColumns columns);

    // threads: the OpenMP team size (0: the calling thread's). Rethrows the first error of a band
    // once every thread has stopped; stream errors are left in the stream's state or thrown as the
    // stream's exception mask says.
    void Write(std::ostream& out, int threads = 0) const;
    // The text of the points [first, last), appended to text.
    void Format(long long first, long long last, std::string& text) const;

private:
    std::size_t longestLine() const;
    char* putFields(char* at, const Point3d& point, long long index) const;

    const IPointCloud& cloud_;
    PointTextLayout layout_;
    PointTextColumns columns_;
};

} // namespace qor
