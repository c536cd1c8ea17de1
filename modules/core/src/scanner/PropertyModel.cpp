/*
 * Links the numeric ids of read and write commands to settings paths and keeps a copy of the
 * settings' values in memory. A constant table ties each property to its path, its write command
 * and the first id of its read family. Rebuild fills two maps from the settings; ReadField then
 * turns a read id into a property and field, or a stack mode and key, and answers from the maps
 * alone. The mutex is not recursive, so a method that holds it must not call another one that
 * locks it.
 */
#include "scanner/PropertyModel.h"

#include <cstdlib>
#include <vector>

#include "scanner/NumberText.h"

namespace {

struct PropertyRow {
    std::int32_t property;
    const char* path;
    SetCmds write;
    // First id of the property's reads; the family covers the ids from readBase up to, but not
    // including, readBase + kFamilySize.
    std::int32_t readBase;
    // The write command's user-settings path is a row of the setting paths.
    bool hasSettingPath;
    // The command is a plain property write (range check, setting, apply).
    bool plainWrite;
};

// Both lookups return the first row that matches, so a write command may stand in one row only and
// the read families must not overlap. The closest bases lie 7 apart (153, 160, 167), which limits
// the size of a family. Properties 12 and 18 have a setting path but are not plain writes.
// Properties 45 to 48 have both flags false, yet Rebuild still reads their paths.
const PropertyRow kPropertyRows[] = {
    {0, "settings:ledpower", SetCmds::SetLEDPower, 153, true, true},
    {1, "settings:exposuretime", SetCmds::SetExposureTime, 160, true, true},
    {2, "settings:gain", SetCmds::SetGain, 167, true, true},
    {3, "settings:stackfilter:filters:filter4", SetCmds::SetSDKFadingCompensation, 174, true, true},
    {4, "settings:stackfilter:filters:confidencefilter", SetCmds::SetSDKConfidenceFilter, 188, true, true},
    {5, "settings:stackfilter:filters:confidencefilter:threshold", SetCmds::SetSDKConfidenceFilterThreshold, 195, true,
     true},
    {6, "settings:l2enabled", SetCmds::SetL2Enabled, 181, true, true},
    {7, "settings:bwLimitEnabled", SetCmds::SetBandwidthLimitEnabled, 216, true, true},
    {8, "settings:bwLimit", SetCmds::SetBandwidthLimit, 223, true, true},
    {9, "settings:BoundingBox", SetCmds::SetBoundingBoxEnabled, 202, true, true},
    {10, "settings:MaskImage", SetCmds::SetMaskImageEnabled, 209, true, true},
    {12, "settings:MultiExposureEnabled", SetCmds::SetMultiExposureEnabled, 442, true, false},
    {18, "settings:MultiExposureNumber", SetCmds::SetMultiExposureNumber, 455, true, false},
    {24, "settings:stackfilter:filters:filter1", SetCmds::SetSDKResizeFactor, 230, true, true},
    {25, "settings:stackfilter:filters:filter1:filterproperty1", SetCmds::SetSDKResizeFactorValue, 237, true, true},
    {26, "settings:stackfilter:filters:filter2", SetCmds::SetSDKPhaseImagePrefilter, 244, true, true},
    {27, "settings:stackfilter:filters:filter2:filterproperty1", SetCmds::SetSDKPhaseImagePrefilterKernelSize, 251,
     true, true},
    {28, "settings:stackfilter:filters:filter3", SetCmds::SetSDKContrastComparisonFilter, 258, true, true},
    {29, "settings:stackfilter:filters:filter3:filterproperty1", SetCmds::SetSDKContrastComparisonFilterMinPhase, 265,
     true, true},
    {30, "settings:pointcloudfilter:filters:filter1", SetCmds::SetSDKOutlierFilter, 272, true, true},
    {31, "settings:pointcloudfilter:filters:filter1:filterproperty1", SetCmds::SetSDKOutlierFilterKernelSize, 279, true,
     true},
    {32, "settings:pointcloudfilter:filters:filter1:filterproperty2", SetCmds::SetSDKOutlierFilterThreshold, 286, true,
     true},
    {33, "settings:pointcloudfilter:filters:filter1:filterproperty3", SetCmds::SetSDKOutlierFilterSubstitute, 293, true,
     true},
    {34, "settings:pointcloudfilter:filters:filter2", SetCmds::SetSDKPMedianFilter, 300, true, true},
    {35, "settings:pointcloudfilter:filters:filter2:filterproperty1", SetCmds::SetSDKPMedianFilterKernelSize, 307, true,
     true},
    {36, "settings:pointcloudfilter:filters:filter3", SetCmds::SetSDKMSAL2Filter, 314, true, true},
    {37, "settings:pointcloudfilter:filters:filter3:filterproperty1", SetCmds::SetSDKMSAL2FilterKernelSize, 321, true,
     true},
    {38, "settings:pointcloudfilter:filters:filter3:filterproperty2", SetCmds::SetSDKMSAL2FilterIteration, 328, true,
     true},
    {39, "settings:pointcloudfilter:filters:filter3:filterproperty3", SetCmds::SetSDKMSAL2FilterReductionFactor, 335,
     true, true},
    {40, "settings:pointcloudfilter:filters:filter4", SetCmds::SetSDKSORFilter, 342, true, true},
    {41, "settings:pointcloudfilter:filters:filter4:filterproperty1", SetCmds::SetSDKSORFilterKernelSize, 349, true,
     true},
    {42, "settings:pointcloudfilter:filters:filter4:filterproperty2", SetCmds::SetSDKSORFilterSigma, 356, true, true},
    {43, "settings:pointcloudfilter:filters:filter4:filterproperty3", SetCmds::SetSDKSORFilterSmoothingEnabled, 363,
     true, true},
    {44, "settings:pointcloudfilter:filters:filter4:filterproperty4", SetCmds::SetSDKSORFilterSmoothingThreshold, 370,
     true, true},
    {45, "settings:triggersoftware", SetCmds::SetTriggerSoftware, 377, false, false},
    {46, "settings:acquisitionstart", SetCmds::SetAcquisitionStart, 384, false, false},
    {47, "settings:cameramode", SetCmds::SetCameraMode, 391, false, false},
    {48, "settings:stackacquisitionmode", SetCmds::SetStackAcquisitionMode, 398, false, false},
    {49, "settings:roi:roi1:offsetx", SetCmds::SetRoi1OffsetX, 405, true, true},
    {50, "settings:roi:roi1:offsety", SetCmds::SetRoi1OffsetY, 412, true, true},
    {51, "settings:roi:roi1:width", SetCmds::SetRoi1Width, 419, true, true},
    {52, "settings:roi:roi1:height", SetCmds::SetRoi1Height, 426, true, true},
};

// Must stay equal to the path of property 1 in the table, or ReadProperty no longer recognises the
// exposure time and leaves its maximum at the user "max".
const char* const kExposureTimePath = "settings:exposuretime";
const char* const kStackModeParameter = "settings:stackacquisitionmode";
// A prefix, not a whole path: the mode's number is appended without a separator, as in
// "factory:stackacquisitionmode:mode1".
const char* const kFactoryStackMode = "factory:stackacquisitionmode:mode";

PropertyId Id(const PropertyRow& row)
{
    return static_cast<PropertyId>(row.property);
}

// Searches the table from the top. Null means that the command sets no property, which the callers
// turn into an empty optional or false.
const PropertyRow* RowOfWrite(SetCmds id)
{
    for (const PropertyRow& row : kPropertyRows)
        if (row.write == id)
            return &row;
    return nullptr;
}

// The family read id -> property, and the field it answers.
const PropertyRow* RowOfRead(GetCmds id, FamilyField& field)
{
    const auto value = static_cast<std::int32_t>(id);
    for (const PropertyRow& row : kPropertyRows)
        if (value >= row.readBase && value < row.readBase + kFamilySize) {
            // The distance from the base is the field: id 160 is distance 0 in the family of
            // property 1. The enumerators of FamilyField must therefore follow the order of the
            // read ids. When no row matches, the caller's field stays as it was.
            field = static_cast<FamilyField>(value - row.readBase);
            return &row;
        }
    return nullptr;
}

std::string FieldOf(const Properties& record, FamilyField field)
{
    switch (field) {
    case FamilyField::Command:
        return record.command;
    case FamilyField::DisplayName:
        return record.displayname;
    case FamilyField::Current:
        return record.current;
    case FamilyField::Min:
        return record.min;
    case FamilyField::Max:
        return record.max;
    case FamilyField::Default:
        return record.defaultValue;
    case FamilyField::Help:
        return record.help;
    }
    // Reached only when the field holds a value outside the enumerators, which the cast in
    // RowOfRead does not rule out by itself.
    return {};
}

Properties ReadProperty(const qor::ISettings& settings, const std::string& path)
{
    Properties record;
    record.command = settings.GetUserSetting(path, "command", false);
    record.displayname = settings.GetUserSetting(path, "displayname", false);
    record.current = settings.GetUserSetting(path, "current", false);
    record.defaultValue = settings.GetUserSetting(path, "default", false);
    record.min = settings.GetUserSetting(path, "min", false);
    record.max = settings.GetUserSetting(path, "max", false);
    record.help = settings.GetUserSetting(path, "help", false);
    if (path == kExposureTimePath) {
        // The exposure is bounded by the longest one the current stack acquisition mode allows.
        const std::string mode = settings.GetUserSetting(kStackModeParameter, "current", false);
        // Replaces the "max" read above. The mode's text is appended as it stands, so a current
        // mode of "2" takes "maxexposuretime" from "factory:stackacquisitionmode:mode2". The bound
        // is fixed at the time of reading; a later change of mode reaches the record only through
        // SetMax or another Rebuild.
        record.max = settings.GetUserSetting(kFactoryStackMode + mode, "maxexposuretime", true);
    }
    record.path = path;
    return record;
}

StackAcquisitionMode ReadStackMode(const qor::ISettings& settings, const std::string& path)
{
    StackAcquisitionMode mode;
    // The field at index i belongs to the key at index i, and ReadField relies on the same
    // pairing.
    for (std::size_t i = 0; i < kStackModeFields; ++i)
        mode.fields[i] = settings.GetUserSetting(path, PropertyModel::kStackModeKeys[i], true);
    return mode;
}

// The number of stack acquisition modes: the parameter's "max" as strtol reads it, low 16 bits.
unsigned StackModeCount(const qor::ISettings& settings)
{
    const std::string max = settings.GetUserSetting(kStackModeParameter, "max", false);
    // A text that does not start with a number gives 0, and Rebuild then reads no stack modes.
    return static_cast<std::uint16_t>(std::strtol(max.c_str(), nullptr, 10));
}

} // namespace

