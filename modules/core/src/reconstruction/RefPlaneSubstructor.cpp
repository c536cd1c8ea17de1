/*
 * Subtracts a stored reference height from the z of the selected points of a cloud. Load reads the
 * float grid from an open stream and keeps the path, offset and size, so that Reload can fetch the
 * same grid again. The call operator first fits the reference to the mask's width, thinning it or
 * reloading it, and then subtracts cell by cell. A failed read shows up there, as a size mismatch.
 */
#include "qor/RefPlaneSubstructor.h"

#include <vector>

#include "core/ExceptionImpl.h"
#include "core/RegularFile.h"
#include "core/StackFileHeader.h"
#include "reconstruction/PointCloudImpl.h"

namespace qor {

namespace {

const char* const SizeMismatch = "Failed to load Reference plane, image size mismatch";

} // namespace

void RefPlaneSubstructor::Load(const std::string& path, std::ifstream& stream, unsigned rows, unsigned columns,
                               unsigned size)
{
    path_ = path;
    // Taken before LoadLow reads, because reading moves the stream; Reload seeks back to this
    // offset.
    position_ = stream.tellg();
    rows_ = loadedRows_ = rows;
    columns_ = loadedColumns_ = columns;
    size_ = size;
    LoadLow(stream, rows, columns, size);
}

void RefPlaneSubstructor::LoadLow(std::ifstream& stream, unsigned rows, unsigned columns, unsigned size)
{
    reference_.release();
    // The product is formed in 64 bits so that it cannot wrap: 2 rows of 3 floats must come with
    // size 24.
    if (rows == 0 || columns == 0 || std::uint64_t(rows) * columns * sizeof(float) != size)
        return;
    try {
        if (RemainingBytes(stream) < size)
            return;
        // Read into a local matrix first, so a short read leaves reference_ empty rather than half
        // filled.
        cv::Mat reference(static_cast<int>(rows), static_cast<int>(columns), CV_32F);
        stream.read(reinterpret_cast<char*>(reference.data), size);
        if (static_cast<std::uint64_t>(stream.gcount()) == size)
            reference_ = reference;
    } catch (const std::exception&) {
        stream.close();
        reference_.release();
    }
}

void RefPlaneSubstructor::Reload()
{
    reference_.release();
    std::ifstream stream = OpenRegularFile(path_);
    if (stream && stream.seekg(position_))
        LoadLow(stream, loadedRows_, loadedColumns_, size_);
    // Undoes the sizes set by halve, even when the read failed.
    columns_ = loadedColumns_;
    rows_ = loadedRows_;
}

void RefPlaneSubstructor::halve(int rows, int columns)
{
    // Row 2i must exist for every row i of the result; a shorter reference is refused below.
    if (reference_.rows < 2 * rows - 1)
        return;
    // Keeps every second row and column: 3 result rows come from rows 0, 2 and 4.
    cv::Mat halved(rows, columns, CV_32F);
    for (int row = 0; row < rows; ++row) {
        const float* source = reference_.ptr<float>(2 * row);
        float* target = halved.ptr<float>(row);
        for (int column = 0; column < columns; ++column)
            target[column] = source[2 * column];
    }
    reference_ = halved;
    columns_ = static_cast<std::uint32_t>(columns);
    rows_ = static_cast<std::uint32_t>(rows);
}

void RefPlaneSubstructor::operator()(IPointCloud& anyCloud, cv::Mat& mask)
{
    PointCloudImpl& cloud = dynamic_cast<PointCloudImpl&>(anyCloud);
    if (mask.type() != CV_8UC1 || std::uint32_t(mask.rows) != cloud.GetHeight() ||
        std::uint32_t(mask.cols) != cloud.GetWidth())
        throw ExceptionImpl("Reference plane mask does not match the point cloud");
    // A reference 640 wide is halved for a mask 320 wide; a later mask 640 wide gives 0.5 and
    // brings the full grid back.
    const float ratio = static_cast<float>(columns_) / static_cast<float>(mask.cols);
    if (ratio == 2.0f)
        halve(mask.rows, mask.cols);
    else if (ratio == 0.5f)
        Reload();
    if (reference_.rows != mask.rows || reference_.cols != mask.cols)
        throw ExceptionImpl(SizeMismatch);

    std::vector<Point3d>& points = cloud;
    for (int row = 0; row < mask.rows; ++row) {
        const std::uint8_t* selected = mask.ptr<std::uint8_t>(row);
        const float* reference = reference_.ptr<float>(row);
        for (int column = 0; column < mask.cols; ++column) {
            Point3d& point = points[std::size_t(row) * mask.cols + column];
            // A z of -1 marks a point without a measurement and must stay exactly that.
            if (selected[column] != 0 && point.z != -1.0f)
                point.z -= reference[column];
        }
    }
}

} // namespace qor
