#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/CalibrationDataImpl.h"
#include "sim/SimulatedCalibration.h"

namespace sim {

// The grid of a volumetric correction: counts and the coordinates of the first and last grid
// lines along each axis (millimetres).
struct CorrectionGrid {
    std::uint32_t nx = 5, ny = 4, nz = 3;
    double x0 = -150.0, x1 = 150.0;
    double y0 = -125.0, y1 = 125.0;
    double zFirst = 400.0, zLast = 600.0;
};

// Volumetric correction tables; entry (ix, iy, iz) lies at index (iz * nx + ix) * ny + iy.
struct CorrectionTables {
    CorrectionGrid grid;
    std::vector<double> tx, ty, tz;
};

// Everything a sensor database file holds.
struct SensorDatabaseContent {
    // Header version: 0 (no sensor model stored), 1 to 769, or 770 and above (260 reserved bytes).
    std::uint32_t version = 770;
    std::uint32_t serial = 0;
    std::uint32_t sensorModel = 0;
    std::uint32_t reservedWord = 0;
    std::array<std::uint8_t, 260> reservedBytes{};
    // A tagged file starts with the layout tag and the settings text area and ends with the
    // checksum; a plain file is the binary part alone.
    bool tagged = true;
    // The "device" XML text of the settings area (tagged files only); the area's remaining bytes
    // are zero.
    std::string settingsText;
    std::vector<std::uint8_t> block0, block4; // blocks the reader skips
    std::vector<long double> block1;          // stored as 80-bit extended precision in 16 bytes each
    std::vector<std::uint16_t> block2;
    std::optional<qor::CalibrationDataImpl> calibration; // block 3; none: size 0
    std::optional<CorrectionTables> correction;          // block 5; none: size 0
};

// Where the parts of a database file lie (file offsets and byte sizes).
struct SensorDatabaseLayout {
    std::size_t binaryPart = 0; // the version word
    std::size_t headerSize = 0; // from after the version word to block 0
    std::size_t blockSizes = 0; // the six u32 block sizes s0 ... s5
    std::array<std::size_t, 6> blockOffset{};
    std::array<std::uint32_t, 6> blockSize{};
    std::size_t checksumOffset = 0; // tagged files: the stored checksum, the file's last 4 bytes
    std::size_t fileSize = 0;
};

constexpr std::uint32_t LAYOUT_TAG = 0x031A01FF;
constexpr std::size_t SETTINGS_TEXT_OFFSET = 0x10;
constexpr std::size_t SETTINGS_TEXT_AREA = 0x1FFF8;
constexpr std::size_t CHECKSUM_REGION_OFFSET = 0x20000;
constexpr std::size_t TAGGED_BINARY_OFFSET = 0x20008;

// The layout of the file BuildSensorDatabase makes of content; std::invalid_argument when the
// content cannot be stored (a settings text too long or in a plain file, tables that do not fit
// their grid, a block beyond 4 GiB).
SensorDatabaseLayout LayoutOf(const SensorDatabaseContent& content);
// The bytes of a complete sensor database file.
std::vector<std::uint8_t> BuildSensorDatabase(const SensorDatabaseContent& content);
// Writes BuildSensorDatabase(content) to path; std::runtime_error when it cannot be written.
void WriteSensorDatabase(const std::string& path, const SensorDatabaseContent& content);

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first, no final XOR) from crc.
std::uint32_t Crc32Mpeg2(const std::uint8_t* data, std::size_t length, std::uint32_t crc = 0xFFFFFFFF);
// The checksum of a tagged file: over offset 0x20000 up to 4 bytes before its end.
std::uint32_t SensorDatabaseChecksum(const std::vector<std::uint8_t>& file);
// Recomputes the checksum of a tagged file and stores it in its last 4 bytes (after a test has
// changed the file on purpose).
void SealChecksum(std::vector<std::uint8_t>& file);
// The checksum as a sensor's board reports it: its lowest byte first, two upper-case hex digits
// per byte ("E7E67603" for 0x0376E6E7).
std::string ChecksumText(std::uint32_t checksum);

// The simulated sensor's identity, camera, head geometry and measuring volume (millimetres,
// centred on the camera's optical axis in x and y, around the working distance in z).
struct SimSensor {
    std::uint32_t serial = 20000001;
    std::string orderNumber = "QXRT408";
    std::uint32_t sensorModel = 10;
    int cameraWidth = 2448, cameraHeight = 2048;
    SensorGeometry geometry;
    double volumeWidth = 300.0, volumeHeight = 250.0;
    double volumeZStart = 400.0, volumeDepth = 200.0;
    // The values of its volumetric correction tables (dx, dy, dz), which move every measured
    // point by (dx, dy, -dz); zero (the default) leaves the points where they are measured.
    std::array<double, 3> correction{};
};

// A grid over the sensor's measuring volume.
CorrectionGrid GridOver(const SimSensor& sensor, std::uint32_t nx = 5, std::uint32_t ny = 4, std::uint32_t nz = 3);
// Tables that move every point by the same offsets; zero offsets leave points unchanged.
CorrectionTables UniformCorrection(const CorrectionGrid& grid = {}, double dx = 0.0, double dy = 0.0, double dz = 0.0);
// The "device" text with the sensor's factory section "general": order number, serial number,
// working range start and measuring ranges. The database loader doubles the x and y ranges of a
// file's own settings text, so the text holds half the volume's width and height.
std::string DeviceSettingsText(const SimSensor& sensor);
// The factory settings a sensor's board holds: the "device" text above, the serial of the board's
// own camera (the sensor's serial) and stack modes 1 to 4 sized to that camera.
std::string BoardFactorySettingsText(const SimSensor& sensor);
// The user settings a sensor's board holds: the region of interest over the whole camera (current,
// default and largest), so that a caller reading it learns the size of the sensor's point clouds.
std::string BoardUserSettingsText(const SimSensor& sensor);
// A tagged version-770 database of the sensor: settings text, its SimulatedCalibration and its
// uniform correction over its measuring volume.
SensorDatabaseContent SimSensorDatabase(const SimSensor& sensor = {});

} // namespace sim
