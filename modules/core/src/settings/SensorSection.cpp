/*
 * Builds, searches and copies settings trees whose nodes each keep two ordered lists of shared
 * pointers. Lookups share one linear search and throw when nothing matches, while pushes append
 * without looking for duplicates. Returned nodes belong to the tree, so a write through them
 * changes it; Clone gives separate nodes.
 */
#include "settings/SensorSection.h"

#include <boost/make_shared.hpp>

#include "core/ExceptionImpl.h"

namespace qor {

namespace {

template <typename Node>
boost::shared_ptr<Node> FindFirst(const std::vector<boost::shared_ptr<Node>>& list, const std::string& name)
{
    for (const auto& entry : list) {
        // Skips null entries, which the lists may hold.
        if (entry && entry->Name() == name)
            return entry;
    }
    return nullptr;
}

} // namespace

SensorSection::Ptr SensorSection::Section(const std::string& name) const
{
    if (auto section = FindFirst(sections_, name))
        return section;
    throw ExceptionImpl(SettingNotFound, "the section '" + name + "' does not exist");
}

SensorSection::SettingPtr SensorSection::Setting(const std::string& name) const
{
    if (auto setting = FindFirst(settings_, name))
        return setting;
    throw ExceptionImpl(SettingNotFound, "the setting '" + name + "' does not exist");
}

SensorSection::SettingPtr SensorSection::PushSetting(const std::string& name, const std::string& value)
{
    settings_.push_back(boost::make_shared<SensorSetting>(name, value));
    // Looks the name up again, so pushing a name that already exists returns the older setting,
    // not the one just added.
    return Setting(name);
}

void SensorSection::PushSettings(const Pairs& pairs)
{
    for (const auto& pair : pairs)
        PushSetting(pair.first, pair.second);
}

SensorSection::Ptr SensorSection::PushSection(const std::string& name, const Pairs& pairs)
{
    auto section = boost::make_shared<SensorSection>(name);
    sections_.push_back(section);
    section->PushSettings(pairs);
    return section;
}

SensorSection::Ptr SensorSection::Clone() const
{
    auto copy = boost::make_shared<SensorSection>(name_);
    copy->sections_.resize(sections_.size());
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        // A null entry stays null at its index, keeping order and count equal to the original.
        if (sections_[i])
            copy->sections_[i] = sections_[i]->Clone();
    }
    copy->settings_.resize(settings_.size());
    for (std::size_t i = 0; i < settings_.size(); ++i) {
        if (settings_[i])
            copy->settings_[i] = boost::make_shared<SensorSetting>(settings_[i]->Name(), settings_[i]->value);
    }
    return copy;
}

} // namespace qor
