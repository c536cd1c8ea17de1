/*
 * Checks how a calibration record is filled from 36 stored doubles, taken from memory or from a
 * file stream, and what the record holds after a refused load. SampleValues supplies the numbers,
 * EncodeBlock turns them into bytes, and ExpectSample compares a loaded record with those same
 * numbers. ExpectBuiltIn is its counterpart for failures, where the values set by the constructor
 * must still be there. The stream tests use the CalibrationFile fixture, which first puts the
 * bytes into a temporary file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "core/ExceptionImpl.h"
#include "settings/CalibrationDataImpl.h"
#include "support/TempDir.h"

using qor::CalibrationDataImpl;
using qor::SCalibrationParameterBlock;

namespace {

// A calibration block as the sensor database stores it: 36 little-endian doubles.
std::vector<unsigned char> EncodeBlock(const std::vector<double>& values)
{
    // The copy keeps the host's byte order, so the result is little-endian on a little-endian
    // machine.
    std::vector<unsigned char> bytes(values.size() * sizeof(double));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// R, t, then camera and projector intrinsics with their two tail doubles each.
std::vector<double> SampleValues(double cameraTail0 = 1936.7, double cameraTail1 = 2.0)
{
    // R takes values 0 to 8, t 9 to 11, the camera 12 to 23 and the projector 24 to 35. At 8 bytes
    // each, the camera starts at byte 96 and the projector at byte 192.
    return {0.9,         0.0,         -0.4,   0.0,    1.0,   0.0,   0.4,   0.0,    0.9,            // R
            101.5,       -2.25,       12.0,                                                        // t
            4600.1,      4601.2,      1224.3, 1023.4, -0.05, 0.01,  0.001, -0.002, 0.003,  0.0004, // camera
            cameraTail0, cameraTail1,                                                              //
            1700.5,      1701.5,      640.25, 400.75, 0.02,  -0.03, 0.004, 0.005,  -0.006, 0.0007, // projector
            7.0,         65535.0};
}

// Compares with the default sample, so it suits records loaded from SampleValues() without other
// tail values.
void ExpectSample(const CalibrationDataImpl& record)
{
    const std::vector<double> values = SampleValues();
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(record.R[i], values[i]) << "R " << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(record.t[i], values[9 + i]) << "t " << i;
    const SCalibrationParameterBlock* blocks[] = {&record.camera, &record.projector};
    for (int b = 0; b < 2; ++b) {
        // The camera (b = 0) starts at value 12, the projector (b = 1) at 12 + 12 = 24.
        const double* v = &values[12 + 12 * b];
        const SCalibrationParameterBlock& block = *blocks[b];
        EXPECT_EQ(block.fx, v[0]);
        EXPECT_EQ(block.fy, v[1]);
        EXPECT_EQ(block.cx, v[2]);
        EXPECT_EQ(block.cy, v[3]);
        EXPECT_EQ(block.k1, v[4]);
        EXPECT_EQ(block.k2, v[5]);
        EXPECT_EQ(block.p1, v[6]);
        EXPECT_EQ(block.p2, v[7]);
        EXPECT_EQ(block.k3, v[8]);
        EXPECT_EQ(block.skew, v[9]);
    }
    // The tails are stored as doubles but held as integers: 1936.7 loses its fraction and is not
    // rounded up to 1937.
    EXPECT_EQ(record.camera.tail0, 1936);
    EXPECT_EQ(record.camera.tail1, 2);
    EXPECT_EQ(record.projector.tail0, 7);
    EXPECT_EQ(record.projector.tail1, 65535);
}

// Spot check of four values that all differ from the sample (camera fx is 4600.1 there), so a
// record overwritten by a failed load shows up here.
void ExpectBuiltIn(const CalibrationDataImpl& record)
{
    EXPECT_EQ(record.camera.fx, 3279.84946);
    EXPECT_EQ(record.camera.cy, 521.61326);
    EXPECT_EQ(record.projector.fx, 1385.00129);
    EXPECT_EQ(record.projector.k1, 1.04729);
}

class CalibrationFile : public ::testing::Test {
protected:
    // Writes the bytes to a file and opens it for reading as the database loader does.
    std::ifstream Open(const std::vector<unsigned char>& bytes)
    {
        const std::string path = dir.file("calib.bin");
        qortest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return std::ifstream(path, std::ios::binary);
    }
    // As a fixture member the folder outlives the streams opened in a test body.
    qortest::TempDir dir;
};

} // namespace

TEST(CalibrationData, ConstructorHoldsTheBuiltInIntrinsics)
{
    const CalibrationDataImpl record;
    const SCalibrationParameterBlock& c = record.camera;
    const SCalibrationParameterBlock& p = record.projector;
    EXPECT_EQ(c.fx, 3279.84946);
    EXPECT_EQ(c.fy, 3278.55822);
    EXPECT_EQ(c.cx, 1086.38781);
    EXPECT_EQ(c.cy, 521.61326);
    EXPECT_EQ(c.k1, -0.11164);
    EXPECT_EQ(p.fx, 1385.00129);
    EXPECT_EQ(p.fy, 1392.56332);
    EXPECT_EQ(p.cx, 335.68756);
    EXPECT_EQ(p.cy, 260.37306);
    EXPECT_EQ(p.k1, 1.04729);
    for (const SCalibrationParameterBlock* block : {&c, &p}) {
        EXPECT_EQ(block->k2, 0.0);
        EXPECT_EQ(block->p1, 0.0);
        EXPECT_EQ(block->p2, 0.0);
        EXPECT_EQ(block->k3, 0.0);
        EXPECT_EQ(block->skew, 0.0);
        EXPECT_EQ(block->tail0, 0);
        EXPECT_EQ(block->tail1, 0);
    }
}

// Round clears the camera's skew but must leave the projector's, and the tails of both blocks pass
// through unchanged.
TEST(CalibrationData, RoundKeepsProjectorSkewAndBothTails)
{
    CalibrationDataImpl record;
    record.camera.skew = 0.5;
    record.camera.tail0 = 3;
    record.projector.skew = 0.25;
    record.projector.tail1 = 9;
    record.Round();
    EXPECT_EQ(record.camera.skew, 0.0);
    EXPECT_EQ(record.camera.tail0, 3);
    EXPECT_EQ(record.projector.skew, 0.25);
    EXPECT_EQ(record.projector.tail1, 9);
}

TEST(CalibrationData, MemoryLoadTakesTheWholeBlockAndAdvances)
{
    std::vector<unsigned char> bytes = EncodeBlock(SampleValues());
    ASSERT_EQ(bytes.size(), 288u);
    CalibrationDataImpl record;
    unsigned char* p = bytes.data();
    record.Load(p, 288);
    // Load takes the pointer by reference and moves it past the 36 * 8 = 288 bytes it used, ready
    // for whatever follows.
    EXPECT_EQ(p, bytes.data() + 288);
    ExpectSample(record);
}

TEST(CalibrationData, ParameterBlockFromMemoryAdvancesBy96)
{
    std::vector<unsigned char> bytes = EncodeBlock(SampleValues());
    SCalibrationParameterBlock block;
    // Skips R and t, 12 doubles or 96 bytes. The camera block is 12 doubles as well, so the
    // pointer ends at 192.
    unsigned char* p = bytes.data() + 96;
    EXPECT_EQ(CalibrationDataImpl::ReadCalibrationParameterBlock(block, p), 96);
    EXPECT_EQ(p, bytes.data() + 192);
    EXPECT_EQ(block.fx, 4600.1);
    EXPECT_EQ(block.tail0, 1936);
}

TEST(CalibrationData, TailDoublesKeepTheLow16BitsOfTheirIntegerPart)
{
    // 65541.5 becomes 65541, whose low 16 bits are 5. -1 has all bits set and gives 65535, while
    // -0.9 truncates to 0. Values beyond the integer range and NaN must give 0.
    const struct {
        double stored;
        std::uint16_t tail;
    } table[] = {{1936.7, 1936},        {-0.9, 0}, {-1.0, 65535}, {65536.0 + 5.5, 5},
                 {2147483647.0, 65535}, {1e20, 0}, {-1e20, 0},    {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& row : table) {
        std::vector<unsigned char> bytes = EncodeBlock(SampleValues(row.stored, 1.0));
        CalibrationDataImpl record;
        unsigned char* p = bytes.data();
        record.Load(p, 288);
        EXPECT_EQ(record.camera.tail0, row.tail) << row.stored;
    }
}

TEST(CalibrationData, MemoryLoadOfAnotherSizeThrowsAndChangesNothing)
{
    // One double too many, one byte too few, nothing, and a negative size.
    for (int size : {296, 287, 0, -1}) {
        std::vector<unsigned char> bytes = EncodeBlock(SampleValues());
        // The buffer really holds 296 bytes, so it is the size argument that gets the load
        // refused.
        bytes.resize(296);
        CalibrationDataImpl record;
        unsigned char* p = bytes.data();
        try {
            record.Load(p, size);
            ADD_FAILURE() << "size " << size << " was accepted";
        } catch (const qor::ExceptionImpl& e) {
            EXPECT_STREQ(e.what(), "Cannot load Calibration Data file!");
            EXPECT_EQ(e.type(), qor::Generic);
        }
        // A refused load must not move the caller's pointer either.
        EXPECT_EQ(p, bytes.data());
        ExpectBuiltIn(record);
    }
}

TEST_F(CalibrationFile, StreamLoadReadsTheBlock)
{
    std::vector<unsigned char> bytes = EncodeBlock(SampleValues());
    bytes.push_back(0x55); // the next block follows
    std::ifstream in = Open(bytes);
    CalibrationDataImpl record;
    record.Load(in, 288);
    ExpectSample(record);
    // The position shows that the extra byte is still unread.
    EXPECT_EQ(in.tellg(), 288);
}

TEST_F(CalibrationFile, StreamThatEndsInsideTheBlockThrowsAndChangesNothing)
{
    std::vector<unsigned char> bytes = EncodeBlock(SampleValues());
    // R, t and the camera end at byte 192, so 200 bytes hold them completely. A loader that filled
    // the record piece by piece would already have changed it.
    bytes.resize(200);
    std::ifstream in = Open(bytes);
    CalibrationDataImpl record;
    EXPECT_THROW(record.Load(in, 288), qor::ExceptionImpl);
    ExpectBuiltIn(record);
    EXPECT_EQ(record.R[0], 1.0);
}

TEST_F(CalibrationFile, StreamLoadOfAnotherSizeThrows)
{
    std::vector<unsigned char> bytes = EncodeBlock(SampleValues());
    bytes.resize(296);
    std::ifstream in = Open(bytes);
    CalibrationDataImpl record;
    EXPECT_THROW(record.Load(in, 296), qor::ExceptionImpl);
    ExpectBuiltIn(record);
}

// Unlike Load, this reader reports a short stream through the stream's state and not by an
// exception, so its caller has to test the stream.
TEST_F(CalibrationFile, ParameterBlockFromAShortStreamLeavesTheBlock)
{
    std::vector<unsigned char> bytes = EncodeBlock(SampleValues());
    bytes.resize(50);
    std::ifstream in = Open(bytes);
    SCalibrationParameterBlock block;
    block.fx = 42.0;
    CalibrationDataImpl::ReadCalibrationParameterBlock(block, in);
    EXPECT_FALSE(in);
    EXPECT_EQ(block.fx, 42.0);
}
