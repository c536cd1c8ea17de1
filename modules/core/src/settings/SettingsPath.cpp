/*
 * Turns textual paths into nodes of a settings tree: a path is split into section names and a
 * setting name, then the sections are descended one by one. The setting comes back as a shared
 * pointer into the tree, so writing through it changes the tree, and callers need the lock that
 * guards it.
 */
#include "settings/SettingsPath.h"

#include "core/ExceptionImpl.h"

namespace qor {

SettingsPath SettingsPath::Parse(const std::string& path)
{
    if (path.empty())
        throw ExceptionImpl(InvalidFileStructure, "empty setting path");
    // The last colon separates the name: "Processing/SOR:Enabled" gives the sections Processing
    // and SOR and the name Enabled.
    const auto colon = path.rfind(':');
    if (colon == std::string::npos)
        throw ExceptionImpl(InvalidFileStructure, "setting name has not been found in the path");
    if (colon + 1 == path.size())
        throw ExceptionImpl(InvalidFileStructure, "setting name is empty");
    return {SplitAll(path.substr(0, colon), "/\\"), path.substr(colon + 1)};
}

std::vector<std::string> SplitAll(const std::string& text, const char* separators)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        // Any one of the separator characters ends a part, and empty parts are kept: "a//b" gives
        // "a", "" and "b", and empty text gives one empty part.
        const auto end = text.find_first_of(separators, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

SensorSection::Ptr Descend(SensorSection::Ptr node, const std::vector<std::string>& names)
{
    // An empty list returns the starting node itself.
    for (const auto& name : names)
        node = node->Section(name);
    return node;
}

SensorSection::SettingPtr FindSetting(const SensorSection::Ptr& root, const std::string& path)
{
    const auto parsed = SettingsPath::Parse(path);
    return Descend(root, parsed.sections)->Setting(parsed.name);
}

SensorSection::SettingPtr FindUserSetting(const SensorSection::Ptr& root, const std::string& path,
                                          const std::string& name)
{
    if (path.empty())
        throw ExceptionImpl(InvalidFileStructure, "empty setting path");
    // Colons separate the outer sections, while the last part may still hold slashes: path "a:b/c"
    // with name "n" descends to a, then looks up "b/c:n" from there.
    auto parts = SplitAll(path, ":");
    const std::string last = parts.back();
    parts.pop_back();
    return FindSetting(Descend(root, parts), last + ":" + name);
}

} // namespace qor
