#pragma once

#include <string>

namespace qor {
class SensorSettingsImpl;
}

// Whether the file at path may replace the database of the sensor whose settings are given: it
// loads as a sensor database with the checks of a load from the sensor, its checksum compared with
// the one stored in its last four bytes, and its header names the sensor's serial number (the
// factory settings' "general" "serialnumber"). Nothing of the sensor's own database changes.
// 0 when it may; -105 when the file cannot be opened; -106 when it is no database, its checksum
// does not match or it belongs to another sensor.
int CheckDatabaseOfSensor(qor::SensorSettingsImpl& settings, const std::string& path);
