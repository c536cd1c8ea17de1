/*
 * Loads a sensor database file into memory: header, two value blocks, calibration and correction
 * data, and optionally the settings text. The overloads of Load narrow down from serial number to
 * file name to path; the last one reads the whole file, checks it, and parses it into a separate
 * Contents. The measuring volume is then computed from the owner's settings, and only after that
 * are the members replaced. A checksum to compare with must be set before loading. Failures come
 * back partly as codes and partly as exceptions, so callers have to handle both.
 */
#include "settings/SensorDB.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <pugixml.hpp>

#include "core/ExceptionImpl.h"
#include "core/RegularFile.h"
#include "settings/LittleEndian.h"
#include "settings/SensorSettingsImpl.h"
#include "settings/SettingValue.h"

namespace qor {

static_assert(sizeof(long double) == 16, "block 1 holds x86 extended precision values in 16 bytes");

// Holds the result of one load until every step has succeeded, so that a failed load leaves the
// earlier data in place.
struct SensorDB::Contents {
    SdbHeader header;
    std::vector<long double> block1;
    std::vector<std::uint16_t> block2;
    CalibrationDataImpl calibration;
    XCalProcessor xcal;
};

namespace {

constexpr std::uint32_t CRC_INITIAL = 0xFFFFFFFF;
constexpr std::size_t CHECKSUM_BYTES = 4;
constexpr std::size_t BLOCK1_VALUE_BYTES = 16;
const char* const SETTINGS_TEXT_END = "</device>";
const char* const VOLUME_FILE = "volume.xml";

// Bytes that follow the version field. Version 0 has serial, reserved word and six block sizes, 8
// + 24 = 32; later versions add the sensor model for 36, and from 770 on another 260 reserved
// bytes make 296.
std::size_t HeaderSize(std::uint32_t version)
{
    if (version == 0)
        return 32;
    return version < 770 ? 36 : 296;
}

bool ReadWholeFile(std::ifstream& file, std::vector<unsigned char>& bytes)
{
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // tellg gives -1 when the stream has failed, which must not reach the resize as a huge
    // unsigned size.
    if (size < 0)
        return false;
    file.seekg(0);
    bytes.resize(static_cast<std::size_t>(size));
    return size == 0 || file.read(reinterpret_cast<char*>(bytes.data()), size);
}

// The settings text area up to and including the first "</device>"; empty when there is none.
std::string SettingsText(const unsigned char* begin, const unsigned char* end)
{
    const std::string area(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    const auto found = area.find(SETTINGS_TEXT_END);
    return found == std::string::npos ? std::string() : area.substr(0, found + std::strlen(SETTINGS_TEXT_END));
}

// The expected checksum text gives the lowest byte first: its value with the bytes reversed.
std::uint32_t ExpectedChecksum(const std::string& text)
{
    // For example "0A0B0C0D" is parsed as 0x0A0B0C0D and becomes 0x0D0C0B0A. Text that does not
    // start with a hexadecimal number gives 0.
    return __builtin_bswap32(static_cast<std::uint32_t>(std::strtoull(text.c_str(), nullptr, 16)));
}

// The corners of "volume.xml" in the working directory; false when it is missing or does not parse.
bool ReadVolumeFile(Point3d& min, Point3d& max)
{
    pugi::xml_document document;
    if (!IsRegularFile(VOLUME_FILE) || !document.load_file(VOLUME_FILE))
        return false;
    const pugi::xml_node cube = document.child("cube");
    // An element missing from the XML yields an empty text and thus 0, not a failure.
    auto value = [&](const char* name) { return static_cast<float>(std::strtod(cube.child_value(name), nullptr)); };
    min = {value("min_x"), value("min_y"), value("min_z"), 0.0f};
    max = {value("max_x"), value("max_y"), value("max_z"), 0.0f};
    return true;
}

} // namespace

SensorDB::SensorDB(SensorSettingsImpl& owner) : owner_(owner) {}

// Refuses "..", slashes and control characters, so that a number taken from the settings cannot
// lead the file name into another directory. An empty text passes.
bool SensorDB::IsSafeFileNamePart(const std::string& text)
{
    if (text.find("..") != std::string::npos)
        return false;
    for (const unsigned char c : text) {
        if (c == '/' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::uint32_t SensorDB::CalculateCRC(std::uint32_t initial, const unsigned char* bytes, std::uint32_t length)
{
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        // Highest bit first, without reflection or a final inversion; started from CRC_INITIAL
        // this is CRC-32/MPEG-2. For i = 1 seven shifts reach 0x80000000 and the eighth brings in
        // the polynomial, so table[1] is 0x04C11DB7.
        std::uint32_t entry = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry & 0x80000000u) ? (entry << 1) ^ 0x04C11DB7u : entry << 1;
        table[i] = entry;
    }
    std::uint32_t crc = initial;
    for (std::uint32_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ table[(crc >> 24) ^ bytes[i]];
    return crc;
}

std::string SensorDB::DatabaseFileName(const std::string& orderNumber, const std::string& serialNumber)
{
    if (!IsSafeFileNamePart(orderNumber) || !IsSafeFileNamePart(serialNumber))
        throw ExceptionImpl("The order or serial number cannot be part of a sensor database file name");
    return "SDB_" + orderNumber + "_" + serialNumber + ".bin";
}

int SensorDB::Load()
{
    try {
        // The fallback to the camera's serial number follows any exception, whether from the
        // setting or from the load itself. An error code is returned as it is, without a second
        // attempt.
        return LoadFromDirectory(owner_.GetUserSetting("general", "serialnumber", true));
    } catch (...) {
        return LoadFromDirectory(std::to_string(owner_.GetUInt("CameraSettings:SerialNum")));
    }
}

std::string SensorDB::SixDigitSerial(const std::string& serialNumber)
{
    const bool number = !serialNumber.empty() && std::all_of(serialNumber.begin(), serialNumber.end(),
                                                             [](unsigned char c) { return std::isdigit(c) != 0; });
    // "1234" becomes "001234", while "123456", "12A" and an empty text come back unchanged.
    if (!number || serialNumber.size() >= 6)
        return serialNumber;
    return std::string(6 - serialNumber.size(), '0') + serialNumber;
}

int SensorDB::LoadFromDirectory(const std::string& serialNumber)
{
    const std::string order = owner_.GetUserSetting("general", "ordernumber", true);
    const std::string directory = owner_.GetSensorDatabasePath();
    const auto pathOf = [&directory](const std::string& name) {
        // Without a configured directory the name is relative to the working directory.
        return directory.empty() ? name : directory + "/" + name;
    };
    databaseName_ = DatabaseFileName(order, serialNumber);
    // The board's download pads a short serial to six digits; its file serves when there is none
    // under the serial as stored.
    const std::string downloaded = DatabaseFileName(order, SixDigitSerial(serialNumber));
    if (!IsRegularFile(pathOf(databaseName_)) && IsRegularFile(pathOf(downloaded)))
        databaseName_ = downloaded;
    return Load(pathOf(databaseName_), false);
}

int SensorDB::Load(const std::string& path, bool withXml)
{
    // Recorded before anything is checked, so after a failed load it names the file that was
    // tried.
    databasePath_ = path;
    std::ifstream file = OpenRegularFile(path);
    if (!file)
        return CANNOT_OPEN;
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(file, bytes))
        return READ_ERROR;

    std::uint32_t tag = 0;
    // A file shorter than the tag leaves it 0 instead of being read past its end.
    if (bytes.size() >= sizeof tag)
        std::memcpy(&tag, bytes.data(), sizeof tag);
    const std::size_t taggedOffset = tag == LAYOUT_TAG ? TAGGED_BINARY_OFFSET : 0;

    // The binary part lies in [begin, end) of the file.
    std::size_t begin = taggedOffset;
    std::size_t end = bytes.size();
    std::string settingsText;
    if (withXml) {
        if (bytes.size() < TAGGED_BINARY_OFFSET)
            return READ_ERROR;
        // With the settings text wanted, no checksum is compared and the binary part runs to the
        // end of the file.
        settingsText = SettingsText(bytes.data() + TEXT_OFFSET, bytes.data() + TAGGED_BINARY_OFFSET);
    } else if (checkChecksum_) {
        // The first test keeps the subtraction in the second from wrapping below zero. The second
        // is needed because CalculateCRC takes a 32-bit length.
        if (bytes.size() < CHECKED_REGION_OFFSET + CHECKSUM_BYTES ||
            bytes.size() - CHECKSUM_BYTES - CHECKED_REGION_OFFSET > UINT32_MAX)
            return READ_ERROR;
        end = bytes.size() - CHECKSUM_BYTES;
        const auto regionLength = static_cast<std::uint32_t>(end - CHECKED_REGION_OFFSET);
        // Without a checksum from the sensor (a file from disk) there is nothing to compare with.
        if (!expectedChecksum_.empty() && CalculateCRC(CRC_INITIAL, bytes.data() + CHECKED_REGION_OFFSET,
                                                       regionLength) != ExpectedChecksum(expectedChecksum_))
            return READ_ERROR;
        // An untagged file has its binary part start with the checked region; a tagged one keeps
        // the offset set above.
        if (!taggedOffset)
            begin = CHECKED_REGION_OFFSET;
    }
    // ParseBinaryPart converts end - p to unsigned, so a start beyond the end would look like a
    // vast number of remaining bytes.
    if (begin > end)
        return READ_ERROR;

    Contents contents = CurrentContents();
    const int parsed = ParseBinaryPart(bytes.data() + begin, bytes.data() + end, contents);
    if (parsed != OK)
        return parsed;
    if (withXml) {
        if (settingsText.empty())
            throw ExceptionImpl(InvalidFileStructure);
        // Must come before ComputeMeasuringVolume, which reads the measuring ranges from these
        // settings. They stay replaced if that call throws.
        owner_.SetFactorySettings(settingsText);
        owner_.SetUserSettings(settingsText);
    }
    ComputeMeasuringVolume(contents.xcal, withXml);

    // Taken over last, because the parsing and the volume computation above can still fail or
    // throw.
    header_ = contents.header;
    block1_ = std::move(contents.block1);
    block2_ = std::move(contents.block2);
    calibration_ = contents.calibration;
    xcal_ = std::move(contents.xcal);
    loaded_ = true;
    return OK;
}

// Blocks absent from a file keep what they held, except the correction: a database without
// correction tables never corrects points with another one's.
SensorDB::Contents SensorDB::CurrentContents() const
{
    Contents contents;
    contents.block1 = block1_;
    contents.block2 = block2_;
    contents.calibration = calibration_;
    return contents;
}

int SensorDB::ParseBinaryPart(unsigned char* p, const unsigned char* end, Contents& contents)
{
    auto remaining = [&] { return static_cast<std::uint64_t>(end - p); };
    if (remaining() < sizeof(std::uint32_t))
        return READ_ERROR;
    const std::uint32_t version = TakeValue<std::uint32_t>(p);
    // This one test covers every header field read below, as TakeValue checks nothing itself.
    if (remaining() < HeaderSize(version))
        return READ_ERROR;

    SdbHeader& header = contents.header;
    header.serial = TakeValue<std::uint32_t>(p);
    // Version 0 stores no sensor model, so the fixed value 11 stands in and no bytes are consumed.
    header.sensorModel = version == 0 ? 11 : TakeValue<std::uint32_t>(p);
    header.reserved = TakeValue<std::uint32_t>(p);
    if (version >= 770) {
        std::memcpy(header.reservedBytes.data(), p, header.reservedBytes.size());
        p += header.reservedBytes.size();
    }
    std::uint64_t total = 0;
    for (std::uint32_t& size : header.blockSize) {
        size = TakeValue<std::uint32_t>(p);
        // The calibration and correction loaders take their size as an int. The sum is 64-bit
        // because six sizes of this limit exceed 32 bits.
        if (size > INT_MAX)
            return READ_ERROR;
        total += size;
    }
    const std::uint32_t* s = header.blockSize;
    // Once the sum fits, each block fits too, so the copies and skips below need no further length
    // test.
    if (total > remaining() || s[1] % BLOCK1_VALUE_BYTES != 0 || s[2] % sizeof(std::uint16_t) != 0)
        return READ_ERROR;

    // Block 0 is stepped over unread, as is block 4 further down.
    p += s[0];
    if (s[1] != 0) {
        contents.block1.resize(s[1] / BLOCK1_VALUE_BYTES);
        // Copied bytewise because p need not be aligned for the value type.
        std::memcpy(contents.block1.data(), p, s[1]);
        p += s[1];
    }
    if (s[2] != 0) {
        contents.block2.resize(s[2] / sizeof(std::uint16_t));
        std::memcpy(contents.block2.data(), p, s[2]);
        p += s[2];
    }
    // Any size other than 0 and 288 throws here instead of returning READ_ERROR. On success the
    // loader moves p past the block.
    if (s[3] != 0)
        contents.calibration.Load(p, static_cast<int>(s[3]));
    p += s[4];
    if (s[5] != 0)
        contents.xcal.Load(p, static_cast<int>(s[5]), true);
    return OK;
}

void SensorDB::ComputeMeasuringVolume(XCalProcessor& xcal, bool withXml)
{
    auto range = [this](const char* name) {
        return ParseDoubleSetting(std::string("factory:general:") + name, owner_.GetUserSetting("general", name, true));
    };
    double rx = range("measuringrange_x");
    double ry = range("measuringrange_y");
    const double rz = range("measuringrange_z");
    // A load with settings text doubles the x and y ranges and writes them back, so a later load
    // without text reads the full widths. A stored 50 becomes 100 and the box spans -50 to 50.
    if (withXml) {
        rx *= 2.0;
        ry *= 2.0;
        owner_.SetUserSetting("general", "measuringrange_x", std::to_string(rx), true);
        owner_.SetUserSetting("general", "measuringrange_y", std::to_string(ry), true);
    }
    const double zs = range("workingrange_z_start");
    Point3d min, max;
    if (!ReadVolumeFile(min, max)) {
        // The box is centred on 0 in x and y but starts at the working range in z: a start of 400
        // with a range of 200 gives 400 to 600.
        min = {static_cast<float>(-rx / 2), static_cast<float>(-ry / 2), static_cast<float>(zs), 0.0f};
        max = {static_cast<float>(rx / 2), static_cast<float>(ry / 2), static_cast<float>(zs + rz), 0.0f};
    }
    xcal.SetBoundingBox(min, max);
}

void SensorDB::setDbCRC(const std::string& checksum)
{
    // An empty text turns the comparison off for the loads that follow.
    expectedChecksum_ = checksum;
}

void SensorDB::setCheckCRC(const bool& check)
{
    checkChecksum_ = check;
}

void SensorDB::BoudingBox(Point3d& min, Point3d& max)
{
    min = xcal_.GetBoxMin();
    max = xcal_.GetBoxMax();
}

void SensorDB::Release()
{
    throw std::logic_error("SensorDB::Release is not implemented.");
}

bool SensorDB::Loaded() const
{
    // Stays true when a later load fails, since the data of the last successful one is still held.
    return loaded_;
}

} // namespace qor
