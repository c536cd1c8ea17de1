#include "settings/XCalProcessor.h"

#include <cmath>
#include <cstring>
#include <new>

#include "core/ExceptionImpl.h"
#include "core/StackFileHeader.h"
#include "core/system_logger.h"
#include "reconstruction/PointCloudImpl.h"
#include "settings/LittleEndian.h"

namespace qor {

namespace {

constexpr const char* LOAD_ERROR = "Cannot Load XCalProcessor part!";
constexpr std::uint64_t ENTRY_BYTES = 3 * sizeof(double); // one entry in each of the three tables

// The integer part of a stored grid count, or false when it is no count at all.
bool GridCount(double stored, std::uint64_t& count)
{
    if (!(stored >= 0.0 && stored < 4294967296.0))
        return false;
    count = static_cast<std::uint64_t>(stored);
    return true;
}

// The lower and upper grid index along one axis (0-based, clamped to the grid) and the fraction
// between them, for a 1-based grid coordinate g. Coordinates beyond [0, n + 1] (and NaN) give the
// same border indices as the nearest end of that interval, so they are brought into it first.
struct AxisCell {
    std::uint64_t lower, upper;
    double fraction;
};

AxisCell LocateOnAxis(double g, std::uint32_t n)
{
    if (!(g >= 0.0))
        g = 0.0;
    else if (g > n + 1.0)
        g = n + 1.0;
    const double whole = std::floor(g);
    const auto last = static_cast<std::int64_t>(n) - 1;
    const auto clamp = [last](std::int64_t i) { return static_cast<std::uint64_t>(i < 0 ? 0 : (i > last ? last : i)); };
    const auto upper = static_cast<std::int64_t>(whole);
    return {clamp(upper - 1), clamp(upper), g - whole};
}

} // namespace

XCalProcessor::XCalProcessor()
    : boxMin{-2147483648.0f, -2147483648.0f, -2147483648.0f, 0.0f}, boxMax{2147483648.0f, 2147483648.0f, 2147483648.0f,
                                                                           0.0f}
{
}

void XCalProcessor::clear()
{
    grid = Grid();
    nx = ny = nz = 0;
}

void XCalProcessor::Load(std::ifstream& in, int size, bool readTables)
{
    if (!in.is_open()) {
        clear();
        return;
    }
    unsigned char header[HEADER_SIZE];
    if (size < HEADER_SIZE || RemainingBytes(in) < static_cast<std::uint64_t>(size) ||
        !in.read(reinterpret_cast<char*>(header), HEADER_SIZE))
        Fail();
    if (!readTables) {
        SetToDefault();
        return;
    }
    Grid loaded = ReadHeader(header);
    const std::uint64_t entries = TableEntries(loaded.size, size);
    for (std::vector<double>* table : {&loaded.Tx, &loaded.Ty, &loaded.Tz})
        readColByCol(*table, in, entries);
    TakeOver(std::move(loaded));
}

void XCalProcessor::Load(unsigned char*& p, int size, bool readTables)
{
    if (size < HEADER_SIZE)
        Fail();
    if (!readTables) {
        SetToDefault();
        p += HEADER_SIZE;
        return;
    }
    Grid loaded = ReadHeader(p);
    const std::uint64_t entries = TableEntries(loaded.size, size);
    const unsigned char* table = p + HEADER_SIZE;
    for (std::vector<double>* values : {&loaded.Tx, &loaded.Ty, &loaded.Tz}) {
        readColByCol(*values, table, entries);
        table += entries * sizeof(double);
    }
    TakeOver(std::move(loaded));
    p += size;
}

void XCalProcessor::defaults()
{
    Grid builtIn;
    builtIn.size = {200.0, 300.0, 100.0};
    builtIn.x0 = -60.0;
    builtIn.x1 = 60.0;
    builtIn.y0 = -30.0;
    builtIn.y1 = 30.0;
    builtIn.zLast = 200.0;
    builtIn.zFirst = 400.0;
    const std::size_t entries = 200u * 300u * 100u;
    builtIn.Tx.assign(entries, 1.0);
    builtIn.Ty.assign(entries, 1.0);
    builtIn.Tz.assign(entries, 1.0);
    TakeOver(std::move(builtIn));
}

void XCalProcessor::ProcessPoint(Point3d& point, unsigned int& validCount, const Point3d& invalidPoint) const
{
    if (HasTables()) {
        const Corners corners = Locate(point);
        point.x = static_cast<float>(point.x + Interpolate(grid.Tx, corners));
        point.y = static_cast<float>(point.y + Interpolate(grid.Ty, corners));
        point.z = static_cast<float>(point.z - Interpolate(grid.Tz, corners));
    }
    if (boxCheck && !pointInRange(point, boxMin, boxMax)) {
        point = invalidPoint;
        --validCount;
    }
}

void XCalProcessor::operator()(PointCloudImpl& cloud, cv::Mat&) const
{
    auto validCount = static_cast<unsigned int>(cloud.GetNumberOfValidPoints());
    std::vector<Point3d>& points = cloud;
    for (Point3d& point : points)
        if (point.z != PointCloudImpl::InvalidPoint.z)
            ProcessPoint(point, validCount, PointCloudImpl::InvalidPoint);
    cloud.SetNumberOfValidPoints(validCount);
}

bool XCalProcessor::pointInRange(const Point3d& point, const Point3d& min, const Point3d& max)
{
    return min.x <= point.x && point.x <= max.x && min.y <= point.y && point.y <= max.y && min.z <= point.z &&
           point.z <= max.z;
}

void XCalProcessor::SetBoundingBox(const Point3d& min, const Point3d& max)
{
    boxMin = min;
    boxMax = max;
}

XCalProcessor::Grid XCalProcessor::ReadHeader(const unsigned char* bytes)
{
    Grid loaded;
    loaded.size.ny = TakeValue<double>(bytes);
    loaded.size.nx = TakeValue<double>(bytes);
    loaded.size.nz = TakeValue<double>(bytes);
    loaded.x0 = TakeValue<double>(bytes);
    loaded.x1 = TakeValue<double>(bytes);
    loaded.y0 = TakeValue<double>(bytes);
    loaded.y1 = TakeValue<double>(bytes);
    loaded.zLast = TakeValue<double>(bytes);
    loaded.zFirst = TakeValue<double>(bytes);
    return loaded;
}

// The number of entries per table, checked against the block: the block must hold exactly the
// header and three tables of that many doubles.
std::uint64_t XCalProcessor::TableEntries(const SSZ& size, int blockSize)
{
    std::uint64_t counts[3];
    if (!GridCount(size.ny, counts[0]) || !GridCount(size.nx, counts[1]) || !GridCount(size.nz, counts[2]))
        Fail();
    std::uint64_t entries = counts[0];
    if (__builtin_mul_overflow(entries, counts[1], &entries) || __builtin_mul_overflow(entries, counts[2], &entries))
        Fail();
    const std::uint64_t tableBytes = static_cast<std::uint64_t>(blockSize) - HEADER_SIZE;
    if (tableBytes % ENTRY_BYTES != 0 || entries != tableBytes / ENTRY_BYTES)
        Fail();
    return entries;
}

void XCalProcessor::readColByCol(std::vector<double>& table, const unsigned char* p, std::uint64_t count)
{
    Allocate(table, count);
    if (count != 0)
        std::memcpy(table.data(), p, count * sizeof(double));
}

void XCalProcessor::readColByCol(std::vector<double>& table, std::ifstream& in, std::uint64_t count)
{
    Allocate(table, count);
    const auto bytes = static_cast<std::streamsize>(count * sizeof(double));
    if (count != 0 && !in.read(reinterpret_cast<char*>(table.data()), bytes))
        Fail();
}

void XCalProcessor::Allocate(std::vector<double>& table, std::uint64_t count)
{
    try {
        table.resize(count);
    } catch (const std::bad_alloc&) {
        Fail();
    }
}

void XCalProcessor::Fail()
{
    SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "%s", LOAD_ERROR);
    throw ExceptionImpl(LOAD_ERROR);
}

