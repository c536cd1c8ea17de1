// The correction of runs of points runs in kernels compiled for each instruction set Highway knows;
// the widest one the processor has is chosen at run time. A point's result does not depend on
// the points beside it.
#ifndef QOR_XCALPROCESSOR_SHARED
#define QOR_XCALPROCESSOR_SHARED

#include "settings/XCalProcessor.h"

#include <cstring>
#include <new>

#include "core/ExceptionImpl.h"
#include "core/StackFileHeader.h"
#include "core/system_logger.h"
#include "reconstruction/PointCloudImpl.h"
#include "settings/LittleEndian.h"

namespace qor {
namespace xcal {

// What the correction kernel needs: tables (null without), grid maps and counts, the box.
struct Correction {
    const double *tx, *ty, *tz;
    double sx, ox, sy, oy, sz, oz;
    double nx, ny, nz; // grid counts
    bool boxCheck;
    Point3d boxMin, boxMax, invalid;
};

} // namespace xcal
} // namespace qor

#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "settings/XCalProcessor.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qor {
namespace xcal {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using DF = hn::Rebind<float, D>; // as many floats as D has doubles
using VF = hn::Vec<DF>;

// XCalProcessor's LocateOnAxis on a vector: the lower and upper grid index (as doubles, exact) and
// the fraction between them, for 1-based grid coordinates g.
struct AxisCells {
    V whole, lower, upper, fraction; // lower and upper follow from the whole part alone
};

HWY_INLINE AxisCells LocateOnAxis(V g, double n)
{
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0), last = hn::Set(d, n - 1.0);
    g = hn::Min(hn::IfThenElseZero(hn::Ge(g, zero), g), hn::Set(d, n + 1.0)); // NaN and below 0 to 0
    const V whole = hn::Floor(g);
    return {whole, hn::Min(hn::Max(hn::Sub(whole, one), zero), last), hn::Min(whole, last), hn::Sub(g, whole)};
}

// Lanes holding the value of the first lane.
HWY_INLINE hn::Mask<D> AsFirstLane(V v)
{
    return hn::Eq(v, hn::Set(D(), hn::GetLane(v)));
}

// True when every lane lies in the cell of the first lane.
HWY_INLINE bool SameCell(const AxisCells& x, const AxisCells& y, const AxisCells& z)
{
    return hn::AllTrue(D(), hn::And(hn::And(AsFirstLane(x.whole), AsFirstLane(y.whole)), AsFirstLane(z.whole)));
}

// Sums the eight weighted corners of each table in the order z, x, y from lower to upper.
HWY_INLINE void Interpolate(const Correction& c, V x, V y, V z, V& sumX, V& sumY, V& sumZ)
{
    const D d;
    const AxisCells cx = LocateOnAxis(hn::MulAdd(hn::Set(d, c.sx), x, hn::Set(d, c.ox)), c.nx);
    const AxisCells cy = LocateOnAxis(hn::MulAdd(hn::Set(d, c.sy), y, hn::Set(d, c.oy)), c.ny);
    const AxisCells cz = LocateOnAxis(hn::MulAdd(hn::Set(d, c.sz), z, hn::Set(d, c.oz)), c.nz);
    const V one = hn::Set(d, 1.0);
    const V wx[2] = {hn::Sub(one, cx.fraction), cx.fraction};
    const V wy[2] = {hn::Sub(one, cy.fraction), cy.fraction};
    const V wz[2] = {hn::Sub(one, cz.fraction), cz.fraction};
    V weight[8];
    for (int dz = 0; dz < 2; ++dz)
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy)
                weight[(dz * 2 + dx) * 2 + dy] = hn::Mul(hn::Mul(wz[dz], wx[dx]), wy[dy]);
    // Entry (ix, iy, iz) lies at iz * nx * ny + ix * ny + iy. Neighbouring points mostly share a
    // cell (equal whole parts of the grid coordinates): then each corner is loaded once and
    // broadcast, otherwise gathered lane by lane; the values are the same either way.
    sumX = sumY = sumZ = hn::Zero(d);
    if (SameCell(cx, cy, cz)) {
        const auto at = [](V v) { return static_cast<std::int64_t>(hn::GetLane(v)); };
        const std::int64_t ny = std::int64_t(c.ny), layer = std::int64_t(c.nx) * ny;
        const std::int64_t column[2] = {at(cx.lower) * ny, at(cx.upper) * ny};
        const std::int64_t row[2] = {at(cy.lower), at(cy.upper)};
        const std::int64_t plane[2] = {at(cz.lower) * layer, at(cz.upper) * layer};
        for (int corner = 0; corner < 8; ++corner) {
            const std::int64_t index = plane[corner >> 2] + column[(corner >> 1) & 1] + row[corner & 1];
            sumX = hn::MulAdd(weight[corner], hn::Set(d, c.tx[index]), sumX);
            sumY = hn::MulAdd(weight[corner], hn::Set(d, c.ty[index]), sumY);
            sumZ = hn::MulAdd(weight[corner], hn::Set(d, c.tz[index]), sumZ);
        }
        return;
    }
    // Indices as doubles stay exact: they are far below 2^53.
    const hn::RebindToSigned<D> di;
    const V ny = hn::Set(d, c.ny), layer = hn::Set(d, c.nx * c.ny);
    const V column[2] = {hn::Mul(cx.lower, ny), hn::Mul(cx.upper, ny)};
    const V row[2] = {cy.lower, cy.upper};
    const V plane[2] = {hn::Mul(cz.lower, layer), hn::Mul(cz.upper, layer)};
    for (int corner = 0; corner < 8; ++corner) {
        const auto index =
            hn::ConvertTo(di, hn::Add(hn::Add(plane[corner >> 2], column[(corner >> 1) & 1]), row[corner & 1]));
        sumX = hn::MulAdd(weight[corner], hn::GatherIndex(d, c.tx, index), sumX);
        sumY = hn::MulAdd(weight[corner], hn::GatherIndex(d, c.ty, index), sumY);
        sumZ = hn::MulAdd(weight[corner], hn::GatherIndex(d, c.tz, index), sumZ);
    }
}

