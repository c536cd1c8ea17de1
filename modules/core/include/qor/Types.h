#pragma once

#include <cstdint>

namespace qor {

// Exception code and object C API result code; every code but Generic has a fixed text.
enum ErrorType : std::int32_t {
    CannotOpenSensorParameters = 0,
    InvalidFileStructure = 1,
    CommunicationError = 2,
    Generic = 3,
    CannotConnect = 4,
    DeviceNotConnected = 5,
    DeviceNotCaptured = 6,
    ExposureAboveMaximum = 7,
    GrabbingNotStarted = 8,
    StackGrabTimeout = 9,
    DeprecatedImageStack = 10,
    DeviceIsNull = 11,
    SensorDatabaseBlocked = 12,
    SensorDatabaseNotFound = 13,
    SensorSerialMismatch = 14,
    InvalidSensorMode = 15,
    SerialPortTimeout = 16,
    SettingNotFound = 17,
};

// One point of an organised cloud; the library's invalid point is (0, 0, -1, 0).
struct Point3d {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;
};

// Point-cloud file formats; all are written, PCM, ASC, BIN and SD2 are read.
enum PointCloudFormat : std::int32_t {
    PCM = 0,
    TIF = 1,
    ASC = 2,
    ASCPlusI = 3,
    ASCValidOnly = 4,
    ASCPlusIValidOnly = 5,
    RAW = 6,
    BIN = 7,
    SD2 = 8,
};

} // namespace qor
