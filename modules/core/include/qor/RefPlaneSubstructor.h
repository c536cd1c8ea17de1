#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>

#include <opencv2/core.hpp>

#include "qor/Export.h"
#include "qor/IPointCloud.h"

namespace qor {

// Turns the depth of a point cloud into the height above a stored reference surface: a depth
// map of one float per grid position, read from a file, subtracted from z of the selected
// points. The reference follows the cloud's resolution: a mask half as wide halves it, a mask
// twice as wide reads the full reference from its file again.
class QOR_API RefPlaneSubstructor {
public:
    RefPlaneSubstructor() = default;

    // stream is path opened in binary mode and placed at the first of rows x columns floats
    // (size bytes). The path and position are kept for reloading the full reference.
    void Load(const std::string& path, std::ifstream& stream, unsigned rows, unsigned columns, unsigned size);
    // Reads the reference from the stream's position; it stays empty when size is not
    // rows x columns x 4 or the stream holds fewer bytes. A read error closes the stream.
    void LoadLow(std::ifstream& stream, unsigned rows, unsigned columns, unsigned size);
    // Reads the full reference again from the remembered file and position.
    void Reload();
    // Subtracts the reference from z of every point whose mask byte is non-zero; points without
    // a measurement (z of -1) stay as they are. cloud is one the library made (std::bad_cast
    // otherwise); mask is 8-bit with the cloud's width and height. A reference that does not fit
    // the mask is refused with "Failed to load Reference plane, image size mismatch" before the
    // cloud is touched.
    void operator()(IPointCloud& cloud, cv::Mat& mask);

private:
    // Keeps every second element of every second row, starting at (0, 0).
    void halve(int rows, int columns);

    cv::Mat reference_;
    std::string path_;
    std::streamoff position_ = 0;
    std::uint32_t columns_ = 0;
    std::uint32_t rows_ = 0;
    std::uint32_t loadedColumns_ = 0;
    std::uint32_t loadedRows_ = 0;
    std::uint32_t size_ = 0;
};

} // namespace qor
