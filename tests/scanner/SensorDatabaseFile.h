#pragma once

#include <cstdint>
#include <string>

#include "sim/SensorDatabaseWriter.h"

namespace qortest {

// Writes a sound database of the sensor with this serial number (the simulator's, checksum
// sealed) to path.
inline void WriteDatabaseOfSensor(const std::string& path, std::uint32_t serial)
{
    sim::SimSensor sensor;
    sensor.serial = serial;
    sim::WriteSensorDatabase(path, sim::SimSensorDatabase(sensor));
}

} // namespace qortest
