#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "core/ExceptionImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "settings/XCalProcessor.h"
#include "support/InstructionSets.h"
#include "support/TempDir.h"

using qor::Point3d;
using qor::XCalProcessor;

namespace {

const Point3d INVALID{0.0f, 0.0f, -1.0f, 0.0f};

// A correction block as the sensor database stores it: counts (ny, nx, nz), ranges
// (x0, x1, y0, y1, zLast, zFirst) and the three tables, all little-endian doubles.
std::vector<unsigned char> EncodeBlock(const std::vector<double>& header, const std::vector<double>& tables)
{
    std::vector<double> values(header);
    values.insert(values.end(), tables.begin(), tables.end());
    std::vector<unsigned char> bytes(values.size() * sizeof(double));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// 3 columns over x 0..20, 2 rows over y 0..10, 2 layers over z 100 (first) .. 200 (last).
// Tx = ix + 10 iy + 100 iz is linear, so it shows every axis and its index order;
// Ty = ix iy iz is zero but for the far corners, so it shows the trilinear cross terms;
// Tz = 0.5 everywhere.
std::vector<unsigned char> SmallGridBlock()
{
    const int nx = 3, ny = 2, nz = 2;
    std::vector<double> tx, ty, tz;
    for (int iz = 0; iz < nz; ++iz)
        for (int ix = 0; ix < nx; ++ix)
            for (int iy = 0; iy < ny; ++iy) {
                tx.push_back(ix + 10.0 * iy + 100.0 * iz);
                ty.push_back(double(ix * iy * iz));
                tz.push_back(0.5);
            }
    std::vector<double> tables(tx);
    tables.insert(tables.end(), ty.begin(), ty.end());
    tables.insert(tables.end(), tz.begin(), tz.end());
    return EncodeBlock({ny, nx, nz, 0.0, 20.0, 0.0, 10.0, 200.0, 100.0}, tables);
}

XCalProcessor LoadedSmallGrid()
{
    std::vector<unsigned char> block = SmallGridBlock();
    XCalProcessor xcal;
    unsigned char* p = block.data();
    xcal.Load(p, int(block.size()), true);
    xcal.SetBoxCheck(false);
    return xcal;
}

Point3d Corrected(const XCalProcessor& xcal, Point3d point, unsigned int* count = nullptr)
{
    unsigned int ignored = 10;
    xcal.ProcessPoint(point, count ? *count : ignored, INVALID);
    return point;
}

void ExpectPoint(const Point3d& actual, float x, float y, float z)
{
    EXPECT_FLOAT_EQ(actual.x, x);
    EXPECT_FLOAT_EQ(actual.y, y);
    EXPECT_FLOAT_EQ(actual.z, z);
}

void ExpectThrowsLoadError(XCalProcessor& xcal, std::vector<unsigned char> block, int size)
{
    unsigned char* p = block.data();
    try {
        xcal.Load(p, size, true);
        ADD_FAILURE() << "a block of " << size << " bytes was accepted";
    } catch (const qor::ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Cannot Load XCalProcessor part!");
    }
    EXPECT_EQ(p, block.data());
}

} // namespace

TEST(XCalProcessor, ConstructionHasNoTablesAndAnOpenBox)
{
    const XCalProcessor xcal;
    EXPECT_FALSE(xcal.HasTables());
    EXPECT_TRUE(xcal.GetBoxCheck());
    EXPECT_EQ(xcal.GetGridMap().sx, -1.0);
    EXPECT_EQ(xcal.GetGridMap().oz, -1.0);
    EXPECT_EQ(xcal.GetBoxMin().x, -2147483648.0f);
    EXPECT_EQ(xcal.GetBoxMax().z, 2147483648.0f);
    EXPECT_EQ(xcal.GetBoxMax().w, 0.0f);
}

TEST(XCalProcessor, LoadFromMemoryKeepsTheGridAndAdvancesPastTheBlock)
{
    std::vector<unsigned char> block = SmallGridBlock();
    block.push_back(0xAA); // the next block
    XCalProcessor xcal;
    unsigned char* p = block.data();
    xcal.Load(p, int(block.size() - 1), true);
    EXPECT_EQ(p, block.data() + 72 + 24 * 12);
    EXPECT_EQ(xcal.GetSize().ny, 2.0);
    EXPECT_EQ(xcal.GetSize().nx, 3.0);
    EXPECT_EQ(xcal.GetSize().nz, 2.0);
    EXPECT_EQ(xcal.GetX1(), 20.0);
    EXPECT_EQ(xcal.GetY1(), 10.0);
    EXPECT_EQ(xcal.GetZLast(), 200.0);
    EXPECT_EQ(xcal.GetZFirst(), 100.0);
    ASSERT_EQ(xcal.GetTx().size(), 12u);
    EXPECT_EQ(xcal.GetTx()[(1 * 3 + 2) * 2 + 1], 2 + 10 + 100); // entry (ix 2, iy 1, iz 1)
    EXPECT_EQ(xcal.GetTz()[11], 0.5);
    EXPECT_DOUBLE_EQ(xcal.GetGridMap().sx, 0.1);
    EXPECT_DOUBLE_EQ(xcal.GetGridMap().sz, 0.01);
    EXPECT_DOUBLE_EQ(xcal.GetGridMap().oz, 0.0);
}

TEST(XCalProcessor, TrilinearCorrectionAtHandComputedPoints)
{
    const XCalProcessor xcal = LoadedSmallGrid();
    const struct {
        Point3d in;
        float x, y, z;
    } table[] = {
        // the first grid point: entry (0, 0, 0), all fractions 0
        {{0, 0, 100, 0}, 0, 0, 99.5f},
        // g = (1.5, 1.25, 1.25): Tx = .5 + 2.5 + 25, Ty = .5 * .25 * .25
        {{5, 2.5f, 125, 0}, 33, 2.53125f, 124.5f},
        // upper x cell, g = (2.5, 1.75, 1.75): Tx = 1.5 + 7.5 + 75, Ty = .28125 * 1 + .28125 * 2
        {{15, 7.5f, 175, 0}, 99, 8.34375f, 174.5f},
        // the last grid point: entry (2, 1, 1)
        {{20, 10, 200, 0}, 20 + 112, 10 + 2, 199.5f},
        // beyond x1 the last column is used, not an extrapolation (which would give 3.5)
        {{35, 0, 100, 0}, 37, 0, 99.5f},
        // below every first grid line the first entries are used
        {{-50, -3, 20, 0}, -50, -3, 19.5f},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << row.in.x << ", " << row.in.y << ", " << row.in.z);
        ExpectPoint(Corrected(xcal, row.in), row.x, row.y, row.z);
    }
}

