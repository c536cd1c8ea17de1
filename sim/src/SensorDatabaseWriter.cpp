/*
 * Builds a sensor database file in memory and writes it to disk, and also makes the settings XML
 * and the simulated content for it. LayoutOf checks the content and fixes sizes and offsets;
 * BuildSensorDatabase then appends the parts in that order, so the Put functions must emit exactly
 * the byte counts LayoutOf worked out. A tagged file has a settings area before the binary part
 * and ends in a checksum, which is computed last, over the finished bytes. SimSensorDatabase fills
 * the content from a simulated sensor.
 */
#include "sim/SensorDatabaseWriter.h"

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <pugixml.hpp>

namespace sim {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the database is written in the host's byte order");
static_assert(LDBL_MANT_DIG == 64 && sizeof(long double) == 16, "block 1 holds x86 extended precision");

// 36 doubles: 12 for the rotation and translation, and 12 each for the camera and projector
// parameter blocks.
constexpr std::size_t CALIBRATION_BLOCK = 288;
constexpr std::size_t EXTENDED_BYTES = 10; // significant bytes of an 80-bit extended value

// Bytes between the version word and the first block, including the six block sizes. It must agree
// with what PutHeader writes: sensorModel adds 4 bytes for a nonzero version, and reservedBytes
// adds 260 from version 770 on.
std::size_t HeaderSize(std::uint32_t version)
{
    if (version == 0)
        return 32;
    return version < 770 ? 36 : 296;
}

std::uint32_t BlockSize(std::size_t bytes)
{
    // The header stores sizes in 32 bits, so a larger block is refused instead of being cut to its
    // low bits.
    if (bytes > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("sensor database block larger than 4 GiB");
    return static_cast<std::uint32_t>(bytes);
}

// Grid points of the grid, the entries of each table.
std::size_t EntryCount(const CorrectionGrid& grid)
{
    // Widening the first factor makes the whole product run in size_t and not in 32 bits.
    return std::size_t(grid.nx) * grid.ny * grid.nz;
}

std::size_t CorrectionBytes(const CorrectionTables& tables)
{
    const std::size_t entries = EntryCount(tables.grid);
    if (tables.tx.size() != entries || tables.ty.size() != entries || tables.tz.size() != entries)
        throw std::invalid_argument("correction tables do not hold nx * ny * nz entries each");
    // Nine leading doubles take 72 bytes, and each entry has one double in each of three tables. A
    // 2 x 2 x 2 grid gives 72 + 24 * 8 = 264.
    return 72 + 24 * entries;
}

// Appends little-endian values to a file image.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    // The argument's type decides how many bytes are written, so changing a field's type changes
    // the file format.
    template <typename T> void Put(T value)
    {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        bytes_.insert(bytes_.end(), raw, raw + sizeof value);
    }
    void Put(const std::vector<std::uint8_t>& raw) { bytes_.insert(bytes_.end(), raw.begin(), raw.end()); }
    void PutExtended(long double value)
    {
        // Only ten bytes of an x86 long double carry the value. The other six are padding with no
        // defined content, so they are written as zeros to keep the output reproducible.
        std::uint8_t raw[16] = {};
        std::memcpy(raw, &value, EXTENDED_BYTES);
        bytes_.insert(bytes_.end(), raw, raw + sizeof raw);
    }
    void PutDoubles(const std::vector<double>& values)
    {
        for (double value : values)
            Put(value);
    }
    void PutParameterBlock(const qor::SCalibrationParameterBlock& block)
    {
        // The casts give the list one element type and make both tail fields take eight bytes like
        // the rest.
        for (double value : {block.fx, block.fy, block.cx, block.cy, block.k1, block.k2, block.p1, block.p2, block.k3,
                             block.skew, double(block.tail0), double(block.tail1)})
            Put(value);
    }

private:
    std::vector<std::uint8_t>& bytes_;
};

void PutHeader(ByteWriter& out, const SensorDatabaseContent& content, const SensorDatabaseLayout& layout)
{
    out.Put(content.version);
    out.Put(content.serial);
    if (content.version != 0)
        out.Put(content.sensorModel);
    out.Put(content.reservedWord);
    if (content.version >= 770)
        for (std::uint8_t byte : content.reservedBytes)
            out.Put(byte);
    // These six words land at layout.blockSizes. For an untagged version 0 file that is 4 + 32 -
    // 24 = 12, right after version, serial and reservedWord.
    for (std::uint32_t size : layout.blockSize)
        out.Put(size);
}

void PutCalibration(ByteWriter& out, const qor::CalibrationDataImpl& record)
{
    for (double value : record.R)
        out.Put(value);
    for (double value : record.t)
        out.Put(value);
    out.PutParameterBlock(record.camera);
    out.PutParameterBlock(record.projector);
}

void PutCorrection(ByteWriter& out, const CorrectionTables& tables)
{
    const CorrectionGrid& grid = tables.grid;
    // The order is part of the format: ny comes before nx and zLast before zFirst, unlike the x
    // and y limits. The counts are stored as doubles too.
    for (double value : {double(grid.ny), double(grid.nx), double(grid.nz), grid.x0, grid.x1, grid.y0, grid.y1,
                         grid.zLast, grid.zFirst})
        out.Put(value);
    out.PutDoubles(tables.tx);
    out.PutDoubles(tables.ty);
    out.PutDoubles(tables.tz);
}

// The tag, the unread bytes after it and the settings text area, zero-filled up to the binary part.
void PutSettingsArea(std::vector<std::uint8_t>& bytes, const std::string& text)
{
    // Expects an empty vector, because the resize calls below use absolute file offsets. The last
    // one would also cut overlong text, so LayoutOf has to check the length first.
    ByteWriter(bytes).Put(LAYOUT_TAG);
    bytes.resize(SETTINGS_TEXT_OFFSET, 0);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.resize(TAGGED_BINARY_OFFSET, 0);
}

std::string FormatRange(double value)
{
    char text[64];
    // Six decimals, so 12.5 becomes "12.500000"; snprintf cuts whatever does not fit the buffer.
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

} // namespace

SensorDatabaseLayout LayoutOf(const SensorDatabaseContent& content)
{
    if (content.settingsText.size() > SETTINGS_TEXT_AREA)
        throw std::invalid_argument("settings text longer than the settings area");
    if (!content.tagged && !content.settingsText.empty())
        throw std::invalid_argument("a plain sensor database has no settings text");

    SensorDatabaseLayout layout;
    layout.binaryPart = content.tagged ? TAGGED_BINARY_OFFSET : 0;
    layout.headerSize = HeaderSize(content.version);
    // The sizes are the last 24 bytes of the header; the 4 stands for the version word, which
    // HeaderSize leaves out.
    layout.blockSizes = layout.binaryPart + 4 + layout.headerSize - 6 * 4;
    layout.blockSize = {
        BlockSize(content.block0.size()),     BlockSize(16 * content.block1.size()),
        BlockSize(2 * content.block2.size()), BlockSize(content.calibration ? CALIBRATION_BLOCK : 0),
        BlockSize(content.block4.size()),     BlockSize(content.correction ? CorrectionBytes(*content.correction) : 0)};
    std::size_t offset = layout.binaryPart + 4 + layout.headerSize;
    // Blocks follow each other without padding. An absent one has size 0 and shares its offset
    // with the next.
    for (int block = 0; block < 6; ++block) {
        layout.blockOffset[block] = offset;
        offset += layout.blockSize[block];
    }
    // Zero means that there is no checksum; a tagged file has it in the four bytes after block 5.
    layout.checksumOffset = content.tagged ? offset : 0;
    layout.fileSize = content.tagged ? offset + 4 : offset;
    return layout;
}

std::vector<std::uint8_t> BuildSensorDatabase(const SensorDatabaseContent& content)
{
    // Comes first because it throws on unusable content and PutHeader needs the block sizes before
    // any block is written.
    const SensorDatabaseLayout layout = LayoutOf(content);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(layout.fileSize);
    if (content.tagged)
        PutSettingsArea(bytes, content.settingsText);

    ByteWriter out(bytes);
    PutHeader(out, content, layout);
    out.Put(content.block0);
    for (long double value : content.block1)
        out.PutExtended(value);
    for (std::uint16_t value : content.block2)
        out.Put(value);
    if (content.calibration)
        PutCalibration(out, *content.calibration);
    out.Put(content.block4);
    if (content.correction)
        PutCorrection(out, *content.correction);

    if (content.tagged) {
        // Makes room for the checksum. SealChecksum overwrites the last four bytes, which would
        // otherwise belong to the last block.
        bytes.resize(layout.fileSize);
        SealChecksum(bytes);
    }
    return bytes;
}

void WriteSensorDatabase(const std::string& path, const SensorDatabaseContent& content)
{
    // Built before the file is opened, so content that is rejected leaves an existing file
    // untouched.
    const std::vector<std::uint8_t> bytes = BuildSensorDatabase(content);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // The flush brings out write errors that would otherwise stay hidden in the stream buffer
    // until the destructor.
    if (!file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size())) || !file.flush())
        throw std::runtime_error("cannot write the sensor database " + path);
}

