#pragma once

#include <string>

#include "qor/ISensorDB.h"

namespace qor {

class SensorSettingsImpl;

// The sensor database of one settings object.
class SensorDB : public ISensorDB {
public:
    explicit SensorDB(SensorSettingsImpl& owner);

    int Load() override;
    int Load(const std::string& path, bool withXml) override;
    void setDbCRC(const std::string& checksum) override;
    void setCheckCRC(const bool& check) override;
    void BoudingBox(Point3d& min, Point3d& max) override;
    void Release() override;
    bool Loaded() const override;

private:
    SensorSettingsImpl& owner_;
    std::string expectedChecksum_;
    bool checkChecksum_ = true;
    std::string databasePath_;
    Point3d boxMin_, boxMax_;
    bool loaded_ = false;
};

} // namespace qor