TEST(XCalProcessor, HugeAndNaNCoordinatesTakeBorderValues)
{
    const XCalProcessor xcal = LoadedSmallGrid();
    // x far beyond the grid: last column; g y = g z = 1.5, Ty = 2 * .25
    const Point3d far = Corrected(xcal, {1e20f, 5, 150, 0});
    EXPECT_FLOAT_EQ(far.y, 5.5f);
    EXPECT_FLOAT_EQ(far.z, 149.5f);
    // NaN x: first column, where Ty is 0
    const Point3d nan = Corrected(xcal, {std::numeric_limits<float>::quiet_NaN(), 5, 150, 0});
    EXPECT_TRUE(std::isnan(nan.x));
    EXPECT_FLOAT_EQ(nan.y, 5.0f);
    const Point3d low = Corrected(xcal, {-1e30f, -1e30f, -1e30f, 3});
    EXPECT_EQ(low.w, 3.0f);
}

TEST(XCalProcessor, BoxTestKeepsFacesAndDropsPointsOutside)
{
    XCalProcessor xcal = LoadedSmallGrid();
    xcal.SetBoxCheck(true);
    const Point3d in{5, 2.5f, 125, 0}; // corrected to (33, 2.53125, 124.5)
    const struct {
        Point3d min, max;
        bool kept;
    } table[] = {
        {{0, 0, 0, 0}, {33, 10, 124.5f, 0}, true},           // on the max faces
        {{33, 2.53125f, 124.5f, 0}, {40, 10, 200, 0}, true}, // on the min faces
        {{0, 0, 0, 0}, {32.99f, 10, 200, 0}, false},         {{0, 2.6f, 0, 0}, {40, 10, 200, 0}, false},
        {{0, 0, 124.6f, 0}, {40, 10, 200, 0}, false},
    };
    for (const auto& row : table) {
        xcal.SetBoundingBox(row.min, row.max);
        unsigned int count = 7;
        const Point3d out = Corrected(xcal, in, &count);
        if (row.kept) {
            EXPECT_EQ(count, 7u);
            ExpectPoint(out, 33, 2.53125f, 124.5f);
        } else {
            EXPECT_EQ(count, 6u);
            ExpectPoint(out, 0, 0, -1);
            EXPECT_EQ(out.w, 0.0f);
        }
    }
    xcal.SetBoxCheck(false);
    unsigned int count = 7;
    ExpectPoint(Corrected(xcal, in, &count), 33, 2.53125f, 124.5f);
    EXPECT_EQ(count, 7u);
}

