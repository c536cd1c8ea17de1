/*
 * Converts setting texts to numbers and booleans, turning every rejected text into one kind of
 * error that names the setting. The numeric readers pass a standard conversion to a shared helper,
 * while the boolean reader compares the text itself. The path serves the error message only.
 */
#include "settings/SettingValue.h"

#include <stdexcept>

#include "core/ExceptionImpl.h"

namespace qor {
namespace {

template <typename Convert>
auto Parse(const char* kind, const std::string& path, const std::string& text, Convert convert)
{
    // Both exceptions are swallowed so that control falls through to the common throw: "abc" and
    // "70000000000" read as an int give the same message.
    try {
        return convert(text);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    ThrowInvalidSettingValue(kind, path, text);
}

} // namespace

void ThrowInvalidSettingValue(const std::string& kind, const std::string& path, const std::string& text)
{
    throw ExceptionImpl("The setting value is not " + kind + ": " + path + " = \"" + text + "\"");
}

int ParseIntSetting(const std::string& path, const std::string& text)
{
    return Parse("an integer", path, text, [](const std::string& t) { return std::stoi(t); });
}

unsigned long ParseULongSetting(const std::string& path, const std::string& text)
{
    // stoul accepts a minus sign and wraps, so "-1" gives the largest unsigned long instead of an
    // error.
    return Parse("an unsigned integer", path, text, [](const std::string& t) { return std::stoul(t); });
}

double ParseDoubleSetting(const std::string& path, const std::string& text)
{
    return Parse("a number", path, text, [](const std::string& t) { return std::stod(t); });
}

float ParseFloatSetting(const std::string& path, const std::string& text)
{
    // The range is that of float: "1e39" throws here but converts in ParseDoubleSetting.
    return Parse("a number", path, text, [](const std::string& t) { return std::stof(t); });
}

bool ParseBoolSetting(const std::string& path, const std::string& text)
{
    // No trimming or case folding takes place, so "On", "true" and " 1" all throw.
    if (text == "on" || text == "1")
        return true;
    if (text == "off" || text == "0")
        return false;
    ThrowInvalidSettingValue("a switch (on, off, 1 or 0)", path, text);
}

} // namespace qor
