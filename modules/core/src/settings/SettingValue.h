#pragma once

#include <string>

namespace qor {

// Setting texts read as numbers and booleans. Numbers follow the standard conversions (stoi,
// stoul, stod, stof: leading blanks skipped, text after the number ignored); a text that holds no
// number of the type, or one beyond its range, throws ExceptionImpl (code 3) naming the setting
// and its text, e.g. "The setting value is not an integer: Test:NumThreads = \"abc\"". Booleans
// are "on"/"1" and "off"/"0", exactly.
int ParseIntSetting(const std::string& path, const std::string& text);
unsigned long ParseULongSetting(const std::string& path, const std::string& text);
double ParseDoubleSetting(const std::string& path, const std::string& text);
float ParseFloatSetting(const std::string& path, const std::string& text);
bool ParseBoolSetting(const std::string& path, const std::string& text);

// The error of a setting whose text is not of its kind ("an integer", "a number", ...).
[[noreturn]] void ThrowInvalidSettingValue(const std::string& kind, const std::string& path, const std::string& text);

} // namespace qor