TEST(XCalProcessor, CloudFormCorrectsValidPointsAndCountsThem)
{
    XCalProcessor xcal = LoadedSmallGrid();
    xcal.SetBoxCheck(true);
    xcal.SetBoundingBox({0, 0, 0, 0}, {36, 10, 200, 0});
    qor::PointCloudImpl cloud(4, 1, nullptr, false);
    std::vector<Point3d>& points = cloud;
    points = {{5, 2.5f, 125, 0}, {35, 0, 100, 0}, INVALID, {15, 7.5f, 175, 0}};
    cloud.SetNumberOfValidPoints(3);
    cv::Mat unused;
    xcal(cloud, unused);
    ExpectPoint(points[0], 33, 2.53125f, 124.5f);
    ExpectPoint(points[1], 0, 0, -1); // corrected to x 37, outside the box
    ExpectPoint(points[2], 0, 0, -1); // invalid points are left alone
    ExpectPoint(points[3], 0, 0, -1); // corrected to (99, 8.34375, 174.5), outside the box
    EXPECT_EQ(cloud.GetNumberOfValidPoints(), 1);
}

// The run form corrects in vectors: every point as the one-point form corrects it (to float
// rounding), in runs whose points share a grid cell or not, with the box test, the mask, points
// not triangulated, NaN and points beyond the grid, and a run length no vector size divides.
void ExpectRunFormCorrectsEveryPointAsThePointForm()
{
    XCalProcessor xcal = LoadedSmallGrid();
    xcal.SetBoxCheck(true);
    xcal.SetBoundingBox({-5, -5, 90, 0}, {25, 12, 210, 0});
    std::vector<Point3d> points;
    for (int i = 0; i < 24; ++i) // one cell
        points.push_back({1.0f + 0.3f * i, 0.5f + 0.1f * i, 110.0f + i, 0.25f});
    for (int i = 0; i < 40; ++i) // across cells and borders, some outside the box
        points.push_back({-3.0f + 0.8f * i, 11.5f - 0.35f * i, 95.0f + 3.1f * i, float(i)});
    points.push_back({std::numeric_limits<float>::quiet_NaN(), 3, 150, 0});
    points.push_back({5, 5, 0.0f, 0});  // not triangulated
    points.push_back({5, 5, -1.0f, 0}); // invalid
    points.push_back({1e30f, -1e30f, 150, 0});
    std::vector<unsigned char> mask(points.size(), 1);
    mask[3] = mask[30] = 0;
    std::vector<Point3d> expected = points;
    unsigned int expectedCount = 1000, count = 1000;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (mask[i] != 0 && points[i].z > 0.0f)
            xcal.ProcessPoint(expected[i], expectedCount, INVALID);
    xcal.ProcessPoints(points.data(), mask.data(), points.size(), count, INVALID);
    EXPECT_EQ(count, expectedCount);
    EXPECT_LT(expectedCount, 1000u - 5);
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(i);
        if (std::isnan(expected[i].x)) {
            EXPECT_TRUE(std::isnan(points[i].x));
            continue;
        }
        ExpectPoint(points[i], expected[i].x, expected[i].y, expected[i].z);
        EXPECT_EQ(points[i].w, expected[i].w);
    }
}