// The position of a key is also the position of its read id within a mode's family. Reordering the
// keys would make reads answer with the wrong field.
const std::array<const char*, kStackModeFields> PropertyModel::kStackModeKeys = {
    "name",           "maxexposuretime", "framerate", "left",    "top", "width",       "height",   "stackimages",
    "lastframedelay", "pixelformat",     "videomode", "sdkmode", "adc", "triggermode", "dlpcmode", "help"};

void PropertyModel::Rebuild(const qor::ISettings& settings)
{
    const unsigned modes = StackModeCount(settings);
    for (unsigned i = 0; i < modes; ++i) {
        // Ids count from 0 but the factory sections from 1: with a "max" of 4, ids 0 to 3 come
        // from "mode1" to "mode4".
        StackAcquisitionMode mode = ReadStackMode(settings, kFactoryStackMode + std::to_string(i + 1));
        // Taken only after the mode has been read, so readers wait for the move and not for the
        // settings. Modes are stored one at a time; if a later read throws, those already stored
        // keep their new values.
        const std::lock_guard<std::mutex> lock(mutex_);
        stackModeMap_[static_cast<StackAcquisitionModeId>(i)] = std::move(mode);
    }
    // Filled aside without the lock, so an exception from the settings leaves propertyMap_
    // untouched.
    std::map<PropertyId, Properties> properties;
    for (const PropertyRow& row : kPropertyRows)
        properties[Id(row)] = ReadProperty(settings, row.path);
    const std::lock_guard<std::mutex> lock(mutex_);
    // The old records move into the local map. It was declared before the lock, so it is destroyed
    // after the unlock and readers do not wait for the cleanup.
    propertyMap_.swap(properties);
}