// Works from the top bit down, with no bit reversal and no final XOR, so passing an earlier result
// as crc continues it over more data. Starting from 0, the byte 0x01 moves up to the top bit in
// seven shifts, and the eighth leaves 0x04C11DB7.
std::uint32_t Crc32Mpeg2(const std::uint8_t* data, std::size_t length, std::uint32_t crc)
{
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= std::uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::uint32_t SensorDatabaseChecksum(const std::vector<std::uint8_t>& file)
{
    // Guards the unsigned subtraction below against wrapping. At exactly this size the region is
    // empty and the initial CRC value comes back.
    if (file.size() < CHECKSUM_REGION_OFFSET + 4)
        throw std::invalid_argument("file too short to hold a checksummed region");
    // The last four bytes are left out since they hold the checksum itself, so sealing a file
    // again gives the same result.
    return Crc32Mpeg2(file.data() + CHECKSUM_REGION_OFFSET, file.size() - 4 - CHECKSUM_REGION_OFFSET);
}

void SealChecksum(std::vector<std::uint8_t>& file)
{
    const std::uint32_t checksum = SensorDatabaseChecksum(file);
    std::memcpy(file.data() + file.size() - 4, &checksum, 4);
}

std::string ChecksumText(std::uint32_t checksum)
{
    char text[9];
    // Lowest byte first, matching the order of the bytes in the file: 0x12345678 becomes
    // "78563412". Eight digits and the terminator fill the buffer exactly.
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", checksum & 0xFF, (checksum >> 8) & 0xFF,
                  (checksum >> 16) & 0xFF, checksum >> 24);
    return text;
}

