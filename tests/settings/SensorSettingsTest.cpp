/*
 * Tests the settings object that stands in front of the internal, user and factory trees. Set and
 * Get work on the internal tree through a path, and Set may also pass a camera value on to a bound
 * device. User settings are changed in their own tree and reach the internal one through
 * ApplySettings. The later fixture adds a recording device to check what is sent, in which order,
 * and what happens when the device is disconnected, gone or of another type.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

#include "ExpectError.h"
#include "TestDevice.h"
#include "settings/SensorSettingsImpl.h"

using qor::SensorSettingsImpl;
using qortest::ExpectError;
using qortest::NotFound;
using qortest::NotOfItsKind;

namespace {

const std::string INVALID = "Invalid file structure (Sensorparameters.xml): ";

// The test framework builds a new fixture for every test, so each one starts with settings at
// their defaults, constructed after the base class.
class SensorSettings : public qortest::ModeTableReset {
protected:
    SensorSettingsImpl settings;
};

} // namespace

TEST_F(SensorSettings, InternalPathErrors)
{
    // A path with no text, no colon or nothing after the colon is malformed. An empty section name
    // is instead looked up like any other and not found, so doubled, leading and trailing slashes
    // are not forgiven.
    const struct {
        const char* path;
        qor::ErrorType code;
        std::string text;
    } table[] = {
        {"", qor::InvalidFileStructure, INVALID + "empty setting path"},
        {"Processing", qor::InvalidFileStructure, INVALID + "setting name has not been found in the path"},
        {"Processing:", qor::InvalidFileStructure, INVALID + "setting name is empty"},
        {":Enabled", qor::SettingNotFound, NotFound("the section '' does not exist")},
        {"Processing//SOR:Enabled", qor::SettingNotFound, NotFound("the section '' does not exist")},
        {"Processing/SOR/:Enabled", qor::SettingNotFound, NotFound("the section '' does not exist")},
        {"Processing/Sor:Enabled", qor::SettingNotFound, NotFound("the section 'Sor' does not exist")},
        {"CameraSettings:Autoexposure", qor::SettingNotFound, NotFound("the setting 'Autoexposure' does not exist")},
    };
    for (const auto& row : table) {
        ExpectError([&] { settings.Get(row.path); }, row.code, row.text);
        // Set must fail exactly as Get does, which means it does not create the missing section or
        // setting.
        ExpectError([&] { settings.Set(row.path, "x"); }, row.code, row.text);
    }
}

TEST_F(SensorSettings, PathsSplitAtBothSlashesAndTheLastColon)
{
    // The literal holds a single backslash. The value is read back with a forward slash to show
    // that both reach the same section.
    settings.Set("Processing\\SOR:Enabled", "on");
    EXPECT_EQ(settings.Get("Processing/SOR:Enabled"), "on");
    settings.Set("Processing/MSAL:it", "7");
    EXPECT_EQ(settings.Get("Processing/MSAL:it"), "7");
    settings.SetDefaults();
    EXPECT_EQ(settings.Get("CommandAddress:Ip"), "");
}

TEST_F(SensorSettings, UserPathsAndTheirErrors)
{
    // The last argument chooses the tree: false reads the user tree, true the factory tree.
    EXPECT_EQ(settings.GetUserSetting("settings:exposuretime", "max", false), "20000");
    EXPECT_EQ(settings.GetUserSetting("general", "ordernumber", true), "QXRT408");
    // User paths accept colons and slashes between sections, even mixed in one path.
    EXPECT_EQ(settings.GetUserSetting("settings:stackfilter:filters/filter1", "current", false), "1");
    ExpectError([&] { settings.GetUserSetting("settings::exposuretime", "max", false); }, qor::SettingNotFound,
                NotFound("the section '' does not exist"));
    ExpectError([&] { settings.GetUserSetting("settings:exposuretime:", "max", false); }, qor::SettingNotFound,
                NotFound("the section '' does not exist"));
    // This section exists but only groups filters, so the error names the missing setting and not
    // the section.
    ExpectError([&] { settings.GetUserSetting("settings:stackfilter", "current", false); }, qor::SettingNotFound,
                NotFound("the setting 'current' does not exist"));
    ExpectError([&] { settings.GetUserSetting("settings:gain", "", false); }, qor::InvalidFileStructure,
                INVALID + "setting name is empty");
    ExpectError([&] { settings.GetUserSetting("", "x", false); }, qor::InvalidFileStructure,
                INVALID + "empty setting path");
    // The user tree has no "general" section; the factory tree has no such setting.
    ExpectError([&] { settings.GetUserSetting("general", "ordernumber", false); }, qor::SettingNotFound,
                NotFound("the section 'general' does not exist"));
}

TEST_F(SensorSettings, SetUserSettingChangesOnlyItsTree)
{
    settings.SetUserSetting("settings:gain", "current", "7", false);
    // After the change the same gain is 7 in the user tree and still 0 in the factory and internal
    // trees. Only ApplySettings carries the 7 over.
    EXPECT_EQ(settings.GetUserSetting("settings:gain", "current", false), "7");
    EXPECT_EQ(settings.GetUserSetting("settings:gain", "current", true), "0");
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "0");
    settings.ApplySettings(false);
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "7");
}

TEST_F(SensorSettings, TypedReaders)
{
    // The number readers take the leading number and ignore what follows it.
    settings.Set("Test:GenParam", "42abc");
    EXPECT_EQ(settings.GetInt("Test:GenParam"), 42);
    // This is 2 to the power of 32 plus 1. The reader keeps the low 32 bits, which gives 1, and
    // reports no error.
    settings.Set("Test:GenParam", "4294967297");
    EXPECT_EQ(settings.GetUInt("Test:GenParam"), 1u);
    // A leading blank is skipped for numbers, whereas the switch reader refuses one.
    settings.Set("Test:GenParam", " 2.5");
    EXPECT_DOUBLE_EQ(settings.GetDouble("Test:GenParam"), 2.5);
    EXPECT_EQ(settings.GetInt("Test:MinPointsRequired"), -1);
    ExpectError([&] { settings.GetInt("Test:Missing"); }, qor::SettingNotFound,
                NotFound("the setting 'Missing' does not exist"));
}

TEST_F(SensorSettings, BooleanReaderAcceptsOnlyFourSpellings)
{
    const struct {
        const char* text;
        bool value;
    } accepted[] = {{"on", true}, {"1", true}, {"off", false}, {"0", false}};
    for (const auto& row : accepted) {
        settings.Set("Test:GenParam", row.text);
        EXPECT_EQ(settings.GetBool("Test:GenParam"), row.value) << row.text;
    }
}

// A setting that exists but whose text is not of the reader's type: the library's own error, naming
// the setting and its text, never a standard conversion error or a "not found".
TEST_F(SensorSettings, TypedReadersReportATextOfAnotherType)
{
    const std::string INTEGER = "an integer", UNSIGNED = "an unsigned integer", NUMBER = "a number",
                      SWITCH = "a switch (on, off, 1 or 0)";
    // GetInt refuses 99999999999 as too large for a 32-bit int. GetUInt wraps such values and
    // fails only on the much longer number, which does not fit 64 bits either. 1e999 is beyond the
    // range of a double.
    const struct {
        const char* name;
        // The readers return different types, so each is wrapped in a function that drops the
        // result and fits one column.
        std::function<void(const SensorSettingsImpl&)> read;
        // Refers to the strings declared above, which must therefore live as long as the table.
        const std::string& kind;
        const char* text;
    } table[] = {
        {"GetInt", [](const SensorSettingsImpl& s) { s.GetInt("Test:GenParam"); }, INTEGER, "abc"},
        {"GetInt", [](const SensorSettingsImpl& s) { s.GetInt("Test:GenParam"); }, INTEGER, ""},
        {"GetInt", [](const SensorSettingsImpl& s) { s.GetInt("Test:GenParam"); }, INTEGER, "99999999999"},
        {"GetUInt", [](const SensorSettingsImpl& s) { s.GetUInt("Test:GenParam"); }, UNSIGNED, "abc"},
        {"GetUInt", [](const SensorSettingsImpl& s) { s.GetUInt("Test:GenParam"); }, UNSIGNED,
         "99999999999999999999999"},
        {"GetDouble", [](const SensorSettingsImpl& s) { s.GetDouble("Test:GenParam"); }, NUMBER, "abc"},
        {"GetDouble", [](const SensorSettingsImpl& s) { s.GetDouble("Test:GenParam"); }, NUMBER, "1e999"},
        {"GetBool", [](const SensorSettingsImpl& s) { s.GetBool("Test:GenParam"); }, SWITCH, "maybe"},
        {"GetBool", [](const SensorSettingsImpl& s) { s.GetBool("Test:GenParam"); }, SWITCH, "On"},
        {"GetBool", [](const SensorSettingsImpl& s) { s.GetBool("Test:GenParam"); }, SWITCH, " on"},
        {"GetBool", [](const SensorSettingsImpl& s) { s.GetBool("Test:GenParam"); }, SWITCH, ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.name) + " \"" + row.text + "\"");
        // Set stores any text without checking it; the type matters only when a reader converts
        // it.
        settings.Set("Test:GenParam", row.text);
        ExpectError([&] { row.read(settings); }, qor::Generic, NotOfItsKind(row.kind, "Test:GenParam", row.text));
        // A failed read must leave the stored text as it was.
        EXPECT_EQ(settings.Get("Test:GenParam"), row.text);
    }
}

TEST_F(SensorSettings, SetDefaultsRebuildsOnlyTheInternalTree)
{
    // One value is changed in each tree, so the reset of the internal one and the survival of the
    // user one can be told apart.
    settings.Set("Processing:ResizeFactor", "4");
    settings.SetUserSetting("settings:gain", "current", "9", false);
    settings.SetDefaults();
    EXPECT_EQ(settings.Get("Processing:ResizeFactor"), "1");
    EXPECT_EQ(settings.Get("Processing:FilterOrder"), "Median/PMedian/Mean/FOutliers/MSAL/MSAL2");
    EXPECT_EQ(settings.Get("CameraSettings:SerialNum"), "000000");
    EXPECT_EQ(settings.GetUserSetting("settings:gain", "current", false), "9");
}

TEST_F(SensorSettings, CopyTakesTheInternalTreeAndNothingElse)
{
    auto device = std::make_shared<qortest::TestDevice>();
    // Everything that must not be copied is given a value other than its default first; otherwise
    // its absence from the copy would prove nothing.
    settings.SetDevice(device);
    settings.SetSensorDatabasePath("/some/where");
    settings.Set("Processing/SOR:KernelSize", "11");
    settings.SetUserSetting("settings:gain", "current", "9", false);

    const auto copy = std::dynamic_pointer_cast<SensorSettingsImpl>(settings.Copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Get("Processing/SOR:KernelSize"), "11");
    EXPECT_EQ(copy->GetUserSetting("settings:gain", "current", false), "0");
    EXPECT_FALSE(copy->GetDevice());
    EXPECT_EQ(copy->GetSensorDatabasePath(), "");
    // Each settings object has its own database, so loading into one does not affect the other.
    EXPECT_NE(copy->SensorDatabase(), settings.SensorDatabase());

    copy->Set("Processing/SOR:KernelSize", "13");
    EXPECT_EQ(settings.Get("Processing/SOR:KernelSize"), "11");
}

TEST_F(SensorSettings, SensorDatabaseIsTheSameObjectEveryTime)
{
    ASSERT_TRUE(settings.SensorDatabase());
    // Callers configure the database in one call and load it in another, which works only if both
    // calls return the same object.
    EXPECT_EQ(settings.SensorDatabase(), settings.SensorDatabase());
    EXPECT_FALSE(settings.SensorDatabase()->Loaded());
}

TEST_F(SensorSettings, ProcessingMaskIsSizedAfterTheLastModeAndCopied)
{
    // Assigning a cv::Mat shares its pixels and does not duplicate them. The settings must
    // therefore hand out a real copy, or clearing this one would clear theirs too.
    cv::Mat mask = settings.GetProcessingMask();
    ASSERT_EQ(mask.rows, 2048);
    ASSERT_EQ(mask.cols, 2448);
    EXPECT_EQ(mask.type(), CV_8UC1);
    // The comparison yields a nonzero pixel wherever the mask is exactly 1, so the count proves
    // that every pixel is 1 and not merely nonzero.
    EXPECT_EQ(cv::countNonZero(mask == 1), 2048 * 2448);
    mask.setTo(0);
    EXPECT_EQ(settings.GetProcessingMask().at<unsigned char>(0, 0), 1);
}

class DeviceForwarding : public SensorSettings {
protected:
    void SetUp() override
    {
        // The base setup runs first, and the device is bound only after the settings have been
        // constructed, so nothing from construction is recorded.
        SensorSettings::SetUp();
        settings.SetDevice(device);
    }
    // The fixture is the owner of the device. The settings do not keep it alive, which the test
    // that resets this pointer relies on.
    std::shared_ptr<qortest::TestDevice> device = std::make_shared<qortest::TestDevice>();
};

TEST_F(DeviceForwarding, OnlyTopLevelCameraSettingsReachAConnectedDevice)
{
    settings.Set("CameraSettings:Gain", "3");
    settings.Set("Processing/SOR:Enabled", "on");
    settings.Set("CameraSettings:SerialNum", "77");
    using Received = std::vector<std::pair<std::string, std::string>>;
    // Only Gain arrives. The filter switch belongs to Processing, and SerialNum is stored without
    // being sent although it is a camera setting.
    EXPECT_EQ(device->received, (Received{{"Gain", "3"}}));
    EXPECT_EQ(settings.GetDevice(), device);

    // While disconnected the device stays bound, but a new value is only stored: the record keeps
    // its single entry.
    device->connected = false;
    settings.Set("CameraSettings:Gain", "4");
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "4");
    EXPECT_EQ(device->received.size(), 1u);
}

TEST_F(DeviceForwarding, AGoneOrUnboundDeviceOnlyStores)
{
    // Drops the last owner, so the settings find no device any more and Set has to work without
    // one.
    device.reset();
    EXPECT_FALSE(settings.GetDevice());
    settings.Set("CameraSettings:Gain", "5");
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "5");

    auto other = std::make_shared<qortest::TestDevice>();
    settings.SetDevice(other);
    // The device itself is still alive here, so its empty record shows that passing null really
    // unbinds it.
    settings.SetDevice(nullptr);
    settings.Set("CameraSettings:Gain", "6");
    EXPECT_TRUE(other->received.empty());
}

TEST_F(DeviceForwarding, ForeignDeviceFailsAfterTheValueIsStored)
{
    const auto foreign = std::make_shared<qortest::ForeignDevice>();
    settings.SetDevice(foreign);
    // The value is stored before the device is converted to the expected type. The exception from
    // that conversion does not undo the change, so a caller who catches it finds the new value in
    // place.
    EXPECT_THROW(settings.Set("CameraSettings:Gain", "8"), std::bad_cast);
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "8");
}

TEST_F(DeviceForwarding, ApplySettingsForwardsTheUserCameraValues)
{
    // The user tree holds the exposure time in microseconds, while the device gets a thousandth of
    // it with six decimals: 7000 becomes 7.000000. The gain is passed on as its plain text.
    settings.SetUserSetting("settings:exposuretime", "current", "7000", false);
    settings.SetUserSetting("settings:gain", "current", "2", false);
    settings.ApplySettings(false);
    using Received = std::vector<std::pair<std::string, std::string>>;
    // The built-in LED power was passed on at construction and is unchanged, so it is not sent.
    EXPECT_EQ(device->received, (Received{{"ExposureTime", "7.000000"}, {"Gain", "2"}}));
}
