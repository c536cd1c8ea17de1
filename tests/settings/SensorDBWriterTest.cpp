// The sensor database loader against complete files made by the simulator's database writer.
#include <gtest/gtest.h>

#include <cstring>

#include "ExpectError.h"
#include "ScopedWorkingDirectory.h"
#include "settings/SensorDB.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/SensorDatabaseWriter.h"
#include "support/TempDir.h"

namespace {

// The members are built in declaration order: dir must come before workingDirectory, which takes
// its path, and settings is constructed after both.
class WrittenDatabase : public qortest::ModeTableReset {
protected:
    WrittenDatabase()
    {
        content = sim::SimSensorDatabase(sensor);
        // The filler is nonzero, so a loader that skipped the reserved fields could not pass the
        // header comparison by leaving them at zero.
        content.reservedWord = 0x1234;
        content.reservedBytes[259] = 0x77;
        content.block0 = {1, 2, 3};
        content.block1 = {1.5L, -2.25L, 1e300L};
        content.block2 = {0, 1, 65535};
        content.block4 = {9};
        auto& tables = *content.correction;
        // Each table gets its own formula of the index, so swapped tables or shifted entries show
        // up. For i = 2 the three values are 0.002, -0.004 and 2.5.
        for (std::size_t i = 0; i < tables.tx.size(); ++i) {
            tables.tx[i] = 0.001 * i;
            tables.ty[i] = -0.002 * i;
            tables.tz[i] = 0.5 + i;
        }
    }

    std::string Write(const std::vector<std::uint8_t>& bytes, const std::string& name = "sdb.bin")
    {
        qortest::WriteFile(dir.file(name), std::string(bytes.begin(), bytes.end()));
        return dir.file(name);
    }
    // Takes the expected checksum from the same bytes it writes, so a test can alter the bytes
    // first and still look at how the loader treats their content.
    int LoadChecked(const std::vector<std::uint8_t>& bytes)
    {
        db().setDbCRC(sim::ChecksumText(sim::SensorDatabaseChecksum(bytes)));
        return db().Load(Write(bytes), false);
    }
    // The cast to a reference throws std::bad_cast on a wrong type instead of giving null. Callers
    // set the checksum in one call and load in the next, so both calls must reach the same object.
    qor::SensorDB& db() { return dynamic_cast<qor::SensorDB&>(*settings.SensorDatabase()); }

    sim::SimSensor sensor;
    sim::SensorDatabaseContent content;
    qortest::TempDir dir;
    qortest::ScopedWorkingDirectory workingDirectory{dir.path()};
    qor::SensorSettingsImpl settings;
};

void ExpectSameBlock(const qor::SCalibrationParameterBlock& actual, const qor::SCalibrationParameterBlock& expected)
{
    // Raw bytes are compared only as far as tail0. The two tails are compared by value, so any
    // padding around or after them cannot fail the test.
    EXPECT_EQ(std::memcmp(&actual, &expected, offsetof(qor::SCalibrationParameterBlock, tail0)), 0);
    EXPECT_EQ(actual.tail0, expected.tail0);
    EXPECT_EQ(actual.tail1, expected.tail1);
}

} // namespace

TEST_F(WrittenDatabase, LoadsWithZeroAndGivesBackEveryValue)
{
    ASSERT_EQ(LoadChecked(sim::BuildSensorDatabase(content)), 0);
    EXPECT_TRUE(db().Loaded());
    const auto& header = db().GetHeader();
    EXPECT_EQ(header.serial, sensor.serial);
    EXPECT_EQ(header.sensorModel, sensor.sensorModel);
    EXPECT_EQ(header.reserved, 0x1234u);
    EXPECT_EQ(header.reservedBytes, content.reservedBytes);
    EXPECT_EQ(db().GetBlock1(), content.block1);
    EXPECT_EQ(db().GetBlock2(), content.block2);

    const auto& calibration = db().GetCalibrationData();
    EXPECT_EQ(std::memcmp(calibration.R, content.calibration->R, sizeof calibration.R), 0);
    EXPECT_EQ(std::memcmp(calibration.t, content.calibration->t, sizeof calibration.t), 0);
    ExpectSameBlock(calibration.camera, content.calibration->camera);
    ExpectSameBlock(calibration.projector, content.calibration->projector);

    const auto& xcal = db().GetXCal();
    const auto& tables = *content.correction;
    EXPECT_EQ(xcal.GetSize().nx, tables.grid.nx);
    EXPECT_EQ(xcal.GetSize().ny, tables.grid.ny);
    EXPECT_EQ(xcal.GetSize().nz, tables.grid.nz);
    EXPECT_EQ(xcal.GetX0(), tables.grid.x0);
    EXPECT_EQ(xcal.GetY1(), tables.grid.y1);
    EXPECT_EQ(xcal.GetZFirst(), tables.grid.zFirst);
    EXPECT_EQ(xcal.GetZLast(), tables.grid.zLast);
    // The tables are compared without a tolerance: writing and loading may not round a single
    // value.
    EXPECT_EQ(xcal.GetTx(), tables.tx);
    EXPECT_EQ(xcal.GetTy(), tables.ty);
    EXPECT_EQ(xcal.GetTz(), tables.tz);
}

