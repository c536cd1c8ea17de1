#pragma once

#include <memory>
#include <string>

#include "qor/Export.h"
#include "qor/Instance.h"

namespace qor {

class ISensorDB;

// All settings of one sensor: the internal settings the library reads by path ("Processing/SOR:Enabled"),
// the user settings and the factory settings (paths of ':'-separated sections plus a setting name).
class QOR_API ISettings : public Instance {
public:
    // Value of an internal setting.
    virtual std::string Get(const std::string& path) const = 0;
    // Sets an internal setting; "CameraSettings:<name>" also reaches a bound, connected device.
    virtual void Set(const std::string& path, const std::string& value) = 0;
    // Replaces the internal settings by the built-in ones.
    virtual void SetDefaults() = 0;
    // A new settings object with a copy of these internal settings.
    virtual std::shared_ptr<ISettings> Copy() = 0;
    // Reads or writes the internal settings file.
    virtual void Load(const std::string& fileName) = 0;
    virtual void Save(const std::string& fileName) = 0;
    // This object's sensor database, the same one on every call.
    virtual std::shared_ptr<ISensorDB> SensorDatabase() = 0;
    // A user setting, or a factory setting when factory is true.
    virtual std::string GetUserSetting(const std::string& path, const std::string& name, bool factory) const = 0;
    virtual void SetUserSetting(const std::string& path, const std::string& name, const std::string& value,
                                bool factory) = 0;
    // Maps the factory (true) or the user (false) settings into the internal settings.
    virtual void ApplySettings(bool factory) = 0;
    // Directory in which the sensor database file is looked for.
    virtual void SetSensorDatabasePath(const std::string& directory) = 0;
    virtual std::string GetSensorDatabasePath() const = 0;
};

} // namespace qor