TEST(XCalProcessor, RunFormCorrectsEveryPointAsThePointForm)
{
    qortest::ForEachInstructionSet([](const char*) { ExpectRunFormCorrectsEveryPointAsThePointForm(); });
}

TEST(XCalProcessor, PointInRangeIsInclusiveAndFailsOnNaN)
{
    const Point3d min{-1, -1, -1, 0}, max{1, 1, 1, 0};
    EXPECT_TRUE(XCalProcessor::pointInRange({1, -1, 0, 0}, min, max));
    EXPECT_FALSE(XCalProcessor::pointInRange({0, 0, 1.0001f, 0}, min, max));
    EXPECT_FALSE(XCalProcessor::pointInRange({std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}, min, max));
}

TEST(XCalProcessor, WithoutTablesPointsAreNotCorrected)
{
    // never loaded, and loaded from a block whose grid has no points
    XCalProcessor empty;
    std::vector<unsigned char> block = EncodeBlock({0, 3, 2, 0, 20, 0, 10, 200, 100}, {});
    XCalProcessor noPoints;
    unsigned char* p = block.data();
    noPoints.Load(p, 72, true);
    for (XCalProcessor* xcal : {&empty, &noPoints}) {
        EXPECT_FALSE(xcal->HasTables());
        unsigned int count = 1;
        ExpectPoint(Corrected(*xcal, {10, 5, 300, 0}, &count), 10, 5, 300);
        EXPECT_EQ(count, 1u);
        // the box test still applies
        xcal->SetBoundingBox({0, 0, 0, 0}, {1, 1, 1, 0});
        ExpectPoint(Corrected(*xcal, {10, 5, 300, 0}, &count), 0, 0, -1);
        EXPECT_EQ(count, 0u);
    }
}

TEST(XCalProcessor, BuiltInGridMovesPointsByOne)
{
    XCalProcessor xcal;
    xcal.defaults();
    EXPECT_EQ(xcal.GetTx().size(), 6000000u);
    EXPECT_DOUBLE_EQ(xcal.GetGridMap().sz, -0.495);
    EXPECT_DOUBLE_EQ(xcal.GetGridMap().oz, 199.0);
    ExpectPoint(Corrected(xcal, {10, 5, 300, 0}), 11, 6, 299);
}

TEST(XCalProcessor, LoadWithoutTablesAppliesTheBuiltInGrid)
{
    std::vector<unsigned char> block = SmallGridBlock();
    XCalProcessor xcal;
    unsigned char* p = block.data();
    xcal.Load(p, int(block.size()), false);
    EXPECT_EQ(p, block.data() + 72);
    EXPECT_EQ(xcal.GetSize().nx, 300.0);
    EXPECT_EQ(xcal.GetZFirst(), 400.0);
}

TEST(XCalProcessor, BlocksThatDoNotHoldTheirGridThrowAndKeepThePreviousLoad)
{
    const std::vector<unsigned char> good = SmallGridBlock();
    const int goodSize = int(good.size());
    std::vector<unsigned char> padded(good);
    padded.resize(good.size() + 8);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 65536 x 65537 x 1 points: the 32-bit product wraps to 65536, which the size would match
    std::vector<unsigned char> wrapped = EncodeBlock({65536, 65537, 1, 0, 20, 0, 10, 200, 100}, {});
    wrapped.resize(72 + 24 * 65536);
    const struct {
        const char* what;
        std::vector<unsigned char> block;
        int size;
    } table[] = {
        {"8 bytes too many", padded, goodSize + 8},
        {"8 bytes too few", good, goodSize - 8},
        {"shorter than the grid header", good, 71},
        {"negative size", good, -24},
        {"negative count", EncodeBlock({-1, 3, 2, 0, 20, 0, 10, 200, 100}, std::vector<double>(24)), 72 + 24 * 6},
        {"NaN count", EncodeBlock({nan, 3, 2, 0, 20, 0, 10, 200, 100}, {}), 72},
        {"count beyond 32 bits", EncodeBlock({4294967296.0, 0, 1, 0, 20, 0, 10, 200, 100}, {}), 72},
        {"wrapped point count", wrapped, int(wrapped.size())},
    };
    XCalProcessor xcal = LoadedSmallGrid();
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        ExpectThrowsLoadError(xcal, row.block, row.size);
        EXPECT_EQ(xcal.GetSize().nx, 3.0);
        EXPECT_EQ(xcal.GetTy().size(), 12u);
        ExpectPoint(Corrected(xcal, {5, 2.5f, 125, 0}), 33, 2.53125f, 124.5f);
    }
}

