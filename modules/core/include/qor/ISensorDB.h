#pragma once

#include <string>

#include "qor/Export.h"
#include "qor/Instance.h"
#include "qor/Types.h"

namespace qor {

// A sensor's database: identity, calibration and volumetric correction, read from its file.
// Loads return 0 on success, -105 when the file cannot be opened, -106 when it cannot be read in
// full or its checksum does not match.
class QOR_API ISensorDB : public Instance {
public:
    // Loads "SDB_<order number>_<serial number>.bin" from the settings' database directory.
    virtual int Load() = 0;
    // Loads the file at path; withXml: the file carries the settings text, applied to the owner.
    virtual int Load(const std::string& path, bool withXml) = 0;
    // The expected checksum, hexadecimal, lowest byte first, as the sensor reports it. A checked
    // load while none is set (a file from disk) skips the comparison.
    virtual void setDbCRC(const std::string& checksum) = 0;
    virtual void setCheckCRC(const bool& check) = 0;
    // The two corners of the measuring volume.
    virtual void BoudingBox(Point3d& min, Point3d& max) = 0;
    virtual void Release() = 0;
    virtual bool Loaded() const = 0;
};

} // namespace qor