std::optional<PropertyId> PropertyModel::PropertyOfWrite(SetCmds id)
{
    const PropertyRow* row = RowOfWrite(id);
    if (!row)
        return std::nullopt;
    return Id(*row);
}

std::optional<std::string> PropertyModel::SettingPath(SetCmds id)
{
    const PropertyRow* row = RowOfWrite(id);
    // A command can be in the table and still have no setting path, as with the one for
    // "settings:cameramode"; it gets the same empty answer as an unknown command.
    if (!row || !row->hasSettingPath)
        return std::nullopt;
    return std::string(row->path);
}

bool PropertyModel::IsPlainWrite(SetCmds id)
{
    const PropertyRow* row = RowOfWrite(id);
    return row && row->plainWrite;
}

std::optional<PropertyId> PropertyModel::PropertyOfRead(GetCmds id)
{
    // RowOfRead needs a place for the field; only the row matters here.
    FamilyField field = FamilyField::Command;
    const PropertyRow* row = RowOfRead(id, field);
    if (!row)
        return std::nullopt;
    return Id(*row);
}

std::optional<std::string> PropertyModel::ReadField(GetCmds id) const
{
    const auto value = static_cast<std::int32_t>(id);
    const auto firstStackRead = static_cast<std::int32_t>(GetCmds::GetStackAcquisitionMode1);
    // Stack-mode reads are one unbroken block of ids, kStackModeFields for each mode, and are
    // tested before the property table.
    if (value >= firstStackRead && value < firstStackRead + kStackModeFamilies * kStackModeFields) {
        const int offset = value - firstStackRead;
        // With sixteen fields to a mode, offset 18 gives mode 18 / 16 = 1 and field 18 % 16 = 2,
        // the "framerate" of the section "mode2". A mode that was not read yields an empty text,
        // not an empty optional.
        return StackMode(offset / kStackModeFields).fields[offset % kStackModeFields];
    }
    FamilyField field = FamilyField::Command;
    const PropertyRow* row = RowOfRead(id, field);
    if (!row)
        return std::nullopt;
    // Works on a copy of the record, so the lock is already released when the field is picked.
    return FieldOf(Property(Id(*row)), field);
}

