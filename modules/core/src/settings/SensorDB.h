#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/ISensorDB.h"
#include "settings/CalibrationDataImpl.h"
#include "settings/XCalProcessor.h"

namespace qor {

class SensorSettingsImpl;

// The header of a sensor database's binary part as kept in memory.
struct SdbHeader {
    std::uint32_t serial = 0;
    std::uint32_t sensorModel = 0; // 11 for files of header version 0
    std::uint32_t reserved = 0;
    std::array<std::uint8_t, 260> reservedBytes{};
    std::uint32_t blockSize[6] = {0, 0, 0, 0, 0, 0};
};

// The sensor database of one settings object: identity, calibration record and volumetric
// correction read from the sensor's database file, checked against the checksum the sensor
// reports, and the measuring volume. A load that does not return 0, or that throws, changes
// nothing but the stored file path and name.
class SensorDB : public ISensorDB {
public:
    // Layout tag of a file that carries the settings text in front of the binary part.
    static constexpr std::uint32_t LAYOUT_TAG = 0x031A01FF;
    // The settings text area starts after the first 16 bytes and ends where the checksummed
    // region starts; the tagged binary part follows 8 bytes into that region.
    static constexpr std::uint32_t TEXT_OFFSET = 0x10;
    static constexpr std::uint32_t CHECKED_REGION_OFFSET = 0x20000;
    static constexpr std::uint32_t TAGGED_BINARY_OFFSET = 0x20008;

    static constexpr int OK = 0;
    static constexpr int CANNOT_OPEN = -105;
    static constexpr int READ_ERROR = -106;

    explicit SensorDB(SensorSettingsImpl& owner);

    int Load() override;
    int Load(const std::string& path, bool withXml) override;
    void setDbCRC(const std::string& checksum) override;
    void setCheckCRC(const bool& check) override;
    void BoudingBox(Point3d& min, Point3d& max) override;
    void Release() override;
    bool Loaded() const override;

    std::uint32_t GetSerial() const { return header_.serial; }
    std::uint32_t GetSensorModel() const { return header_.sensorModel; }
    const XCalProcessor& GetXCal() const { return xcal_; }
    XCalProcessor& GetXCal() { return xcal_; }
    const CalibrationDataImpl& GetCalibrationData() const { return calibration_; }
    const SdbHeader& GetHeader() const { return header_; }
    // Block 1 values (x86 extended precision in 16 bytes) and block 2 values; nothing uses them.
    const std::vector<long double>& GetBlock1() const { return block1_; }
    const std::vector<std::uint16_t>& GetBlock2() const { return block2_; }
    const std::string& GetDatabaseFilePath() const { return databasePath_; }
    const std::string& GetDatabaseFileName() const { return databaseName_; }

    // CRC-32, polynomial 0x04C11DB7, most significant bit first, no reflection, no final XOR.
    static std::uint32_t CalculateCRC(std::uint32_t initial, const unsigned char* bytes, std::uint32_t length);
    // "SDB_" + order number + "_" + serial number + ".bin"; throws ExceptionImpl when either text
    // holds '/', "..", or a control character, so the name stays inside its folder.
    static std::string DatabaseFileName(const std::string& orderNumber, const std::string& serialNumber);
    // A serial number as the board's download names the database file: a number of fewer than six
    // digits with '0' prepended up to six; any other text as it is.
    static std::string SixDigitSerial(const std::string& serialNumber);
    // False for a text with '/', "..", or a control character: it cannot be part of a file name
    // that must stay inside its folder.
    static bool IsSafeFileNamePart(const std::string& text);

private:
    // What one load reads; taken over only when the whole load succeeded.
    struct Contents;

    int LoadFromDirectory(const std::string& serialNumber);
    static int ParseBinaryPart(unsigned char* p, const unsigned char* end, Contents& contents);
    Contents CurrentContents() const;
    void ComputeMeasuringVolume(XCalProcessor& xcal, bool withXml);

    SensorSettingsImpl& owner_;
    SdbHeader header_;
    std::string expectedChecksum_;
    bool checkChecksum_ = true;
    std::string databasePath_;
    std::string databaseName_;
    XCalProcessor xcal_;
    std::vector<long double> block1_;
    std::vector<std::uint16_t> block2_;
    CalibrationDataImpl calibration_;
    bool loaded_ = false;
};

} // namespace qor