void XCalProcessor::SetToDefault()
{
    SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "SetToDefault");
    defaults();
}

void XCalProcessor::TakeOver(Grid&& loaded)
{
    grid = std::move(loaded);
    const bool empty = grid.Tx.empty();
    nx = empty ? 0 : static_cast<std::uint32_t>(grid.size.nx);
    ny = empty ? 0 : static_cast<std::uint32_t>(grid.size.ny);
    nz = empty ? 0 : static_cast<std::uint32_t>(grid.size.nz);
    map.sx = (grid.size.nx - 1.0) / (grid.x1 - grid.x0);
    map.ox = 1.0 - map.sx * grid.x0;
    map.sy = (grid.size.ny - 1.0) / (grid.y1 - grid.y0);
    map.oy = 1.0 - map.sy * grid.y0;
    map.sz = (grid.size.nz - 1.0) / (grid.zLast - grid.zFirst);
    map.oz = 1.0 - map.sz * grid.zFirst;
}

XCalProcessor::Corners XCalProcessor::Locate(const Point3d& point) const
{
    const AxisCell cx = LocateOnAxis(map.sx * point.x + map.ox, nx);
    const AxisCell cy = LocateOnAxis(map.sy * point.y + map.oy, ny);
    const AxisCell cz = LocateOnAxis(map.sz * point.z + map.oz, nz);
    Corners corners;
    int corner = 0;
    for (int dz = 0; dz < 2; ++dz) {
        const std::uint64_t iz = dz ? cz.upper : cz.lower;
        const double wz = dz ? cz.fraction : 1.0 - cz.fraction;
        for (int dx = 0; dx < 2; ++dx) {
            const std::uint64_t ix = dx ? cx.upper : cx.lower;
            const double wx = dx ? cx.fraction : 1.0 - cx.fraction;
            for (int dy = 0; dy < 2; ++dy, ++corner) {
                const std::uint64_t iy = dy ? cy.upper : cy.lower;
                corners.index[corner] = static_cast<std::size_t>((iz * nx + ix) * ny + iy);
                corners.weight[corner] = wz * wx * (dy ? cy.fraction : 1.0 - cy.fraction);
            }
        }
    }
    return corners;
}

double XCalProcessor::Interpolate(const std::vector<double>& table, const Corners& corners)
{
    double value = 0.0;
    for (int corner = 0; corner < 8; ++corner)
        value += corners.weight[corner] * table[corners.index[corner]];
    return value;
}

} // namespace qor