Properties PropertyModel::Property(PropertyId id) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = propertyMap_.find(id);
    return found == propertyMap_.end() ? Properties{} : found->second;
}

void PropertyModel::SetCurrent(PropertyId id, const std::string& value)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The map's operator[] adds an empty record when the id has none, so after this call the
    // property exists with only its current value set. The next Rebuild replaces the whole map.
    propertyMap_[id].current = value;
}

void PropertyModel::SetMax(PropertyId id, const std::string& value)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    propertyMap_[id].max = value;
}

StackAcquisitionMode PropertyModel::StackMode(int mode) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = stackModeMap_.find(static_cast<StackAcquisitionModeId>(mode));
    return found == stackModeMap_.end() ? StackAcquisitionMode{} : found->second;
}

bool PropertyModel::CheckValueInRange(PropertyId id, const std::string& value) const
{
    // Needed because LeadingDouble ignores trailing text and would accept "12abc" as 12.
    if (!CommandIsNumber(value))
        return false;
    // One copy supplies both bounds, so they come from the same state of the model even if a
    // Rebuild runs meanwhile.
    const Properties record = Property(id);
    const auto number = LeadingDouble(value);
    const auto min = LeadingDouble(record.min);
    const auto max = LeadingDouble(record.max);
    // The three optionals are tested before they are dereferenced. With min "1" and max "10",
    // "10.0" passes and "10.5" does not; a lone "." gets past CommandIsNumber but yields no number
    // and fails here.
    return number && min && max && *min <= *number && *number <= *max;
}