// XCalProcessor::ProcessPoints over the whole vectors of a run; returns how many points it did.
std::size_t CorrectVectors(const Correction& c, Point3d* points, const unsigned char* mask, std::size_t count,
                           unsigned int& validCount)
{
    const D d;
    const DF df;
    const hn::Rebind<std::uint8_t, DF> d8;
    const hn::RebindToUnsigned<DF> du;
    const std::size_t lanes = hn::Lanes(d);
    const VF minX = hn::Set(df, c.boxMin.x), minY = hn::Set(df, c.boxMin.y), minZ = hn::Set(df, c.boxMin.z);
    const VF maxX = hn::Set(df, c.boxMax.x), maxY = hn::Set(df, c.boxMax.y), maxZ = hn::Set(df, c.boxMax.z);
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        const auto measured = hn::RebindMask(df, hn::Ne(hn::PromoteTo(du, hn::LoadU(d8, mask + i)), hn::Zero(du)));
        float* p = &points[i].x;
        VF x, y, z, w;
        hn::LoadInterleaved4(df, p, x, y, z, w);
        const auto selected = hn::And(measured, hn::Gt(z, hn::Zero(df)));
        if (hn::AllFalse(df, selected))
            continue;
        if (c.tx != nullptr) {
            const V xd = hn::PromoteTo(d, x), yd = hn::PromoteTo(d, y), zd = hn::PromoteTo(d, z);
            V sumX, sumY, sumZ;
            Interpolate(c, xd, yd, zd, sumX, sumY, sumZ);
            x = hn::IfThenElse(selected, hn::DemoteTo(df, hn::Add(xd, sumX)), x);
            y = hn::IfThenElse(selected, hn::DemoteTo(df, hn::Add(yd, sumY)), y);
            z = hn::IfThenElse(selected, hn::DemoteTo(df, hn::Sub(zd, sumZ)), z);
        }
        if (c.boxCheck) {
            // A NaN coordinate fails every comparison, so it falls outside.
            const auto inside =
                hn::And(hn::And(hn::And(hn::Le(minX, x), hn::Le(x, maxX)), hn::And(hn::Le(minY, y), hn::Le(y, maxY))),
                        hn::And(hn::Le(minZ, z), hn::Le(z, maxZ)));
            const auto outside = hn::AndNot(inside, selected);
            validCount -= static_cast<unsigned int>(hn::CountTrue(df, outside));
            x = hn::IfThenElse(outside, hn::Set(df, c.invalid.x), x);
            y = hn::IfThenElse(outside, hn::Set(df, c.invalid.y), y);
            z = hn::IfThenElse(outside, hn::Set(df, c.invalid.z), z);
            w = hn::IfThenElse(outside, hn::Set(df, c.invalid.w), w);
        }
        hn::StoreInterleaved4(x, y, z, w, df, p);
    }
    return i;
}

} // namespace HWY_NAMESPACE
} // namespace xcal
} // namespace qor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qor {

