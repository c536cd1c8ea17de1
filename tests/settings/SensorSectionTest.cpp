/*
 * Exercises a settings section on its own: adding entries, finding them by name, listing them and
 * cloning the tree. Entries are held through shared pointers, so a copied list still refers to the
 * same settings, while a clone gets settings of its own at every depth.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "ExpectError.h"
#include "settings/SensorSection.h"

using qor::SensorSection;

using qortest::ExpectError;
using qortest::NotFound;

TEST(SensorSection, LookupsFailWithTheNameInTheText)
{
    SensorSection section("root");
    section.PushSection("a", {{"x", "1"}});
    ExpectError([&] { section.Section(""); }, qor::SettingNotFound, NotFound("the section '' does not exist"));
    // Only the case differs from the existing section, so names must match exactly.
    ExpectError([&] { section.Section("A"); }, qor::SettingNotFound, NotFound("the section 'A' does not exist"));
    // The setting x exists inside a, but a lookup does not search subsections.
    ExpectError([&] { section.Setting("x"); }, qor::SettingNotFound, NotFound("the setting 'x' does not exist"));
}

TEST(SensorSection, PushKeepsOrderAndDuplicateNamesFindTheFirst)
{
    SensorSection section("root");
    const auto first = section.PushSetting("gain", "1");
    const auto again = section.PushSetting("gain", "2");
    // The second push does add an entry, yet it returns what a lookup by name finds, which is the
    // first. The value 2 is reachable only through the list.
    EXPECT_EQ(again, first);
    ASSERT_EQ(section.Settings().size(), 2u);
    EXPECT_EQ(section.Settings()[1]->value, "2");
    EXPECT_EQ(section.Setting("gain")->value, "1");

    const auto sub = section.PushSection("mode", {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(section.Section("mode"), sub);
    ASSERT_EQ(sub->Settings().size(), 2u);
    EXPECT_EQ(sub->Settings()[0]->Name(), "b");
    EXPECT_EQ(sub->Settings()[1]->Name(), "a");
}

TEST(SensorSection, ListCopiesShareTheEntries)
{
    SensorSection section("root");
    section.PushSetting("x", "1");
    auto settings = section.Settings();
    settings[0]->value = "changed";
    // Growing the copy must leave the section's own list at one entry.
    settings.push_back(boost::make_shared<qor::SensorSetting>("y", "2"));
    EXPECT_EQ(section.Setting("x")->value, "changed");
    EXPECT_EQ(section.Settings().size(), 1u);
}

TEST(SensorSection, CloneIsIndependentAtEveryDepth)
{
    SensorSection source("root");
    source.PushSection("a", {{"x", "1"}})->PushSection("b", {{"y", "2"}});
    const auto copy = source.Clone();
    // The copy is changed at the deepest level and the source one level higher, so sharing would
    // be noticed in either direction.
    copy->Section("a")->Section("b")->Setting("y")->value = "changed";
    source.Section("a")->Setting("x")->value = "source";
    EXPECT_EQ(source.Section("a")->Section("b")->Setting("y")->value, "2");
    EXPECT_EQ(copy->Section("a")->Setting("x")->value, "1");
    EXPECT_EQ(copy->Name(), "root");

    const auto empty = SensorSection("leaf").Clone();
    EXPECT_EQ(empty->Name(), "leaf");
    EXPECT_TRUE(empty->SubSections().empty());
    EXPECT_TRUE(empty->Settings().empty());
}
