/*
 * Pins down the byte layout of the sensor database file and checks that what is written can be
 * read back. Most tests fill a content structure, build the bytes in memory and compare them at
 * fixed offsets, so a shift of one field shows up in everything behind it. Others pass single
 * blocks to the record readers the application uses, or parse the generated settings texts. The
 * final group starts from a simulated sensor description and checks the tables, texts and database
 * content derived from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

#include "settings/CalibrationDataImpl.h"
#include "settings/SensorSettingsImpl.h"
#include "settings/XCalProcessor.h"
#include "sim/SensorDatabaseWriter.h"
#include "support/TempDir.h"

using namespace sim;

namespace {

// Copies the bytes instead of casting the pointer, because many fields lie at odd offsets such as
// 0x20137. There is no bounds check, so the caller must make sure that offset plus the size of T
// stays within the file.
template <typename T> T Read(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Each table needs nx * ny * nz = 2 entries. All six values differ, so swapped tables or entries
// cannot go unnoticed.
CorrectionTables TwoPointCorrection()
{
    CorrectionTables tables;
    tables.grid.nx = 2;
    tables.grid.ny = tables.grid.nz = 1;
    tables.grid.x0 = -10.0;
    tables.grid.x1 = 10.0;
    tables.grid.y0 = -5.0;
    tables.grid.y1 = 5.0;
    tables.grid.zFirst = 200.0;
    tables.grid.zLast = 300.0;
    tables.tx = {0.25, -0.5};
    tables.ty = {1.0, 2.0};
    tables.tz = {-3.0, 4.5};
    return tables;
}

// A tagged version-770 file with every block present.
SensorDatabaseContent FullContent()
{
    SensorDatabaseContent content;
    content.serial = 0x11223344;
    // Four different bytes make a wrong byte order visible.
    content.sensorModel = 10;
    content.reservedWord = 7;
    // Setting only the first and last of the 260 reserved bytes shows that the whole range is
    // written and where it ends.
    content.reservedBytes[0] = 0xAB;
    content.reservedBytes[259] = 0xCD;
    content.settingsText = "<device><general><ordernumber>X1</ordernumber></general></device>";
    content.block0 = {1, 2, 3};
    content.block1 = {1.5L, -2.25L};
    content.block2 = {0x1234, 0xFFFF};
    content.calibration = SimulatedCalibration(2448, 2048);
    content.calibration->camera.tail0 = 1936;
    content.calibration->projector.tail1 = 2;
    content.block4 = {9};
    content.correction = TwoPointCorrection();
    return content;
}

} // namespace

TEST(SensorDatabaseWriter, Crc32Mpeg2CheckValue)
{
    const std::string check = "123456789";
    const auto* data = reinterpret_cast<const std::uint8_t*>(check.data());
    EXPECT_EQ(Crc32Mpeg2(data, check.size()), 0x0376E6E7u);
    // With no bytes the start value comes back unchanged, so there is no final inversion. This is
    // what lets a partial checksum serve as the start value for the rest.
    EXPECT_EQ(Crc32Mpeg2(data, 0, 0x12345678u), 0x12345678u);
    // continuing from a partial checksum gives the checksum of the whole
    EXPECT_EQ(Crc32Mpeg2(data + 4, 5, Crc32Mpeg2(data, 4)), 0x0376E6E7u);
}

TEST(SensorDatabaseWriter, ChecksumTextGivesTheLowestByteFirst)
{
    EXPECT_EQ(ChecksumText(0x0376E6E7u), "E7E67603");
    // Leading zeros of each byte must be kept, so the text has eight digits even for small values.
    EXPECT_EQ(ChecksumText(0x000000FFu), "FF000000");
}

// The total adds up as 0x20008 bytes before the binary part, 4 for the version, 296 for the
// header, 448 for the six blocks and 4 for the checksum, which is 0x202F8.
TEST(SensorDatabaseWriter, TaggedFileLayout)
{
    const SensorDatabaseContent content = FullContent();
    const std::vector<std::uint8_t> file = BuildSensorDatabase(content);
    ASSERT_EQ(file.size(), 0x202F8u);

    // tag, 12 unread bytes, settings text, zeros up to the binary part
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0x01);
    EXPECT_EQ(file[2], 0x1A);
    EXPECT_EQ(file[3], 0x03);
    for (std::size_t i = 4; i < 0x10; ++i)
        EXPECT_EQ(file[i], 0) << i;
    EXPECT_EQ(std::string(file.begin() + 0x10, file.begin() + 0x10 + content.settingsText.size()),
              content.settingsText);
    for (std::size_t i = 0x10 + content.settingsText.size(); i < 0x20008; ++i)
        ASSERT_EQ(file[i], 0) << i;

    // header
    EXPECT_EQ(Read<std::uint32_t>(file, 0x20008), 770u);
    EXPECT_EQ(Read<std::uint32_t>(file, 0x2000C), 0x11223344u);
    EXPECT_EQ(Read<std::uint32_t>(file, 0x20010), 10u);
    EXPECT_EQ(Read<std::uint32_t>(file, 0x20014), 7u);
    EXPECT_EQ(file[0x20018], 0xAB);
    EXPECT_EQ(file[0x20018 + 259], 0xCD);
    // Two extended values take 16 bytes each, two 16-bit words take 4, and the calibration takes
    // 36 doubles. The correction has a header of 9 doubles and then three doubles for each of its
    // 2 grid points.
    const std::uint32_t sizes[6] = {3, 32, 4, 288, 1, 72 + 24 * 2};
    for (int block = 0; block < 6; ++block)
        EXPECT_EQ(Read<std::uint32_t>(file, 0x2011C + 4 * block), sizes[block]) << block;

    // blocks
    EXPECT_EQ(file[0x20134], 1);
    EXPECT_EQ(file[0x20136], 3);
    EXPECT_EQ(Read<long double>(file, 0x20137), 1.5L);
    EXPECT_EQ(Read<long double>(file, 0x20147), -2.25L);
    // An 80-bit extended value uses only 10 of its 16 bytes, and the rest is indeterminate in
    // memory. It has to be written as zeros, or equal contents could give different files and
    // checksums.
    for (std::size_t i = 10; i < 16; ++i)
        EXPECT_EQ(file[0x20137 + i], 0) << "padding of the extended value";
    EXPECT_EQ(Read<std::uint16_t>(file, 0x20157), 0x1234);
    EXPECT_EQ(Read<std::uint16_t>(file, 0x20159), 0xFFFF);
    // Inside the block, R fills 72 bytes and t 24, followed by 96 bytes for the camera and 96 for
    // the projector. The two tails are the last doubles of each of these parts.
    const std::size_t calibration = 0x2015B;
    EXPECT_EQ(Read<double>(file, calibration), content.calibration->R[0]);
    EXPECT_EQ(Read<double>(file, calibration + 72), content.calibration->t[0]);
    EXPECT_EQ(Read<double>(file, calibration + 96), content.calibration->camera.fx);
    EXPECT_EQ(Read<double>(file, calibration + 96 + 80), 1936.0); // camera tail0
    EXPECT_EQ(Read<double>(file, calibration + 192), content.calibration->projector.fx);
    EXPECT_EQ(Read<double>(file, calibration + 192 + 88), 2.0); // projector tail1
    EXPECT_EQ(file[0x2027B], 9);
    const std::size_t correction = 0x2027C;
    const double header[9] = {1, 2, 1, -10, 10, -5, 5, 300, 200}; // ny nx nz x0 x1 y0 y1 zLast zFirst
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(Read<double>(file, correction + 8 * i), header[i]) << i;
    // The tables follow one another whole: tx at 72, ty at 88 and tz at 104, so offset 72 + 40 =
    // 112 is the second tz entry.
    EXPECT_EQ(Read<double>(file, correction + 72), 0.25);
    EXPECT_EQ(Read<double>(file, correction + 72 + 16), 1.0);
    EXPECT_EQ(Read<double>(file, correction + 72 + 40), 4.5);

    // checksum over 0x20000 up to the last 4 bytes, stored in them
    EXPECT_EQ(Read<std::uint32_t>(file, 0x202F4), Crc32Mpeg2(file.data() + 0x20000, 0x202F4 - 0x20000));
    EXPECT_EQ(SensorDatabaseChecksum(file), Read<std::uint32_t>(file, 0x202F4));
}

// The header size does not include the version word: 0x20008 + 4 + 296 = 0x20134, where block 0
// starts. The six block sizes are the last 24 bytes of the header.
TEST(SensorDatabaseWriter, LayoutDescribesTheFile)
{
    const SensorDatabaseLayout layout = LayoutOf(FullContent());
    EXPECT_EQ(layout.binaryPart, 0x20008u);
    EXPECT_EQ(layout.headerSize, 296u);
    EXPECT_EQ(layout.blockSizes, 0x2011Cu);
    const std::size_t offsets[6] = {0x20134, 0x20137, 0x20157, 0x2015B, 0x2027B, 0x2027C};
    for (int block = 0; block < 6; ++block)
        EXPECT_EQ(layout.blockOffset[block], offsets[block]) << block;
    EXPECT_EQ(layout.blockSize[5], 120u);
    EXPECT_EQ(layout.checksumOffset, 0x202F4u);
    EXPECT_EQ(layout.fileSize, 0x202F8u);
}

// The header grows with the version: 32 bytes for serial, reserved word and six sizes, 4 more for
// the sensor model from version 1, and 260 reserved bytes from version 770. These files are
// untagged, so they begin with the version and end with the last block, without a checksum.
TEST(SensorDatabaseWriter, HeaderSizeFollowsTheVersion)
{
    const struct {
        std::uint32_t version;
        std::size_t headerSize;
        bool modelStored;
    } table[] = {{0, 32, false}, {1, 36, true}, {769, 36, true}, {770, 296, true}, {4000, 296, true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.version);
        SensorDatabaseContent content;
        content.tagged = false;
        content.version = row.version;
        content.serial = 4242;
        content.sensorModel = 6;
        content.reservedWord = 99;
        content.block4 = {0x5A};
        const std::vector<std::uint8_t> file = BuildSensorDatabase(content);
        ASSERT_EQ(file.size(), 4 + row.headerSize + 1);
        EXPECT_EQ(Read<std::uint32_t>(file, 0), row.version);
        EXPECT_EQ(Read<std::uint32_t>(file, 4), 4242u);
        // Without a stored model the reserved word moves up into its place, directly behind the
        // serial.
        EXPECT_EQ(Read<std::uint32_t>(file, 8), row.modelStored ? 6u : 99u);
        const std::size_t sizes = 4 + row.headerSize - 24;
        EXPECT_EQ(Read<std::uint32_t>(file, sizes + 16), 1u); // s4
        EXPECT_EQ(file.back(), 0x5A);
    }
}

TEST(SensorDatabaseWriter, AbsentBlocksHaveSizeZero)
{
    SensorDatabaseContent content;
    content.settingsText = "<device/>";
    const std::vector<std::uint8_t> file = BuildSensorDatabase(content);
    ASSERT_EQ(file.size(), 0x20008u + 4 + 296 + 4);
    for (int block = 0; block < 6; ++block)
        EXPECT_EQ(Read<std::uint32_t>(file, 0x2011C + 4 * block), 0u);
}

TEST(SensorDatabaseWriter, SettingsTextMayFillTheWholeArea)
{
    SensorDatabaseContent content;
    // The area from 0x10 to 0x20008 holds 0x1FFF8 characters. A text of exactly this length fits,
    // with no terminating zero, and must not run into the version behind it.
    content.settingsText = std::string(0x1FFF8 - 9, ' ') + "</device>";
    const std::vector<std::uint8_t> file = BuildSensorDatabase(content);
    EXPECT_EQ(std::string(file.begin() + 0x20008 - 9, file.begin() + 0x20008), "</device>");
    EXPECT_EQ(Read<std::uint32_t>(file, 0x20008), 770u);
}

TEST(SensorDatabaseWriter, RefusesContentTheFormatCannotHold)
{
    // Three separate reasons for refusal: a text one character longer than the area, a text in an
    // untagged file that has no place for it, and a tz table with one entry for a grid of two
    // points.
    SensorDatabaseContent tooLong;
    tooLong.settingsText.assign(0x1FFF9, 'x');
    SensorDatabaseContent plainWithText;
    plainWithText.tagged = false;
    plainWithText.settingsText = "<device/>";
    SensorDatabaseContent shortTables;
    shortTables.correction = TwoPointCorrection();
    shortTables.correction->tz.pop_back();
    for (const SensorDatabaseContent* content : {&tooLong, &plainWithText, &shortTables})
        EXPECT_THROW(BuildSensorDatabase(*content), std::invalid_argument);
}

TEST(SensorDatabaseWriter, SealChecksumFollowsAChange)
{
    std::vector<std::uint8_t> file = BuildSensorDatabase(FullContent());
    const std::uint32_t before = Read<std::uint32_t>(file, file.size() - 4);
    // Flips one bit of the serial number, which lies inside the range the checksum covers. The
    // stored value is then stale until the file is sealed again.
    file[0x2000C] ^= 0x01;
    EXPECT_NE(SensorDatabaseChecksum(file), before);
    SealChecksum(file);
    EXPECT_EQ(Read<std::uint32_t>(file, file.size() - 4), SensorDatabaseChecksum(file));
}

TEST(SensorDatabaseWriter, BlocksReadBackThroughTheRecordReaders)
{
    const SensorDatabaseContent content = FullContent();
    std::vector<std::uint8_t> file = BuildSensorDatabase(content);
    const SensorDatabaseLayout layout = LayoutOf(content);

    qor::CalibrationDataImpl record;
    unsigned char* p = file.data() + layout.blockOffset[3];
    record.Load(p, int(layout.blockSize[3]));
    const qor::CalibrationDataImpl& given = *content.calibration;
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(record.R[i], given.R[i]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(record.t[i], given.t[i]);
    EXPECT_EQ(record.camera.fx, given.camera.fx);
    EXPECT_EQ(record.camera.tail0, 1936);
    EXPECT_EQ(record.projector.cy, given.projector.cy);
    EXPECT_EQ(record.projector.tail1, 2);

    qor::XCalProcessor xcal;
    // The pointer is set from the layout again because block 4 lies between the calibration and
    // the correction.
    p = file.data() + layout.blockOffset[5];
    xcal.Load(p, int(layout.blockSize[5]), true);
    EXPECT_EQ(xcal.GetSize().nx, 2.0);
    EXPECT_EQ(xcal.GetZFirst(), 200.0);
    EXPECT_EQ(xcal.GetZLast(), 300.0);
    EXPECT_EQ(xcal.GetTx(), content.correction->tx);
    EXPECT_EQ(xcal.GetTz(), content.correction->tz);
}

TEST(SensorDatabaseWriter, WritesTheBuiltBytesToAFile)
{
    qortest::TempDir dir;
    const SensorDatabaseContent content = FullContent();
    WriteSensorDatabase(dir.file("SDB_X1_1.bin"), content);
    const std::vector<std::uint8_t> built = BuildSensorDatabase(content);
    EXPECT_EQ(qortest::ReadFile(dir.file("SDB_X1_1.bin")), std::string(built.begin(), built.end()));
    // A missing directory is not created. The failed write is reported with a different exception
    // type than invalid content.
    EXPECT_THROW(WriteSensorDatabase(dir.file("missing/SDB.bin"), content), std::runtime_error);
}

TEST(SimSensor, UniformCorrectionCoversTheGrid)
{
    const SimSensor sensor;
    // The grid spans the measuring range symmetrically in x and y, and in z from the working range
    // start to 400 + 200 = 600. The tables have 4 * 3 * 2 = 24 entries, so index 23 is the last
    // one.
    const CorrectionTables tables = UniformCorrection(GridOver(sensor, 4, 3, 2), 0.5, 0.0, -1.0);
    EXPECT_EQ(tables.grid.nx, 4u);
    EXPECT_EQ(tables.grid.x0, -150.0);
    EXPECT_EQ(tables.grid.y1, 125.0);
    EXPECT_EQ(tables.grid.zFirst, 400.0);
    EXPECT_EQ(tables.grid.zLast, 600.0);
    ASSERT_EQ(tables.tx.size(), 24u);
    EXPECT_EQ(tables.tx[23], 0.5);
    EXPECT_EQ(tables.tz[0], -1.0);
}

TEST(SimSensor, DeviceSettingsTextHoldsTheGeneralSection)
{
    SimSensor sensor;
    // These characters have a meaning in XML, so the text parses and returns the same order number
    // only if they are escaped.
    sensor.orderNumber = "Q<&>7";
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(DeviceSettingsText(sensor).c_str()));
    const pugi::xml_node general = document.child("device").child("general");
    EXPECT_STREQ(general.child_value("ordernumber"), "Q<&>7");
    EXPECT_STREQ(general.child_value("serialnumber"), "20000001");
    EXPECT_STREQ(general.child_value("measuringrange_x"), "150.000000");
    EXPECT_STREQ(general.child_value("measuringrange_y"), "125.000000");
    EXPECT_STREQ(general.child_value("measuringrange_z"), "200.000000");
    EXPECT_STREQ(general.child_value("workingrange_z_start"), "400.000000");
    EXPECT_STREQ(general.child_value("pixel_x_max"), "2448");
}

TEST(SimSensor, BoardUserSettingsGiveTheCameraAsRegionOfInterest)
{
    SimSensor sensor;
    sensor.cameraWidth = 640;
    sensor.cameraHeight = 512;
    qor::SensorSettingsImpl settings;
    settings.SetUserSettings(BoardUserSettingsText(sensor));
    // The size must be found in all three fields, since each is looked up on its own.
    for (const char* field : {"current", "default", "max"}) {
        EXPECT_EQ(settings.GetUserSetting("settings:roi:roi1:width", field, false), "640") << field;
        EXPECT_EQ(settings.GetUserSetting("settings:roi:roi1:height", field, false), "512") << field;
    }
    EXPECT_EQ(settings.GetUserSetting("settings:roi:roi1:offsetx", "current", false), "0");
}

TEST(SimSensor, DatabaseHoldsTheSensor)
{
    const SimSensor sensor;
    const SensorDatabaseContent content = SimSensorDatabase(sensor);
    const std::vector<std::uint8_t> file = BuildSensorDatabase(content);
    EXPECT_EQ(Read<std::uint32_t>(file, 0), LAYOUT_TAG);
    const std::string area(file.begin() + 0x10, file.begin() + 0x20008);
    EXPECT_NE(area.find("</device>"), std::string::npos);
    EXPECT_EQ(Read<std::uint32_t>(file, 0x2000C), 20000001u);
    EXPECT_EQ(Read<std::uint32_t>(file, 0x20010), 10u);
    // Both are optional, and the lines below dereference them, so the test has to stop here if one
    // is absent.
    ASSERT_TRUE(content.calibration && content.correction);
    EXPECT_EQ(content.correction->grid.x1, 150.0);
    EXPECT_EQ(content.calibration->camera.fx, SimulatedCalibration(2448, 2048).camera.fx);
    for (double value : content.correction->tz)
        EXPECT_EQ(value, 0.0);

    // A sensor without a set correction gets tables of zeros, as checked above; here the three
    // offsets must each reach their own table, in the order x, y, z.
    SimSensor corrected;
    corrected.correction = {0.25, -0.5, 1.0};
    const CorrectionTables tables = *SimSensorDatabase(corrected).correction;
    EXPECT_EQ(tables.grid.zLast, 600.0);
    EXPECT_EQ(tables.tx.front(), 0.25);
    EXPECT_EQ(tables.ty.back(), -0.5);
    EXPECT_EQ(tables.tz[7], 1.0);
}
