/*
 * A settings object is edited, copied into the property model by Rebuild, and read back through
 * numeric read ids, so each test that reads fields or checks ranges calls Rebuild first.
 * SetCurrent then changes one current value in the model without a rebuild. The mappings from
 * command ids to setting paths and properties are static and are tested without any settings. The
 * last test runs rebuilds against a reader on a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/ExceptionImpl.h"
#include "scanner/NumberText.h"
#include "scanner/PropertyModel.h"
#include "settings/SensorSettingsImpl.h"

namespace {

class PropertyModelTest : public ::testing::Test {
protected:
    std::string Field(GetCmds id) { return model.ReadField(id).value_or("<none>"); }
    // Lets the tests compute ids, as in 153 + i.
    std::string Field(int id) { return Field(static_cast<GetCmds>(id)); }

    qor::SensorSettingsImpl settings;
    PropertyModel model;
};

TEST_F(PropertyModelTest, FamiliesReadTheSevenFieldsOfTheirProperty)
{
    // The help text is set here so that the seventh value is a known one; the other six are
    // compared with what the settings already hold.
    settings.SetUserSetting("settings:ledpower", "help", "led help", false);
    model.Rebuild(settings);
    // LED power family: 153 command, 154 display name, 155 current, 156 min, 157 max, 158 default, 159 help.
    const std::vector<std::string> expected = {settings.GetUserSetting("settings:ledpower", "command", false),
                                               settings.GetUserSetting("settings:ledpower", "displayname", false),
                                               settings.GetUserSetting("settings:ledpower", "current", false),
                                               settings.GetUserSetting("settings:ledpower", "min", false),
                                               settings.GetUserSetting("settings:ledpower", "max", false),
                                               settings.GetUserSetting("settings:ledpower", "default", false),
                                               "led help"};
    // The expected list must stay in id order: i = 2 reads id 155, the current value.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(Field(153 + i), expected[i]) << i;
    EXPECT_EQ(model.Property(PropertyId::LedPower).path, "settings:ledpower");
    // Resize factor help: the help of the stack filter 1.
    EXPECT_EQ(Field(236), settings.GetUserSetting("settings:stackfilter:filters:filter1", "help", false));
    EXPECT_EQ(Field(GetCmds::GetXmlDescriptor), "<none>");
}

TEST_F(PropertyModelTest, ExposureMaximumIsThatOfTheCurrentStackMode)
{
    // Two maxima compete: 12345 from the factory entry of mode 2, which is selected, and 99 from
    // the exposure property itself. Id 164 is the fifth of the family starting at 160, and the
    // mode's value wins.
    settings.SetUserSetting("factory:stackacquisitionmode:mode2", "maxexposuretime", "12345", true);
    settings.SetUserSetting("settings:stackacquisitionmode", "current", "2", false);
    settings.SetUserSetting("settings:exposuretime", "max", "99", false);
    model.Rebuild(settings);
    EXPECT_EQ(Field(164), "12345");
}

TEST_F(PropertyModelTest, StackModesFollowTheModeCount)
{
    settings.SetUserSetting("factory:stackacquisitionmode:mode2", "name", "second", true);
    // The maximum of the mode setting is the number of modes read. Mode names lie 16 ids apart
    // (51, 67, 83), so with a count of 2 the ids from 67 on stay empty.
    settings.SetUserSetting("settings:stackacquisitionmode", "max", "2", false);
    model.Rebuild(settings);
    EXPECT_EQ(Field(51), "second"); // mode 2 name
    EXPECT_EQ(Field(35 + 7), settings.GetUserSetting("factory:stackacquisitionmode:mode1", "stackimages", true));
    EXPECT_EQ(Field(67), ""); // mode 3 not read
    EXPECT_EQ(Field(98), "");
    settings.SetUserSetting("settings:stackacquisitionmode", "max", "4", false);
    model.Rebuild(settings);
    EXPECT_EQ(Field(83), settings.GetUserSetting("factory:stackacquisitionmode:mode4", "name", true));
    // A count that is no number is tolerated: Rebuild does not throw, and mode 4 still reads its
    // name.
    settings.SetUserSetting("settings:stackacquisitionmode", "max", "none", false);
    EXPECT_NO_THROW(model.Rebuild(settings));
    EXPECT_EQ(Field(83), settings.GetUserSetting("factory:stackacquisitionmode:mode4", "name", true));
}

TEST_F(PropertyModelTest, AFailedRebuildKeepsEveryProperty)
{
    model.Rebuild(settings);
    const std::string before = Field(155);
    // A marker the settings do not hold. If Rebuild wrote properties before it threw, id 155 would
    // read the settings' value again instead of "kept".
    model.SetCurrent(PropertyId::LedPower, "kept");
    settings.SetUserSetting("settings:stackacquisitionmode", "current", "9", false); // no factory "mode9"
    EXPECT_THROW(model.Rebuild(settings), qor::ExceptionImpl);
    EXPECT_EQ(Field(155), "kept");
    EXPECT_NE(before, "kept");
}

TEST_F(PropertyModelTest, WritePathsAndProperties)
{
    EXPECT_EQ(PropertyModel::SettingPath(SetCmds::SetSDKOutlierFilterSubstitute),
              "settings:pointcloudfilter:filters:filter1:filterproperty3");
    EXPECT_EQ(PropertyModel::SettingPath(SetCmds::SetMultiExposureNumber), "settings:MultiExposureNumber");
    EXPECT_FALSE(PropertyModel::SettingPath(SetCmds::SetCameraMode));
    // Having a path does not make a write plain: this command has one, as checked above, and still
    // needs more than storing its value.
    EXPECT_FALSE(PropertyModel::IsPlainWrite(SetCmds::SetMultiExposureNumber));
    EXPECT_TRUE(PropertyModel::IsPlainWrite(SetCmds::SetRoi1Height));
    EXPECT_EQ(PropertyModel::PropertyOfWrite(SetCmds::SetCameraMode), PropertyId::CameraMode);
    // Pins the size of the path table: giving one more command a path, or taking one away, changes
    // the sum.
    int paths = 0;
    for (int id = 5; id <= 93; ++id)
        paths += PropertyModel::SettingPath(static_cast<SetCmds>(id)) ? 1 : 0;
    EXPECT_EQ(paths, 38);
}

TEST(PropertyModelReads, EveryIdOfAFamilyAndNoOtherNamesItsProperty)
{
    // First and last ids of families, with neighbours outside them. A family spans seven ids, so
    // 153 to 159 give property 0 and 160 starts property 1. The numbering is not one straight run:
    // 432 belongs to property 52, but 442 to property 12.
    const struct {
        int read;
        int property; // -1: none
    } cases[] = {{152, -1}, {153, 0},  {159, 0},  {160, 1},  {432, 52}, {433, -1}, {441, -1},
                 {442, 12}, {448, 12}, {449, -1}, {455, 18}, {461, 18}, {462, -1}, {35, -1}};
    for (const auto& c : cases) {
        const auto property = PropertyModel::PropertyOfRead(static_cast<GetCmds>(c.read));
        EXPECT_EQ(property ? static_cast<int>(*property) : -1, c.property) << c.read;
    }
}

TEST(NumberTextTest, CommandIsNumber)
{
    // Digits and dots are enough, so "1.2.3" and "." pass; a caller that converts the text must
    // cope with those itself.
    for (const char* text : {"12", "0.5", "1.2.3", ".", "007"})
        EXPECT_TRUE(CommandIsNumber(text)) << text;
    for (const char* text : {"", "-1", "1e3", "1,5", "1 ", " 1", "+1", "x"})
        EXPECT_FALSE(CommandIsNumber(text)) << text;
}

TEST_F(PropertyModelTest, RangeCheckIsInclusiveAndNeverThrows)
{
    settings.SetUserSetting("settings:ledpower", "min", "2", false);
    settings.SetUserSetting("settings:ledpower", "max", "10.5", false);
    model.Rebuild(settings);
    // The leading number decides: "2.5.9" counts as 2.5 and passes, "1.2.3" as 1.2 and falls below
    // 2. The 401-digit text exceeds the range of a double and must give false, not an exception.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2", true},   {"10.5", true},   {"1.9", false},  {"10.6", false},
        {"5", true},   {"1.2.3", false}, {"2.5.9", true}, {".", false},
        {"..", false}, {"", false},      {"-3", false},   {"1" + std::string(400, '0'), false}};
    for (const auto& entry : cases)
        EXPECT_EQ(model.CheckValueInRange(PropertyId::LedPower, entry.first), entry.second) << entry.first;
    // Without a readable maximum nothing is in range, not even the 5 accepted above.
    settings.SetUserSetting("settings:ledpower", "max", "", false);
    model.Rebuild(settings);
    EXPECT_FALSE(model.CheckValueInRange(PropertyId::LedPower, "5"));
    EXPECT_FALSE(model.CheckValueInRange(static_cast<PropertyId>(11), "0"));
}

TEST_F(PropertyModelTest, RebuildsNeverRaceReaders)
{
    // Must come before the thread starts, because the reader dereferences the optional without
    // checking it.
    model.Rebuild(settings);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // A failed ASSERT returns from the lambda only, so the thread ends and can still be
        // joined.
        while (!stop)
            ASSERT_FALSE(model.ReadField(static_cast<GetCmds>(155))->empty());
    });
    for (int i = 0; i < 200; ++i) {
        model.Rebuild(settings);
        model.SetCurrent(PropertyId::LedPower, std::to_string(i + 1));
    }
    // Has to precede the join, which would otherwise wait for a loop that does not end.
    stop = true;
    reader.join();
}

} // namespace
