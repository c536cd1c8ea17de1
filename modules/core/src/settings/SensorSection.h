#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace qor {

// A leaf of a settings tree: a fixed name and a text value, read and written directly.
class SensorSetting {
public:
    SensorSetting(std::string name, std::string value) : value(std::move(value)), name_(std::move(name)) {}

    std::string Name() const { return name_; }

    std::string value;

private:
    std::string name_;
};

// A node of a settings tree: a fixed name, ordered sub-sections and ordered settings. Lookups take
// the first entry of a name; later entries of the same name stay in the lists but are never found.
class SensorSection {
public:
    using Ptr = boost::shared_ptr<SensorSection>;
    using SettingPtr = boost::shared_ptr<SensorSetting>;
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    explicit SensorSection(std::string name) : name_(std::move(name)) {}

    std::string Name() const { return name_; }
    // Copies of the lists; the entries are shared with this section.
    std::vector<Ptr> SubSections() const { return sections_; }
    std::vector<SettingPtr> Settings() const { return settings_; }

    // The first sub-section or setting of that name; ExceptionImpl code 17 when there is none.
    Ptr Section(const std::string& name) const;
    SettingPtr Setting(const std::string& name) const;

    // Appends a setting and returns the first setting of that name.
    SettingPtr PushSetting(const std::string& name, const std::string& value);
    void PushSettings(const Pairs& pairs);
    // Appends a new section, fills it with the pairs and returns it.
    Ptr PushSection(const std::string& name, const Pairs& pairs = {});

    // A deep copy that shares no node with this tree.
    Ptr Clone() const;

private:
    std::string name_;
    std::vector<Ptr> sections_;
    std::vector<SettingPtr> settings_;
};

} // namespace qor