CorrectionGrid GridOver(const SimSensor& sensor, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz)
{
    CorrectionGrid grid;
    grid.nx = nx;
    grid.ny = ny;
    grid.nz = nz;
    // X and Y are centred on zero, so a width of 40 spans -20 to 20, while Z runs from the start
    // of the volume through its full depth.
    grid.x0 = -sensor.volumeWidth / 2;
    grid.x1 = sensor.volumeWidth / 2;
    grid.y0 = -sensor.volumeHeight / 2;
    grid.y1 = sensor.volumeHeight / 2;
    grid.zFirst = sensor.volumeZStart;
    grid.zLast = sensor.volumeZStart + sensor.volumeDepth;
    return grid;
}

CorrectionTables UniformCorrection(const CorrectionGrid& grid, double dx, double dy, double dz)
{
    // Sizing all three tables from the grid satisfies the check in CorrectionBytes.
    const std::size_t entries = EntryCount(grid);
    CorrectionTables tables;
    tables.grid = grid;
    tables.tx.assign(entries, dx);
    tables.ty.assign(entries, dy);
    tables.tz.assign(entries, dz);
    return tables;
}

namespace {

void AddText(pugi::xml_node parent, const char* name, const std::string& value)
{
    // The value becomes a text node below the new element, and pugixml escapes special characters
    // in it when saving.
    parent.append_child(name).append_child(pugi::node_pcdata).set_value(value.c_str());
}

void AddGeneralSection(pugi::xml_node device, const SimSensor& sensor)
{
    pugi::xml_node general = device.append_child("general");
    const auto add = [&general](const char* name, const std::string& value) { AddText(general, name, value); };
    add("ordernumber", sensor.orderNumber);
    add("serialnumber", std::to_string(sensor.serial));
    add("workingrange_z_start", FormatRange(sensor.volumeZStart));
    // X and Y are given as half extents around zero, in line with GridOver, but Z below is the
    // full depth.
    add("measuringrange_x", FormatRange(sensor.volumeWidth / 2));
    add("measuringrange_y", FormatRange(sensor.volumeHeight / 2));
    add("measuringrange_z", FormatRange(sensor.volumeDepth));
    add("pixel_x_max", std::to_string(sensor.cameraWidth));
    add("pixel_y_max", std::to_string(sensor.cameraHeight));
}

std::string Saved(const pugi::xml_document& document)
{
    std::ostringstream text;
    document.save(text, "  ");
    return text.str();
}

} // namespace

