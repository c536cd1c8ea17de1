#include "settings/SensorDB.h"

#include <fstream>
#include <stdexcept>

namespace qor {

SensorDB::SensorDB(SensorSettingsImpl& owner) : owner_(owner) {}

int SensorDB::Load()
{
    return -105;
}

int SensorDB::Load(const std::string& path, bool)
{
    databasePath_ = path;
    std::ifstream file(path, std::ios::binary);
    return file ? -106 : -105;
}

void SensorDB::setDbCRC(const std::string& checksum)
{
    expectedChecksum_ = checksum;
}

void SensorDB::setCheckCRC(const bool& check)
{
    checkChecksum_ = check;
}

void SensorDB::BoudingBox(Point3d& min, Point3d& max)
{
    min = boxMin_;
    max = boxMax_;
}

void SensorDB::Release()
{
    throw std::logic_error("SensorDB::Release is not implemented.");
}

bool SensorDB::Loaded() const
{
    return loaded_;
}

} // namespace qor
