#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qor/ISettings.h"
#include "scanner/CommandVocabulary.h"

// The 42 settable properties of the scanner (values 0 to 52; 11, 13 to 17 and 19 to 23 carry none).
enum class PropertyId : std::int32_t {
    LedPower = 0,
    ExposureTime = 1,
    Gain = 2,
    CameraMode = 47,
    StackAcquisitionMode = 48,
};

// The sensor's stack acquisition modes 0 to 3; 0 is the factory section "mode1".
enum class StackAcquisitionModeId : std::int32_t {};

// One settable property, read from its user-settings parameter section.
struct Properties {
    std::string command;
    std::string displayname;
    std::string current;
    std::string defaultValue;
    std::string min;
    std::string max;
    std::string help;
    std::string path; // the section, e.g. "settings:ledpower"
};

// One stack acquisition mode of the factory settings: the sixteen keys of kStackModeKeys in order.
struct StackAcquisitionMode {
    std::array<std::string, kStackModeFields> fields;
};

// A snapshot of the settable properties and stack acquisition modes of the settings behind one
// scanner. Rebuilt whenever the settings are loaded; between rebuilds only the current value (and
// the exposure time's maximum) follow successful writes. Every access holds the model's lock for
// the copy only, so a rebuild never races a reader.
class PropertyModel {
public:
    static const std::array<const char*, kStackModeFields> kStackModeKeys;

    // Reads the stack modes 0 to n - 1 (n the user "max" of "settings:stackacquisitionmode") and all
    // 42 properties from the settings; the properties replace the stored ones only when all were
    // read. Settings errors pass to the caller.
    void Rebuild(const qor::ISettings& settings);

    // The property a write command sets, and the user-settings section it writes.
    static std::optional<PropertyId> PropertyOfWrite(SetCmds id);
    static std::optional<std::string> SettingPath(SetCmds id);
    // True for the commands that only check, store and apply their property's value.
    static bool IsPlainWrite(SetCmds id);
    // The property whose family a read belongs to; empty for any other read.
    static std::optional<PropertyId> PropertyOfRead(GetCmds id);

    // The answer of a property-family or stack-mode read; empty when the id is none of them.
    // A property or mode that has no record answers an empty text.
    std::optional<std::string> ReadField(GetCmds id) const;

    // A copy of the property's record; an empty record when there is none.
    Properties Property(PropertyId id) const;
    void SetCurrent(PropertyId id, const std::string& value);
    void SetMax(PropertyId id, const std::string& value);
    // The mode's record; an empty record when the mode was not read.
    StackAcquisitionMode StackMode(int mode) const;

    // True when the value passes CommandIsNumber and lies within the property's min and max
    // (inclusive). A value, min or max that cannot be read as a number is out of range.
    bool CheckValueInRange(PropertyId id, const std::string& value) const;

private:
    mutable std::mutex mutex_;
    std::map<PropertyId, Properties> propertyMap_;
    std::map<StackAcquisitionModeId, StackAcquisitionMode> stackModeMap_;
};