std::string DeviceSettingsText(const SimSensor& sensor)
{
    pugi::xml_document document;
    AddGeneralSection(document.append_child("device"), sensor);
    return Saved(document);
}

std::string BoardFactorySettingsText(const SimSensor& sensor)
{
    pugi::xml_document document;
    pugi::xml_node device = document.append_child("device");
    AddGeneralSection(device, sensor);
    // Added beside the general section under the same device element; the camera entry repeats the
    // sensor's serial number.
    pugi::xml_node factory = device.append_child("factory");
    AddText(factory.append_child("camera"), "serialnumber", std::to_string(sensor.serial));
    pugi::xml_node modes = factory.append_child("stackacquisitionmode");
    // All four modes get the full camera size.
    for (const char* mode : {"mode1", "mode2", "mode3", "mode4"}) {
        pugi::xml_node size = modes.append_child(mode);
        AddText(size, "width", std::to_string(sensor.cameraWidth));
        AddText(size, "height", std::to_string(sensor.cameraHeight));
    }
    return Saved(document);
}

std::string BoardUserSettingsText(const SimSensor& sensor)
{
    pugi::xml_document document;
    pugi::xml_node roi =
        document.append_child("device").append_child("settings").append_child("roi").append_child("roi1");
    for (const auto& [name, size] :
         {std::pair<const char*, int>{"width", sensor.cameraWidth}, {"height", sensor.cameraHeight}}) {
        pugi::xml_node side = roi.append_child(name);
        // The three fields get the same number, so the region of interest starts out as the full
        // image.
        for (const char* field : {"current", "default", "max"})
            side.append_child(field).append_child(pugi::node_pcdata).set_value(std::to_string(size).c_str());
    }
    std::ostringstream text;
    document.save(text, "  ");
    return text.str();
}

SensorDatabaseContent SimSensorDatabase(const SimSensor& sensor)
{
    // Fields not set below, among them version and blocks 0, 1, 2 and 4, keep the defaults of
    // SensorDatabaseContent. LayoutOf accepts the settings text only while tagged is true.
    SensorDatabaseContent content;
    content.serial = sensor.serial;
    content.sensorModel = sensor.sensorModel;
    content.settingsText = DeviceSettingsText(sensor);
    content.calibration = SimulatedCalibration(sensor.cameraWidth, sensor.cameraHeight, sensor.geometry);
    const auto& [dx, dy, dz] = sensor.correction;
    // The same shift applies at every grid point; the grid resolution comes from GridOver's
    // default arguments.
    content.correction = UniformCorrection(GridOver(sensor), dx, dy, dz);
    return content;
}

} // namespace sim
