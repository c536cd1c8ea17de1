#include "scanner/SensorDatabaseCheck.h"

#include <array>
#include <cstdio>
#include <exception>

#include "core/RegularFile.h"
#include "settings/SensorDB.h"
#include "settings/SensorSettingsImpl.h"

namespace {

constexpr std::streamoff kStoredChecksumBytes = 4;

// The checksum stored in the file's last four bytes as the sensor reports one: two hexadecimal
// digits per byte in file order. Empty when the file cannot be opened or is shorter.
std::string StoredChecksumText(const std::string& path)
{
    std::ifstream file = qor::OpenRegularFile(path);
    if (!file || !file.seekg(0, std::ios::end) || file.tellg() < kStoredChecksumBytes)
        return {};
    std::array<unsigned char, kStoredChecksumBytes> bytes{};
    if (!file.seekg(-kStoredChecksumBytes, std::ios::end) ||
        !file.read(reinterpret_cast<char*>(bytes.data()), kStoredChecksumBytes))
        return {};
    char text[2 * kStoredChecksumBytes + 1];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

} // namespace

int CheckDatabaseOfSensor(qor::SensorSettingsImpl& settings, const std::string& path)
{
    if (!qor::IsRegularFile(path))
        return qor::SensorDB::CANNOT_OPEN;
    const std::string checksum = StoredChecksumText(path);
    if (checksum.empty())
        return qor::SensorDB::READ_ERROR;
    // A database of its own over the sensor's settings, which the load only reads.
    qor::SensorDB candidate(settings);
    candidate.setDbCRC(checksum);
    try {
        if (const int loaded = candidate.Load(path, false))
            return loaded;
    } catch (const std::exception&) {
        return qor::SensorDB::READ_ERROR; // a block of the wrong size
    }
    const std::string named = std::to_string(candidate.GetSerial());
    const std::string serial = settings.GetUserSetting("general", "serialnumber", true);
    const bool ofThisSensor = named == serial || qor::SensorDB::SixDigitSerial(named) == serial;
    return ofThisSensor ? 0 : qor::SensorDB::READ_ERROR;
}
