// The TIFF export: x, y and z of the cloud as three float pages of one file, written in-process
// by CImg's libtiff writer.
#include "reconstruction/PointCloudImpl.h"

#define cimg_display 0
#define cimg_verbosity 0
#define cimg_use_tiff
#include <CImg.h>

#include <mutex>

#include "core/ExceptionImpl.h"

namespace qor {

namespace {

// libtiff reports through process-wide handlers that print to the console; while a cloud is
// written they are switched off, and the failure reaches the caller as the library's error.
class QuietTiff {
public:
    QuietTiff() : lock_(mutex()), error_(TIFFSetErrorHandler(nullptr)), warning_(TIFFSetWarningHandler(nullptr)) {}
    ~QuietTiff()
    {
        TIFFSetWarningHandler(warning_);
        TIFFSetErrorHandler(error_);
    }
    QuietTiff(const QuietTiff&) = delete;
    QuietTiff& operator=(const QuietTiff&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex handlers;
        return handlers;
    }
    std::lock_guard<std::mutex> lock_;
    TIFFErrorHandler error_;
    TIFFErrorHandler warning_;
};

} // namespace

void PointCloudImpl::SaveAsTIF(const std::string& path) const
{
    // Pixels of points without a measurement stay 0 in all three slices.
    cimg_library::CImg<float> image(width_, height_, 3, 1, 0.0f);
    for (std::uint32_t row = 0; row < height_; ++row) {
        for (std::uint32_t column = 0; column < width_; ++column) {
            const Point3d& point = points_[std::size_t(row) * width_ + column];
            if (point.z == -1.0f)
                continue;
            image(column, row, 0) = point.x;
            image(column, row, 1) = point.y;
            image(column, row, 2) = point.z;
        }
    }
    // An image without pixels gives an empty file.
    try {
        const QuietTiff quiet;
        image.save_tiff(path.c_str());
    } catch (const cimg_library::CImgException&) {
        throw ExceptionImpl("Failed to write " + path);
    }
}

} // namespace qor
