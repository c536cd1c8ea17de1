#pragma once

#include <string>
#include <vector>

#include "settings/SensorSection.h"

namespace qor {

// An internal path "A/B:name" taken apart: the section names from the top and the setting name.
struct SettingsPath {
    std::vector<std::string> sections;
    std::string name;

    // The sections are split at every '/' and '\'; the name is the text after the last ':'.
    // ExceptionImpl code 1 for an empty path, a path without ':' or with an empty name.
    static SettingsPath Parse(const std::string& path);
};

// Splits text at every one of the separators; adjacent separators give empty parts.
std::vector<std::string> SplitAll(const std::string& text, const char* separators);
// The section reached from node through the names, first match each (code 17 when missing).
SensorSection::Ptr Descend(SensorSection::Ptr node, const std::vector<std::string>& names);
// The setting an internal path names below root.
SensorSection::SettingPtr FindSetting(const SensorSection::Ptr& root, const std::string& path);
// The setting a user path ("settings:exposuretime", sections split at ':') and a name select.
SensorSection::SettingPtr FindUserSetting(const SensorSection::Ptr& root, const std::string& path,
                                          const std::string& name);

} // namespace qor