TEST_F(WrittenDatabase, SettingsTextGivesTheSensorsFactoryValuesAndVolume)
{
    // Unlike LoadChecked, this sets no expected checksum first, and the load must still return 0.
    // The factory values below are read after a load with true as its second argument.
    ASSERT_EQ(db().Load(Write(sim::BuildSensorDatabase(content)), true), 0);
    EXPECT_EQ(settings.GetUserSetting("general", "serialnumber", true), std::to_string(sensor.serial));
    EXPECT_EQ(settings.GetUserSetting("general", "ordernumber", true), sensor.orderNumber);
    qor::Point3d min, max;
    db().BoudingBox(min, max);
    // The box is centred in x and y but starts at the volume's own z. A width of 400 gives a min.x
    // of -200.
    EXPECT_FLOAT_EQ(min.x, -sensor.volumeWidth / 2);
    EXPECT_FLOAT_EQ(max.y, sensor.volumeHeight / 2);
    EXPECT_FLOAT_EQ(min.z, sensor.volumeZStart);
    EXPECT_FLOAT_EQ(max.z, sensor.volumeZStart + sensor.volumeDepth);

    // Found by name in the database directory, the name built from those factory values.
    qortest::WriteFile(dir.file(qor::SensorDB::DatabaseFileName(sensor.orderNumber, std::to_string(sensor.serial))),
                       qortest::ReadFile(dir.file("sdb.bin")));
    // Load without arguments is given no path, so the directory and the expected checksum must
    // both be set before it.
    settings.SetSensorDatabasePath(dir.path().string());
    db().setDbCRC(sim::ChecksumText(sim::SensorDatabaseChecksum(sim::BuildSensorDatabase(content))));
    EXPECT_EQ(db().Load(), 0);
}

TEST_F(WrittenDatabase, ChecksumRightWrongAndInTheSensorsByteOrder)
{
    auto bytes = sim::BuildSensorDatabase(content);
    const std::uint32_t checksum = sim::SensorDatabaseChecksum(bytes);
    const std::string path = Write(bytes);
    db().setDbCRC(sim::ChecksumText(checksum));
    EXPECT_EQ(db().Load(path, false), 0);

    // Room for eight hex digits and the terminator. The text starts with the highest digit, and
    // the loader must refuse it although it spells the same number as the accepted text.
    char highestFirst[9];
    std::snprintf(highestFirst, sizeof highestFirst, "%08X", checksum);
    db().setDbCRC(highestFirst);
    EXPECT_EQ(db().Load(path, false), -106);
    // One flipped bit is the smallest possible difference and must be enough for a refusal.
    db().setDbCRC(sim::ChecksumText(checksum ^ 1));
    EXPECT_EQ(db().Load(path, false), -106);

    const auto layout = sim::LayoutOf(content);
    bytes[layout.blockOffset[5] + 72 + 3] ^= 0x01; // inside the first table
    EXPECT_EQ(LoadChecked(bytes), 0);              // a sealed change is a different, valid database
    // The previous line accepted these same altered bytes, so only the old checksum can cause this
    // refusal.
    db().setDbCRC(sim::ChecksumText(checksum));
    EXPECT_EQ(db().Load(Write(bytes), false), -106);
}

TEST_F(WrittenDatabase, MissingTruncatedAndOversizedFiles)
{
    EXPECT_EQ(db().Load(dir.file("missing.bin"), false), -105);
    const auto bytes = sim::BuildSensorDatabase(content);
    const auto layout = sim::LayoutOf(content);

    // With the check on, a cut file could be refused for its checksum alone. Switched off, the
    // loader has to notice the missing bytes itself.
    db().setCheckCRC(false);
    // The cuts run from an empty file, through the start of the binary part and the inside of
    // blocks, to a file lacking just its last five bytes.
    for (const std::size_t length : {std::size_t(0), std::size_t(100), layout.binaryPart + 2, layout.blockOffset[3] + 1,
                                     layout.blockOffset[5] + 80, bytes.size() - 5}) {
        const std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + length);
        EXPECT_EQ(db().Load(Write(truncated, "cut.bin"), false), -106) << length;
    }

    db().setCheckCRC(true);
    for (int block = 0; block < 6; ++block) {
        auto oversized = bytes;
        std::uint32_t size;
        // The size lies at a byte offset that need not be aligned for a 32-bit read, so it is
        // copied out and back.
        std::memcpy(&size, &oversized[layout.blockSizes + 4 * block], 4);
        // Adding the file's length makes the block larger than the whole file: a size of 10 in a
        // file of 5000 bytes becomes 5010.
        size += static_cast<std::uint32_t>(bytes.size());
        std::memcpy(&oversized[layout.blockSizes + 4 * block], &size, 4);
        // Sealing must follow the edit, and LoadChecked then takes its checksum from the sealed
        // bytes.
        sim::SealChecksum(oversized);
        EXPECT_EQ(LoadChecked(oversized), -106) << block;
    }
    // No load in this test succeeded, so nothing may have marked the database as loaded.
    EXPECT_FALSE(db().Loaded());
}
