#pragma once

#include <cstdint>
#include <fstream>
#include <vector>

#include "qor/Types.h"

namespace cv {
class Mat;
}

namespace qor {

class PointCloudImpl;

// Volumetric correction: three tables of x, y and z corrections over a regular grid spanning the
// measuring volume, applied to a triangulated point by trilinear interpolation, followed by the
// test against the measuring volume's bounding box.
class XCalProcessor {
public:
    // Grid counts in the order the correction block stores them.
    struct SSZ {
        double ny = 0.0; // grid points along y
        double nx = 0.0; // along x
        double nz = 0.0; // along z
    };

    // Maps from a coordinate to a 1-based grid coordinate: g = s * coordinate + o.
    struct GridMap {
        double sx = -1.0, sy = -1.0, sz = -1.0;
        double ox = -1.0, oy = -1.0, oz = -1.0;
    };

    // Grid counts and the six range values in front of the tables.
    static constexpr int HEADER_SIZE = 72;

    XCalProcessor();

    // Frees the tables and zeroes the six range values.
    void clear();
    // Loads a correction block of `size` bytes (the memory form advances p past what it read).
    // With readTables false only the grid header is read and the built-in grid is applied.
    // A block that does not hold what its header says throws "Cannot Load XCalProcessor part!"
    // and leaves the object as it was.
    void Load(std::ifstream& in, int size, bool readTables);
    void Load(unsigned char*& p, int size, bool readTables);
    // The built-in grid: 300 x 200 x 100 points over x -60..60, y -30..30, z 400..200, all 1.0.
    void defaults();

    // Corrects one point in place and, with the box test on, replaces a point outside the
    // measuring volume by invalidPoint and decrements validCount. Without tables the point is
    // not corrected; the box test still applies.
    void ProcessPoint(Point3d& point, unsigned int& validCount, const Point3d& invalidPoint) const;
    // ProcessPoint on every point of a run whose mask entry is set and whose z is positive.
    void ProcessPoints(Point3d* points, const unsigned char* mask, std::size_t count, unsigned int& validCount,
                       const Point3d& invalidPoint) const;
    // ProcessPoint on every point of the cloud whose z is not -1, counting in the cloud's number of
    // valid points; the matrix is not used.
    void operator()(PointCloudImpl& cloud, cv::Mat& unused) const;
    // min <= point <= max in x, y and z; a NaN coordinate fails.
    static bool pointInRange(const Point3d& point, const Point3d& min, const Point3d& max);

    // True when the tables hold at least one grid point, so that ProcessPoint corrects.
    bool HasTables() const { return !grid.Tx.empty(); }
    const SSZ& GetSize() const { return grid.size; }
    double GetX0() const { return grid.x0; }
    double GetX1() const { return grid.x1; }
    double GetY0() const { return grid.y0; }
    double GetY1() const { return grid.y1; }
    double GetZLast() const { return grid.zLast; }
    double GetZFirst() const { return grid.zFirst; }
    // Entry (ix, iy, iz) (column, row, layer) lies at index (iz * nx + ix) * ny + iy.
    const std::vector<double>& GetTx() const { return grid.Tx; }
    const std::vector<double>& GetTy() const { return grid.Ty; }
    const std::vector<double>& GetTz() const { return grid.Tz; }
    const GridMap& GetGridMap() const { return map; }

    void SetBoundingBox(const Point3d& min, const Point3d& max);
    const Point3d& GetBoxMin() const { return boxMin; }
    const Point3d& GetBoxMax() const { return boxMax; }
    void SetBoxCheck(bool check) { boxCheck = check; }
    bool GetBoxCheck() const { return boxCheck; }

private:
    // Grid counts, ranges and tables: what a load replaces as a whole.
    struct Grid {
        SSZ size;
        double x0 = 0.0, x1 = 0.0;        // x of the first and of the last grid column
        double y0 = 0.0, y1 = 0.0;        // y of the first and of the last grid row
        double zLast = 0.0, zFirst = 0.0; // z of the last and of the first grid layer
        std::vector<double> Tx, Ty, Tz;
    };
    static Grid ReadHeader(const unsigned char* bytes);
    static std::uint64_t TableEntries(const SSZ& size, int blockSize);
    static void readColByCol(std::vector<double>& table, const unsigned char* p, std::uint64_t count);
    static void readColByCol(std::vector<double>& table, std::ifstream& in, std::uint64_t count);
    static void Allocate(std::vector<double>& table, std::uint64_t count);
    [[noreturn]] static void Fail();
    void TakeOver(Grid&& loaded);
    void SetToDefault();
    void Correct(Point3d& point) const;

    Grid grid;
    GridMap map;
    Point3d boxMin, boxMax;
    bool boxCheck = true;
    // Integer grid counts used for indexing; 0 while the tables are empty.
    std::uint32_t nx = 0, ny = 0, nz = 0;
};

} // namespace qor