class XCalProcessorFile : public ::testing::Test {
protected:
    std::ifstream Open(const std::vector<unsigned char>& bytes)
    {
        const std::string path = dir.file("xcal.bin");
        qortest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return std::ifstream(path, std::ios::binary);
    }
    qortest::TempDir dir;
};

TEST_F(XCalProcessorFile, StreamLoadReadsTheBlock)
{
    std::vector<unsigned char> bytes = SmallGridBlock();
    const int size = int(bytes.size());
    bytes.insert(bytes.end(), 4, 0); // the checksum that follows the last block
    std::ifstream in = Open(bytes);
    XCalProcessor xcal;
    xcal.Load(in, size, true);
    EXPECT_EQ(in.tellg(), size);
    EXPECT_EQ(xcal.GetTy()[11], 2.0);
    xcal.SetBoxCheck(false);
    ExpectPoint(Corrected(xcal, {15, 7.5f, 175, 0}), 99, 8.34375f, 174.5f);
}

TEST_F(XCalProcessorFile, StreamShorterThanTheBlockThrowsAndKeepsThePreviousLoad)
{
    for (std::size_t keep : {std::size_t(40), std::size_t(72 + 8 * 12 + 16)}) {
        std::vector<unsigned char> bytes = SmallGridBlock();
        const int size = int(bytes.size());
        bytes.resize(keep);
        std::ifstream in = Open(bytes);
        XCalProcessor xcal = LoadedSmallGrid();
        EXPECT_THROW(xcal.Load(in, size, true), qor::ExceptionImpl) << keep;
        EXPECT_EQ(xcal.GetTz().size(), 12u);
    }
}

// A block may end exactly at the end of the file; a file one byte shorter is refused, also when
// only the grid header is read.
TEST_F(XCalProcessorFile, StreamBlockEndingAtTheEndOfTheFile)
{
    std::vector<unsigned char> bytes = SmallGridBlock();
    const int size = int(bytes.size());
    std::ifstream exact = Open(bytes);
    XCalProcessor xcal;
    xcal.Load(exact, size, true);
    EXPECT_EQ(xcal.GetTz().size(), 12u);

    bytes.pop_back();
    for (const bool readTables : {true, false}) {
        std::ifstream in = Open(bytes);
        XCalProcessor shortened = LoadedSmallGrid();
        EXPECT_THROW(shortened.Load(in, size, readTables), qor::ExceptionImpl) << readTables;
        EXPECT_EQ(shortened.GetSize().nx, 3.0);
    }
}

TEST_F(XCalProcessorFile, StreamLoadOfAWrongSizeThrows)
{
    std::vector<unsigned char> bytes = SmallGridBlock();
    bytes.resize(bytes.size() + 8);
    std::ifstream in = Open(bytes);
    XCalProcessor xcal;
    EXPECT_THROW(xcal.Load(in, int(bytes.size()), true), qor::ExceptionImpl);
    EXPECT_FALSE(xcal.HasTables());
}

TEST_F(XCalProcessorFile, StreamNotOpenClears)
{
    XCalProcessor xcal = LoadedSmallGrid();
    std::ifstream closed;
    xcal.Load(closed, 72 + 24 * 12, true);
    EXPECT_FALSE(xcal.HasTables());
    EXPECT_EQ(xcal.GetX1(), 0.0);
}
