/*
 * Checks how a sensor database file is found, verified, parsed and applied to the settings. The
 * helpers build such files in memory: BinaryPart lays out header and blocks, Tagged wraps them
 * with a settings text, and ChecksumText computes the checksum to expect. The SensorDatabase
 * fixture writes them to a temporary folder that is also the working directory, and loads them
 * through the database of a settings object. Load returns 0 on success, -105 for a missing file
 * and -106 for content that does not add up, and it throws for refused blocks, settings texts and
 * name parts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "ExpectError.h"
#include "ScopedWorkingDirectory.h"
#include "settings/SensorDB.h"
#include "settings/SensorSettingsImpl.h"
#include "support/TempDir.h"

using qor::SensorDB;
using qor::SensorSettingsImpl;
using qortest::ExpectError;
using qortest::WriteFile;

namespace {

// Copies the value's bytes in the host's order, as Doubles does for its values.
std::string U32(std::uint32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string Doubles(const std::vector<double>& values)
{
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

// A calibration block whose doubles count up from first.
std::string CalibrationBlock(double first)
{
    // 36 doubles are the 288 bytes a calibration block must have. With first = 10, t[2] is value
    // 11 and holds 21, camera.fx is value 12 and holds 22, and projector.skew is value 33 and
    // holds 43.
    std::vector<double> values(36);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = first + static_cast<double>(i);
    return Doubles(values);
}

// A 2 x 2 x 2 correction grid over x -10..10, y -20..20, z 100 (first) .. 300 (last).
std::string CorrectionBlock(double tx, double ty, double tz)
{
    // The three counts come first, then the ranges, with z stored last before first: 300, then
    // 100.
    std::vector<double> values = {2, 2, 2, -10, 10, -20, 20, 300, 100};
    // Each component has one value per grid point, 2 * 2 * 2 = 8, which makes 9 + 24 = 33 doubles
    // or 264 bytes in all.
    for (const double value : {tx, ty, tz})
        values.insert(values.end(), 8, value);
    return Doubles(values);
}

// The binary part of a database: version, header and the six blocks.
struct BinaryPart {
    std::uint32_t version = 769;
    std::uint32_t serial = 4711;
    std::uint32_t model = 10;
    // Blocks left empty are written with size 0, which is how a test leaves one out.
    std::string blocks[6];

    std::string Bytes() const
    {
        // The layout depends on the version: 0 has no model field, and 770 and above carry 260
        // more bytes. For 769 the part before the first block takes 4 + 12 + 24 = 40 bytes.
        std::string bytes = U32(version) + U32(serial);
        if (version != 0)
            bytes += U32(model);
        bytes += U32(0xABCD);
        if (version >= 770)
            bytes += std::string(260, '\x5A');
        // All six sizes stand before the first block, so a wrong size shifts the start of the
        // blocks after it.
        for (const auto& block : blocks)
            bytes += U32(static_cast<std::uint32_t>(block.size()));
        for (const auto& block : blocks)
            bytes += block;
        return bytes;
    }
};

BinaryPart TypicalBinary()
{
    BinaryPart binary;
    binary.blocks[0] = std::string(5, '\x01');
    // Block 1 is made of long doubles in the platform's own format; sizeof keeps it at two whole
    // elements whatever their size.
    const long double block1[] = {1.25L, -3.5L};
    binary.blocks[1] = std::string(reinterpret_cast<const char*>(block1), sizeof block1);
    const std::uint16_t block2[] = {7, 65535, 3};
    binary.blocks[2] = std::string(reinterpret_cast<const char*>(block2), sizeof block2);
    binary.blocks[3] = CalibrationBlock(10.0);
    binary.blocks[4] = std::string(3, '\x02');
    binary.blocks[5] = CorrectionBlock(0.5, 0.25, 2.0);
    return binary;
}

// The tagged container: tag, settings text area up to 0x20008, binary part, 4 trailing bytes.
std::string Tagged(const std::string& binary, const std::string& settingsText = "")
{
    // Tag and zeros take 16 bytes, and the settings text starts right after them.
    std::string file = U32(SensorDB::LAYOUT_TAG) + std::string(12, '\0') + settingsText;
    // Pads with zeros up to the binary part. It would also cut a longer text, so the text has to
    // fit into the area.
    file.resize(SensorDB::TAGGED_BINARY_OFFSET, '\0');
    return file + binary + U32(0x01020304);
}

// The checksum text a sensor reports for a tagged file: lowest byte first.
std::string ChecksumText(const std::string& file, bool reversed = true)
{
    // The checksum covers the bytes from the region's offset up to the 4 trailing ones. The file
    // must be longer than both together, or the unsigned length would wrap round.
    const auto region = reinterpret_cast<const unsigned char*>(file.data()) + SensorDB::CHECKED_REGION_OFFSET;
    std::uint32_t crc = SensorDB::CalculateCRC(
        0xFFFFFFFF, region, static_cast<std::uint32_t>(file.size() - 4 - SensorDB::CHECKED_REGION_OFFSET));
    // Swapping puts the lowest byte first in the text: 0x0376E6E7 is written as E7E67603.
    if (reversed)
        crc = __builtin_bswap32(crc);
    // Eight digits and the terminator; %08X keeps leading zeros.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", crc);
    return text;
}

// Ranges y 50 and z 300 and the z start 400 are fixed, and the expected boxes further down are
// worked out from them. A rangeX that is not a number provokes the range error.
std::string DeviceText(const std::string& rangeX, const std::string& serial = "777")
{
    return "<?xml version=\"1.0\"?>\n<device><general><serialnumber>" + serial + "</serialnumber><measuringrange_x>" +
           rangeX +
           "</measuringrange_x><measuringrange_y>50</measuringrange_y>"
           "<measuringrange_z>300</measuringrange_z><workingrange_z_start>400</workingrange_z_start></general>"
           "<settings><gain><current>4</current></gain></settings></device>";
}

class SensorDatabase : public qortest::ModeTableReset {
protected:
    std::string Write(const std::string& bytes, const std::string& name = "sdb.bin")
    {
        WriteFile(dir.file(name), bytes);
        return dir.file(name);
    }
    int LoadChecked(const std::string& file)
    {
        // The expected checksum comes from the same bytes that are loaded, so the comparison must
        // succeed.
        db().setDbCRC(ChecksumText(file));
        return db().Load(Write(file), false);
    }
    // A reference cast throws std::bad_cast if the settings hold another kind of database, so the
    // test fails at once.
    SensorDB& db() { return dynamic_cast<SensorDB&>(*settings.SensorDatabase()); }

    // The order of these members matters. The folder must exist before it can become the working
    // directory, and on destruction, which runs in reverse, the old working directory is restored
    // before the folder object goes.
    qortest::TempDir dir;
    qortest::ScopedWorkingDirectory workingDirectory{dir.path()};
    SensorSettingsImpl settings;
};

void ExpectBox(SensorDB& db, qor::Point3d min, qor::Point3d max)
{
    // The points are given with four values, but x, y and z are what is compared.
    qor::Point3d actualMin, actualMax;
    db.BoudingBox(actualMin, actualMax);
    EXPECT_FLOAT_EQ(actualMin.x, min.x);
    EXPECT_FLOAT_EQ(actualMin.y, min.y);
    EXPECT_FLOAT_EQ(actualMin.z, min.z);
    EXPECT_FLOAT_EQ(actualMax.x, max.x);
    EXPECT_FLOAT_EQ(actualMax.y, max.y);
    EXPECT_FLOAT_EQ(actualMax.z, max.z);
}

} // namespace

TEST(SensorDBChecksum, IsCrc32Mpeg2)
{
    const auto text = reinterpret_cast<const unsigned char*>("123456789");
    // This is the published check value of that CRC for the text "123456789".
    EXPECT_EQ(SensorDB::CalculateCRC(0xFFFFFFFF, text, 9), 0x0376E6E7u);
    // With no bytes the start value comes back unchanged, so nothing is inverted at the end.
    EXPECT_EQ(SensorDB::CalculateCRC(0x12345678, text, 0), 0x12345678u);
}

TEST_F(SensorDatabase, ConstructionState)
{
    EXPECT_FALSE(db().Loaded());
    EXPECT_EQ(db().GetSerial(), 0u);
    // Before any load the calibration already has its built-in values, while the correction has no
    // tables.
    EXPECT_DOUBLE_EQ(db().GetCalibrationData().camera.fx, 3279.84946);
    EXPECT_FALSE(db().GetXCal().HasTables());
    try {
        db().Release();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "SensorDB::Release is not implemented.");
    }
}

TEST_F(SensorDatabase, CheckedTaggedFileLoadsEveryBlock)
{
    ASSERT_EQ(LoadChecked(Tagged(TypicalBinary().Bytes())), 0);
    EXPECT_TRUE(db().Loaded());
    EXPECT_EQ(db().GetSerial(), 4711u);
    EXPECT_EQ(db().GetSensorModel(), 10u);
    EXPECT_EQ(db().GetHeader().reserved, 0xABCDu);
    EXPECT_EQ(db().GetBlock1(), (std::vector<long double>{1.25L, -3.5L}));
    EXPECT_EQ(db().GetBlock2(), (std::vector<std::uint16_t>{7, 65535, 3}));
    const auto& calibration = db().GetCalibrationData();
    EXPECT_DOUBLE_EQ(calibration.R[0], 10.0);
    EXPECT_DOUBLE_EQ(calibration.t[2], 21.0);
    EXPECT_DOUBLE_EQ(calibration.camera.fx, 22.0);
    EXPECT_DOUBLE_EQ(calibration.projector.skew, 43.0);
    const auto& xcal = db().GetXCal();
    ASSERT_TRUE(xcal.HasTables());
    EXPECT_DOUBLE_EQ(xcal.GetX0(), -10.0);
    EXPECT_DOUBLE_EQ(xcal.GetZFirst(), 100.0);
    EXPECT_EQ(xcal.GetTz(), std::vector<double>(8, 2.0));
    // Built-in factory ranges 10000 and working range start 0.
    ExpectBox(db(), {-5000, -5000, 0, 0}, {5000, 5000, 10000, 0});
}

TEST_F(SensorDatabase, ChecksumDetectsChangesInsideTheRegionOnly)
{
    const std::string file = Tagged(TypicalBinary().Bytes());
    const std::string checksum = ChecksumText(file);
    db().setDbCRC(checksum);
    const std::string path = Write(file);
    EXPECT_EQ(db().Load(path, false), 0);
    // Loading again shows that the first load did not use up or alter the expected checksum.
    EXPECT_EQ(db().Load(path, false), 0);

    // The first and the last byte of the region must be noticed; size - 5 is the last one before
    // the 4 trailing bytes. The byte just before the region and the final byte of the file may
    // change freely.
    const struct {
        std::size_t offset;
        int result;
    } changes[] = {{SensorDB::CHECKED_REGION_OFFSET, -106},
                   {file.size() - 5, -106},
                   {SensorDB::CHECKED_REGION_OFFSET - 1, 0},
                   {file.size() - 1, 0}};
    for (const auto& change : changes) {
        std::string changed = file;
        changed[change.offset] ^= 0x40;
        // The changed copy gets its own name, so the file at path stays intact for the loads
        // below.
        EXPECT_EQ(db().Load(Write(changed, "changed.bin"), false), change.result) << change.offset;
    }

    // The text must give the lowest byte first; "0" is a checksum like any other.
    db().setDbCRC(ChecksumText(file, false));
    EXPECT_EQ(db().Load(path, false), -106);
    db().setDbCRC("0");
    EXPECT_EQ(db().Load(path, false), -106);
    db().setDbCRC(checksum);
    EXPECT_EQ(db().Load(path, false), 0);
}

TEST_F(SensorDatabase, CheckedLoadWithoutAnExpectedChecksumSkipsTheComparison)
{
    std::string file = Tagged(TypicalBinary().Bytes());
    // The region no longer matches its original checksum, yet the load succeeds because no
    // expected checksum was set.
    file[SensorDB::CHECKED_REGION_OFFSET] ^= 0x40; // any checksum of the region
    const std::string path = Write(file);
    EXPECT_EQ(db().Load(path, false), 0);
    db().setDbCRC("");
    EXPECT_EQ(db().Load(path, false), 0);
    EXPECT_EQ(db().GetSerial(), 4711u);
    // Loading must not write to the file.
    EXPECT_EQ(qortest::ReadFile(path), file);
}

TEST_F(SensorDatabase, UncheckedLoadsParseTaggedAndPlainFiles)
{
    db().setCheckCRC(false);
    BinaryPart plain = TypicalBinary();
    // The serials differ, 99 against 4711, so they tell which of the two files was parsed.
    plain.serial = 99;
    EXPECT_EQ(db().Load(Write(plain.Bytes()), false), 0);
    EXPECT_EQ(db().GetSerial(), 99u);
    EXPECT_EQ(db().Load(Write(Tagged(TypicalBinary().Bytes())), false), 0);
    EXPECT_EQ(db().GetSerial(), 4711u);
}

TEST_F(SensorDatabase, HeaderVersions)
{
    db().setCheckCRC(false);
    // 0 lacks the model field and must report 11 instead of the 5 set below. 769 and 770 are the
    // two sides of the limit for the extra bytes, and 4000 shows that later versions are read like
    // 770.
    for (const std::uint32_t version : {0u, 1u, 769u, 770u, 4000u}) {
        BinaryPart binary = TypicalBinary();
        binary.version = version;
        binary.model = 5;
        ASSERT_EQ(db().Load(Write(binary.Bytes()), false), 0) << version;
        EXPECT_EQ(db().GetSensorModel(), version == 0 ? 11u : 5u) << version;
        EXPECT_EQ(db().GetHeader().reservedBytes[0], version >= 770 ? 0x5A : 0) << version;
        // The block sizes follow the header, so a header read with the wrong length would give a
        // wrong size here.
        EXPECT_EQ(db().GetBlock2().size(), 3u) << version;
    }
}

TEST_F(SensorDatabase, FilesThatDoNotHoldWhatTheirHeaderSaysGive106)
{
    db().setCheckCRC(false);
    const std::string good = TypicalBinary().Bytes();
    // A sound database is loaded first, so that the end of the test can show that none of the
    // refused files replaced it.
    ASSERT_EQ(db().Load(Write(good), false), 0);

    // An empty file, half a version field, a header cut at byte 20 of 40, and a last block that
    // lacks one byte.
    std::vector<std::string> bad = {"", "\x01\x03", good.substr(0, 20), good.substr(0, good.size() - 1)};
    BinaryPart oversized = TypicalBinary();
    oversized.blocks[4].clear();
    std::string bytes = oversized.Bytes();
    // So close to the 32-bit limit that adding it to an offset in 32 bits would wrap round to a
    // small number.
    const std::uint32_t huge = 0xFFFFFFF0u;
    // 4 bytes of version, 12 of header and four sizes of 4 bytes put s4 at offset 32.
    std::memcpy(&bytes[4 + 12 + 4 * 4], &huge, 4); // s4, beyond the file
    bad.push_back(bytes);
    BinaryPart odd = TypicalBinary();
    // One byte more than whole long doubles; below, block 2 gets 7 bytes, which is not a whole
    // number of 16-bit values.
    odd.blocks[1] += "x";
    bad.push_back(odd.Bytes());
    odd = TypicalBinary();
    odd.blocks[2] += "x";
    bad.push_back(odd.Bytes());
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(db().Load(Write(bad[i], "bad.bin"), false), -106) << i;
    // A tagged file too short for its binary part and a checked file too short for its region.
    EXPECT_EQ(db().Load(Write(Tagged("").substr(0, 0x20006), "bad.bin"), false), -106);
    db().setCheckCRC(true);
    db().setDbCRC("0");
    EXPECT_EQ(db().Load(Write(std::string(0x20003, '\0'), "bad.bin"), false), -106);
    EXPECT_EQ(db().Load(Write(std::string(0x1000, '\0'), "bad.bin"), true), -106);

    EXPECT_TRUE(db().Loaded());
    EXPECT_EQ(db().GetSerial(), 4711u);
    EXPECT_DOUBLE_EQ(db().GetCalibrationData().camera.fx, 22.0);
    EXPECT_TRUE(db().GetXCal().HasTables());
}

TEST_F(SensorDatabase, MissingFileGives105AndChangesNothingButThePath)
{
    EXPECT_EQ(db().Load(dir.file("none.bin"), false), -105);
    EXPECT_FALSE(db().Loaded());
    // The path is recorded even though the load failed, so it names the file last tried and not
    // one that was loaded.
    EXPECT_EQ(db().GetDatabaseFilePath(), dir.file("none.bin"));
}

TEST_F(SensorDatabase, WrongBlockSizesThrowAndLeaveTheLastDatabase)
{
    db().setCheckCRC(false);
    ASSERT_EQ(db().Load(Write(TypicalBinary().Bytes()), false), 0);
    BinaryPart calibration = TypicalBinary();
    calibration.serial = 1;
    // The file agrees with its own header, so this is no -106: the calibration loader gets 296
    // bytes instead of 288 and throws.
    calibration.blocks[3] = CalibrationBlock(100.0) + std::string(8, '\0');
    ExpectError([&] { db().Load(Write(calibration.Bytes()), false); }, qor::Generic,
                "Cannot load Calibration Data file!");
    BinaryPart correction = TypicalBinary();
    correction.serial = 2;
    // 272 bytes no longer fit the grid of 2 x 2 x 2, which needs 264.
    correction.blocks[5] += std::string(8, '\0');
    ExpectError([&] { db().Load(Write(correction.Bytes()), false); }, qor::Generic, "Cannot Load XCalProcessor part!");
    // Still 4711 and not 1 or 2: the header of a refused file must not be taken over although it
    // was readable.
    EXPECT_EQ(db().GetSerial(), 4711u);
    EXPECT_DOUBLE_EQ(db().GetCalibrationData().camera.fx, 22.0);
    EXPECT_EQ(db().GetXCal().GetTz(), std::vector<double>(8, 2.0));
}

TEST_F(SensorDatabase, AbsentBlocksKeepTheCalibrationButNeverAnOldCorrection)
{
    db().setCheckCRC(false);
    ASSERT_EQ(db().Load(Write(TypicalBinary().Bytes()), false), 0);
    // All six blocks are empty. Calibration and block 2 then keep their earlier content, while the
    // correction tables are dropped.
    BinaryPart sparse;
    ASSERT_EQ(db().Load(Write(sparse.Bytes()), false), 0);
    EXPECT_DOUBLE_EQ(db().GetCalibrationData().camera.fx, 22.0);
    EXPECT_EQ(db().GetBlock2().size(), 3u);
    EXPECT_FALSE(db().GetXCal().HasTables());
}

TEST_F(SensorDatabase, SettingsTextIsAppliedAndDoublesTheRanges)
{
    // The text ends at its closing device tag; what follows it in the area must not disturb the
    // parsing.
    const std::string file = Tagged(TypicalBinary().Bytes(), DeviceText("100") + "trailing bytes");
    ASSERT_EQ(db().Load(Write(file), true), 0);
    EXPECT_EQ(settings.GetUserSetting("general", "serialnumber", true), "777");
    // Applying the text doubles the x and y ranges, here 100 to 200.
    EXPECT_EQ(settings.GetUserSetting("general", "measuringrange_x", true), "200.000000");
    EXPECT_EQ(settings.GetUserSetting("general", "measuringrange_y", true), "100.000000");
    EXPECT_EQ(settings.GetUserSetting("settings:gain", "current", false), "4");
    // The gain must also arrive among the camera settings.
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "4");
    // x is half of 200 to each side, y half of 100. z is not doubled and runs from 400 to 400 +
    // 300 = 700.
    ExpectBox(db(), {-100, -50, 400, 0}, {100, 50, 700, 0});

    // The same ranges without the settings text.
    db().setCheckCRC(false);
    // Without the text nothing is doubled, so 100 gives 50 to each side. y is still 100 from the
    // first load.
    settings.SetUserSetting("general", "measuringrange_x", "100", true);
    ASSERT_EQ(db().Load(Write(file), false), 0);
    ExpectBox(db(), {-50, -50, 400, 0}, {50, 50, 700, 0});
}

TEST_F(SensorDatabase, SettingsTextErrors)
{
    const std::string noEnd = Tagged(TypicalBinary().Bytes(), "<device><general></general>");
    ExpectError([&] { db().Load(Write(noEnd), true); }, qor::InvalidFileStructure,
                "Invalid file structure (Sensorparameters.xml)");
    // The binary part is sound, but an error in the settings text keeps the whole file from
    // counting as loaded.
    EXPECT_FALSE(db().Loaded());
    const std::string badRange = Tagged(TypicalBinary().Bytes(), DeviceText("wide"));
    ExpectError([&] { db().Load(Write(badRange), true); }, qor::Generic,
                qortest::NotOfItsKind("a number", "factory:general:measuringrange_x", "wide"));
    EXPECT_FALSE(db().Loaded());
}

TEST_F(SensorDatabase, VolumeFileReplacesTheComputedVolume)
{
    db().setCheckCRC(false);
    // The fixture made this folder the working directory, where the file is looked up. min_z is
    // left out and must come out as 0.
    WriteFile(dir.file("volume.xml"), "<cube><min_x>-1.5</min_x><max_x>2</max_x><min_y>-3</min_y><max_y>4</max_y>"
                                      "<max_z>6.25</max_z></cube>");
    ASSERT_EQ(db().Load(Write(TypicalBinary().Bytes()), false), 0);
    ExpectBox(db(), {-1.5f, -3, 0, 0}, {2, 4, 6.25f, 0});

    // A broken volume file does not fail the load; the volume is computed from the ranges again.
    WriteFile(dir.file("volume.xml"), "<cube><min_x>");
    ASSERT_EQ(db().Load(Write(TypicalBinary().Bytes()), false), 0);
    ExpectBox(db(), {-5000, -5000, 0, 0}, {5000, 5000, 10000, 0});
}

TEST_F(SensorDatabase, LoadBuildsTheFileNameFromTheFactorySettings)
{
    db().setCheckCRC(false);
    settings.SetUserSetting("general", "ordernumber", "ORD1", true);
    settings.SetUserSetting("general", "serialnumber", "555", true);
    // No file exists yet, but the name has been built and can be queried. Without a database path
    // it is relative to the working directory.
    EXPECT_EQ(db().Load(), -105);
    EXPECT_EQ(db().GetDatabaseFileName(), "SDB_ORD1_555.bin");
    EXPECT_EQ(db().GetDatabaseFilePath(), "SDB_ORD1_555.bin");

    Write(TypicalBinary().Bytes(), "SDB_ORD1_555.bin");
    EXPECT_EQ(db().Load(), 0);

    const qortest::TempDir other;
    settings.SetSensorDatabasePath(other.path().string());
    // Once a path is set, the file that still lies in the working directory is no longer found.
    EXPECT_EQ(db().Load(), -105);
    EXPECT_EQ(db().GetDatabaseFilePath(), other.file("SDB_ORD1_555.bin"));
}

TEST_F(SensorDatabase, LoadFindsTheDownloadsSixDigitNameWhenTheStoredSerialHasNone)
{
    db().setCheckCRC(false);
    settings.SetUserSetting("general", "ordernumber", "ORD1", true);
    settings.SetUserSetting("general", "serialnumber", "555", true);
    // The stored 555 has no file of its own, so the name with the serial padded to 000555 is tried
    // next.
    Write(TypicalBinary().Bytes(), "SDB_ORD1_000555.bin");
    EXPECT_EQ(db().Load(), 0);
    EXPECT_EQ(db().GetDatabaseFileName(), "SDB_ORD1_000555.bin");
    // The file under the serial as stored comes first.
    Write(TypicalBinary().Bytes(), "SDB_ORD1_555.bin");
    EXPECT_EQ(db().Load(), 0);
    EXPECT_EQ(db().GetDatabaseFileName(), "SDB_ORD1_555.bin");

    // Padding applies to numbers shorter than six digits. Longer ones, an empty text and one with
    // a letter stay as they are.
    const struct {
        const char* stored;
        const char* downloaded;
    } serials[] = {{"555", "000555"}, {"012345", "012345"}, {"20000001", "20000001"}, {"", ""}, {"12a", "12a"}};
    for (const auto& serial : serials)
        EXPECT_EQ(SensorDB::SixDigitSerial(serial.stored), serial.downloaded) << serial.stored;
}

TEST_F(SensorDatabase, UnsafeNamePartsAreRefusedAndTheSerialRetriesWithTheCamera)
{
    db().setCheckCRC(false);
    settings.SetUserSetting("general", "ordernumber", "ORD1", true);
    // When the factory serial can't be part of a file name, the camera's is used as a number, so
    // 0042 becomes 42.
    settings.Set("CameraSettings:SerialNum", "0042");
    Write(TypicalBinary().Bytes(), "SDB_ORD1_42.bin");
    for (const char* serial : {"../../etc/x", "a/b", "x..y", "line\nbreak"}) {
        settings.SetUserSetting("general", "serialnumber", serial, true);
        EXPECT_EQ(db().Load(), 0) << serial;
        EXPECT_EQ(db().GetDatabaseFileName(), "SDB_ORD1_42.bin");
    }
    // The order number has no such substitute, so a refused one ends in an exception.
    settings.SetUserSetting("general", "ordernumber", "../ORD1", true);
    EXPECT_THROW(db().Load(), qor::ExceptionImpl);
    // The explicit length keeps the zero byte inside the string; a plain literal would end after
    // the a.
    EXPECT_THROW(SensorDB::DatabaseFileName("ok", std::string("a\0b", 3)), qor::ExceptionImpl);
    // Hyphen, blank and a single dot are allowed; two dots in a row are not.
    EXPECT_EQ(SensorDB::DatabaseFileName("A-1 b", "x.y"), "SDB_A-1 b_x.y.bin");
}