namespace xcal {
HWY_EXPORT(CorrectVectors);
} // namespace xcal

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
    std::int64_t lower, upper;
    double fraction;
};

AxisCell LocateOnAxis(double g, std::uint32_t n)
{
    if (!(g >= 0.0))
        g = 0.0;
    else if (g > n + 1.0)
        g = n + 1.0;
    // g is in [0, n + 1] here, so truncation is its floor and the whole part is exact.
    const auto upper = static_cast<std::int64_t>(g);
    const double whole = static_cast<double>(upper);
    const auto last = static_cast<std::int64_t>(n) - 1;
    const auto clamp = [last](std::int64_t i) { return i < 0 ? 0 : (i > last ? last : i); };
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
    if (HasTables())
        Correct(point);
    if (boxCheck && !pointInRange(point, boxMin, boxMax)) {
        point = invalidPoint;
        --validCount;
    }
}

void XCalProcessor::ProcessPoints(Point3d* points, const unsigned char* mask, std::size_t count,
                                  unsigned int& validCount, const Point3d& invalidPoint) const
{
    const bool tables = HasTables();
    const xcal::Correction correction{tables ? grid.Tx.data() : nullptr,
                                      grid.Ty.data(),
                                      grid.Tz.data(),
                                      map.sx,
                                      map.ox,
                                      map.sy,
                                      map.oy,
                                      map.sz,
                                      map.oz,
                                      double(nx),
                                      double(ny),
                                      double(nz),
                                      boxCheck,
                                      boxMin,
                                      boxMax,
                                      invalidPoint};
    // Whole vectors in the kernel, the rest one by one.
    for (std::size_t i = HWY_DYNAMIC_DISPATCH(xcal::CorrectVectors)(correction, points, mask, count, validCount);
         i < count; ++i)
        if (mask[i] != 0 && points[i].z > 0.0f)
            ProcessPoint(points[i], validCount, invalidPoint);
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

// Trilinear interpolation of the three tables at the point. Each correction sums its eight
// weighted corners (weight (wz * wx) * wy) in the order z, x, y from lower to upper, starting from 0.
void XCalProcessor::Correct(Point3d& point) const
{
    const AxisCell cx = LocateOnAxis(map.sx * point.x + map.ox, nx);
    const AxisCell cy = LocateOnAxis(map.sy * point.y + map.oy, ny);
    const AxisCell cz = LocateOnAxis(map.sz * point.z + map.oz, nz);
    // Entry (ix, iy, iz) lies at iz * layer + ix * ny + iy.
    const std::uint64_t layer = std::uint64_t(nx) * ny;
    const std::uint64_t column[2] = {std::uint64_t(cx.lower) * ny, std::uint64_t(cx.upper) * ny};
    const std::uint64_t row[2] = {std::uint64_t(cy.lower), std::uint64_t(cy.upper)};
    const std::uint64_t plane[2] = {std::uint64_t(cz.lower) * layer, std::uint64_t(cz.upper) * layer};
    const double wx[2] = {1.0 - cx.fraction, cx.fraction};
    const double wy[2] = {1.0 - cy.fraction, cy.fraction};
    const double wz[2] = {1.0 - cz.fraction, cz.fraction};
    const double* tx = grid.Tx.data();
    const double* ty = grid.Ty.data();
    const double* tz = grid.Tz.data();
    double sumX = 0.0, sumY = 0.0, sumZ = 0.0;
    for (int dz = 0; dz < 2; ++dz)
        for (int dx = 0; dx < 2; ++dx) {
            const std::uint64_t base = plane[dz] + column[dx];
            const double wzx = wz[dz] * wx[dx];
            for (int dy = 0; dy < 2; ++dy) {
                const auto index = static_cast<std::size_t>(base + row[dy]);
                const double weight = wzx * wy[dy];
                sumX += weight * tx[index];
                sumY += weight * ty[index];
                sumZ += weight * tz[index];
            }
        }
    point.x = static_cast<float>(point.x + sumX);
    point.y = static_cast<float>(point.y + sumY);
    point.z = static_cast<float>(point.z - sumZ);
}

} // namespace qor
#endif
