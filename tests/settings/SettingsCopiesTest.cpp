/*
 * Exercises the copies that SensorSettingsImpl makes between its user tree, its factory tree and
 * its internal settings. ApplySettings(false) carries user values inward,
 * CopyInternalToUserSettings carries internal values back, and ApplySettings(true) turns the
 * factory modes into rows of the DeviceModeHelper table. The tests stage values in a tree first
 * and then call the copy under test. Several of them make a copy throw half-way and use which
 * values have already changed to pin down the order of its steps. The mode table is reached
 * through static calls and outlives a settings object, so the fixture builds on a class that
 * resets it.
 */
#include <gtest/gtest.h>

#include "ExpectError.h"
#include "TestDevice.h"
#include "settings/SensorSettingsImpl.h"

using qor::DeviceModeHelper;
using qor::SensorSettingsImpl;
using qortest::ExpectError;
using qortest::NotFound;
using qortest::NotOfItsKind;

namespace {

// gtest builds a new fixture for each test, so no staged value leaks from one test into the next.
// The helpers fix the last argument of SetUserSetting, which picks the factory tree when true and
// the user tree when false.
class SettingsCopies : public qortest::ModeTableReset {
protected:
    void SetUser(const std::string& path, const std::string& value, const std::string& name = "current")
    {
        settings.SetUserSetting(path, name, value, false);
    }
    // With factory set to true the same path is read from the factory tree, which lets a test
    // compare both trees for one entry.
    std::string User(const std::string& path, const std::string& name = "current", bool factory = false)
    {
        return settings.GetUserSetting(path, name, factory);
    }
    // Changes one entry of a factory mode; number 2 addresses
    // "factory:stackacquisitionmode:mode2". The mode table sees the change when
    // ApplySettings(true) runs, while the user and internal copies look the mode up in the factory
    // tree.
    void SetMode(int number, const std::string& name, const std::string& value)
    {
        settings.SetUserSetting("factory:stackacquisitionmode:mode" + std::to_string(number), name, value, true);
    }

    SensorSettingsImpl settings;
};

// Every user value that the copies carry both ways, with the internal setting it maps to.
const struct {
    // Section path in the user tree, with colons between the sections. The entry inside that
    // section is given separately in name.
    const char* user;
    const char* name;
    // Internal settings use another notation: slashes between sections and one colon before the
    // setting name.
    const char* internal;
} MAPPED[] = {
    {"settings:ledpower", "current", "CameraSettings:LEDPWM"},
    {"settings:gain", "current", "CameraSettings:Gain"},
    {"settings:bwLimitEnabled", "current", "CameraSettings:BW_Limit_Enabled"},
    {"settings:bwLimit", "current", "CameraSettings:BW_Limit"},
    {"settings:MultiExposureEnabled", "current", "CameraSettings:MultiExposureEnabled"},
    {"settings:MultiExposureNumber", "current", "CameraSettings:MultiExposureNumber"},
    {"settings:stackfilter:filters:filter1:filterproperty1", "current", "Processing:ResizeFactor"},
    {"settings:stackfilter:filters:filter2", "current", "Processing/PhaseImagePrefilter:Enabled"},
    {"settings:stackfilter:filters:filter2:filterproperty1", "current", "Processing/PhaseImagePrefilter:KernelSize"},
    {"settings:pointcloudfilter:filters:filter2", "current", "Processing/PMedian:Enabled"},
    {"settings:pointcloudfilter:filters:filter2:filterproperty1", "current", "Processing/PMedian:KernelSize"},
    {"settings:stackfilter:filters:filter4", "current", "Processing/FadingCompensation:Enabled"},
    {"settings:stackfilter:filters:confidencefilter", "current", "Processing/ConfidenceFilter:Enabled"},
    {"settings:stackfilter:filters:confidencefilter:threshold", "current", "Processing/ConfidenceFilter:Threshold"},
    {"settings:l2enabled", "current", "Processing/L2Optimization:Enabled"},
    {"settings:BoundingBox", "current", "Processing:BoundingBox"},
    {"settings:MaskImage", "current", "Processing:MaskImage"},
    {"settings:pointcloudfilter:filters:filter4", "current", "Processing/SOR:Enabled"},
    {"settings:pointcloudfilter:filters:filter4:filterproperty1", "current", "Processing/SOR:KernelSize"},
    {"settings:pointcloudfilter:filters:filter4:filterproperty2", "current", "Processing/SOR:sigma"},
    {"settings:pointcloudfilter:filters:filter4:filterproperty3", "current", "Processing/SOR:smooth"},
    {"settings:pointcloudfilter:filters:filter4:filterproperty4", "current", "Processing/SOR:threshold"},
    {"settings:pointcloudfilter:filters:filter3", "current", "Processing/MSAL2:Enabled"},
    {"settings:pointcloudfilter:filters:filter3:filterproperty2", "current", "Processing/MSAL2:it"},
    {"settings:pointcloudfilter:filters:filter3:filterproperty3", "current", "Processing/MSAL2:rf"},
    {"settings:pointcloudfilter:filters:filter3:filterproperty1", "current", "Processing/MSAL2:masksize"},
    {"settings:pointcloudfilter:filters:filter1", "current", "Processing/FOutliers:Enabled"},
    {"settings:pointcloudfilter:filters:filter1:filterproperty1", "current", "Processing/FOutliers:KernelSize"},
    {"settings:pointcloudfilter:filters:filter1:filterproperty2", "current", "Processing/FOutliers:Threshold"},
    {"settings:pointcloudfilter:filters:filter1:filterproperty3", "current", "Processing/FOutliers:Substitute"},
    {"settings:stackfilter:filters:filter3", "current", "Processing/ContrastComparisonFiltering:Enabled"},
    {"settings:stackfilter:filters:filter3:filterproperty1", "current",
     "Processing/ContrastComparisonFiltering:MinPhaseContrast"},
    {"network", "ip", "CommandAddress:Ip"},
    {"network", "data_port", "CommandAddress:Port"},
};

// Internal settings that ApplySettings(false) overwrites with constants, whatever they held
// before. The AdditionalTimeoutMs row is written after the mode lookup, so it keeps its old value
// when that lookup fails.
const struct {
    const char* internal;
    const char* value;
} FIXED[] = {
    {"Processing:FilterOrder", "SOR/FOutliers/PMedian/MSAL2"},
    {"Processing:AvoidNegativeSlopes", "1"},
    {"Processing:NormalizeTexture", "1"},
    {"Processing/Mean:Enabled", "0"},
    {"Processing/Mean:KernelSize", "3"},
    {"Processing/Median:Enabled", "0"},
    {"Processing/Median:KernelSize", "3"},
    {"Processing/MSAL:Enabled", "0"},
    {"Processing/MSAL:it", "0"},
    {"Processing/MSAL:rf", "0"},
    {"Processing/MSAL:nb", "0"},
    {"Processing/Erosion:Enabled", "0"},
    {"Processing/Erosion:KernelSize", "0"},
    {"Processing/PostMedianErosion:Enabled", "0"},
    {"Processing/PostMedianErosion:KernelSize", "0"},
    {"Processing/GB:Threshold", "5"},
    {"StackAcquisition:AdditionalTimeoutMs", "4000"},
};

} // namespace

TEST_F(SettingsCopies, EveryMappedValueGoesInAndComesBack)
{
    // Each row gets its own text, "v100", "v101" and so on, so two rows with swapped targets would
    // show up. The later loops restart at 100 and must walk the rows in the same order. The texts
    // are not numbers, which also proves that these rows are copied without conversion.
    int n = 100;
    for (const auto& row : MAPPED)
        SetUser(row.user, "v" + std::to_string(n++), row.name);
    // These three stay out of MAPPED because they do not travel unchanged both ways: the exposure
    // time changes its unit, the mode number becomes a name, and the offset is not carried back.
    SetUser("settings:exposuretime", "1001");
    SetUser("settings:stackacquisitionmode", "2");
    SetUser("settings:gc_processing", "-3", "gc_offset");
    settings.ApplySettings(false);

    n = 100;
    for (const auto& row : MAPPED)
        EXPECT_EQ(settings.Get(row.internal), "v" + std::to_string(n++)) << row.internal;
    // 1001 microseconds are 1.001 milliseconds, and the internal text has six decimals.
    EXPECT_EQ(settings.Get("CameraSettings:ExposureTime"), "1.001000");
    EXPECT_EQ(settings.Get("StackAcquisition:Mode"), "Regular_16");
    EXPECT_EQ(settings.Get("Test:GCOffset"), "-3");

    // Resetting the user tree first means that the values found below can only have come from the
    // internal settings.
    settings.SetUserSettingsDefaults();
    settings.CopyInternalToUserSettings();
    n = 100;
    for (const auto& row : MAPPED)
        EXPECT_EQ(User(row.user, row.name), "v" + std::to_string(n++)) << row.user;
    EXPECT_EQ(User("settings:exposuretime"), "1001");
    EXPECT_EQ(User("settings:exposuretime", "max"), "20000");
    EXPECT_EQ(User("settings:stackacquisitionmode"), "2");
    // The user value was -3 before the reset. The reverse copy leaves it at the default of 52,
    // although the forward copy had handed -3 to Test:GCOffset.
    EXPECT_EQ(User("settings:gc_processing", "gc_offset"), "52");
}

TEST_F(SettingsCopies, UserCopyWritesTheFixedValuesOverEverything)
{
    // Every row is spoiled first, so a value that merely kept its default could not pass.
    for (const auto& row : FIXED)
        settings.Set(row.internal, "changed");
    // A control outside the table: it has to survive, which shows that the copy does not simply
    // reset the whole internal tree.
    settings.Set("Processing:HardwareAcceleration", "on");
    settings.ApplySettings(false);
    for (const auto& row : FIXED)
        EXPECT_EQ(settings.Get(row.internal), row.value) << row.internal;
    EXPECT_EQ(settings.Get("Processing:HardwareAcceleration"), "on");
}

// The user text is read as an integer count of microseconds and divided by 1000. Reading skips
// leading blanks and stops at the first character that does not fit, so "5000.9" counts as 5000
// and gives 5.000000. Negative values pass: -20 gives -0.020000.
TEST_F(SettingsCopies, ExposureTimeMicrosecondsToMilliseconds)
{
    const struct {
        const char* user;
        const char* internal;
    } table[] = {{"5000", "5.000000"}, {"5000.9", "5.000000"}, {" 750", "0.750000"}, {"-20", "-0.020000"}};
    for (const auto& row : table) {
        SetUser("settings:exposuretime", row.user);
        settings.ApplySettings(false);
        EXPECT_EQ(settings.Get("CameraSettings:ExposureTime"), row.internal) << row.user;
    }
    // Text without leading digits makes the copy throw at the exposure time. The LED power is
    // copied before that point and the gain after it, so 77 arrives and 5 does not, while the
    // exposure time keeps the result of the last table row.
    SetUser("settings:exposuretime", "abc");
    SetUser("settings:ledpower", "77");
    SetUser("settings:gain", "5");
    ExpectError([&] { settings.ApplySettings(false); }, qor::Generic,
                NotOfItsKind("an integer", "settings:exposuretime:current", "abc"));
    EXPECT_EQ(settings.Get("CameraSettings:LEDPWM"), "77");
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "0");
    EXPECT_EQ(settings.Get("CameraSettings:ExposureTime"), "-0.020000");
}

TEST_F(SettingsCopies, ExposureTimeMillisecondsToWholeMicroseconds)
{
    const struct {
        const char* internal;
        const char* user;
    } table[] = {{"5.000000", "5000"}, {"0.0155", "15"}, {"2.9999", "2999"},
                 {"1.001000", "1001"}, {"0.001", "1"},   {"16777.215", "16777215"}};
    for (const auto& row : table) {
        settings.Set("CameraSettings:ExposureTime", row.internal);
        settings.CopyInternalToUserSettings();
        EXPECT_EQ(User("settings:exposuretime"), row.user) << row.internal;
    }
    // Sweeps about a thousand values through both copies to catch an error of one microsecond that
    // the few rows above might miss. ASSERT ends the sweep at the first mismatch.
    for (int microseconds = 1; microseconds <= 100000; microseconds += 97) {
        settings.SetUserSetting("settings:exposuretime", "current", std::to_string(microseconds), false);
        settings.ApplySettings(false);
        settings.CopyInternalToUserSettings();
        ASSERT_EQ(User("settings:exposuretime"), std::to_string(microseconds));
    }
    // The first two texts do parse as numbers but cannot be expressed as a count of microseconds,
    // so their error differs from that for a text that is no number at all.
    const struct {
        const char* text;
        const char* kind;
    } bad[] = {{"1e300", "a number of microseconds"}, {"nan", "a number of microseconds"}, {"fast", "a number"}};
    for (const auto& row : bad) {
        settings.Set("CameraSettings:ExposureTime", row.text);
        ExpectError([&] { settings.CopyInternalToUserSettings(); }, qor::Generic,
                    NotOfItsKind(row.kind, "CameraSettings:ExposureTime", row.text));
    }
}

// The change is not judged against the internal value: the user tree holds 16 and the internal
// setting 99, yet 99 survives the copy. "016" is the same number as 16 but a different text, and
// that is enough for it to be written.
TEST_F(SettingsCopies, LedPowerIsWrittenOnlyWhenItChanged)
{
    EXPECT_EQ(settings.Get("CameraSettings:LEDPWM"), "16");
    settings.Set("CameraSettings:LEDPWM", "99");
    settings.ApplySettings(false);
    EXPECT_EQ(settings.Get("CameraSettings:LEDPWM"), "99");
    SetUser("settings:ledpower", "016");
    settings.ApplySettings(false);
    EXPECT_EQ(settings.Get("CameraSettings:LEDPWM"), "016");
}

// The mode number is used to find the section "mode" plus number, so 7 asks for a mode7 that the
// factory tree lacks. The gain is already copied by then; the mode name, the timeout and the
// network address come later and keep their old values.
TEST_F(SettingsCopies, UnknownUserModeStopsAfterTheFilterRows)
{
    SetUser("settings:stackacquisitionmode", "7");
    SetUser("settings:gain", "4");
    SetUser("network", "1.2.3.4", "ip");
    settings.Set("StackAcquisition:AdditionalTimeoutMs", "1");
    ExpectError([&] { settings.ApplySettings(false); }, qor::SettingNotFound,
                NotFound("the section 'mode7' does not exist"));
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "4");
    EXPECT_EQ(settings.Get("StackAcquisition:Mode"), "Regular_28");
    EXPECT_EQ(settings.Get("StackAcquisition:AdditionalTimeoutMs"), "1");
    EXPECT_NE(settings.Get("CommandAddress:Ip"), "1.2.3.4");
}

// The reverse copy searches the factory modes for the internal mode name. Modes 4 to 6 are all
// called HS2_16, and the lowest number wins, so the result is 4 and the maximum exposure time
// comes from mode 4.
TEST_F(SettingsCopies, ReverseModeNumberIsTheFirstFactoryModeOfThatName)
{
    SetMode(4, "maxexposuretime", "12345");
    settings.Set("StackAcquisition:Mode", "HS2_16");
    settings.CopyInternalToUserSettings();
    EXPECT_EQ(User("settings:stackacquisitionmode"), "4");
    EXPECT_EQ(User("settings:exposuretime", "max"), "12345");

    // Names are compared with regard to case. Without a match the number stays 0, and the lookup
    // of mode0 throws. The filter values were copied before that, while the mode number and the
    // network address are left as they were.
    settings.Set("StackAcquisition:Mode", "hs2_16");
    settings.Set("Processing/ContrastComparisonFiltering:MinPhaseContrast", "0.11");
    settings.Set("CommandAddress:Ip", "9.9.9.9");
    ExpectError([&] { settings.CopyInternalToUserSettings(); }, qor::SettingNotFound,
                NotFound("the section 'mode0' does not exist"));
    EXPECT_EQ(User("settings:stackfilter:filters:filter3:filterproperty1"), "0.11");
    EXPECT_EQ(User("settings:stackacquisitionmode"), "4");
    EXPECT_NE(User("network", "ip"), "9.9.9.9");
}

// With a device attached but not connected, the reverse copy changes the user tree alone. Once it
// is connected, copied values also reach the factory tree, with the exceptions checked at the end.
TEST_F(SettingsCopies, ReverseCopyMirrorsIntoTheFactoryTreeOnlyForAConnectedDevice)
{
    auto device = std::make_shared<qortest::TestDevice>();
    settings.SetDevice(device);
    device->connected = false;
    settings.Set("CameraSettings:Gain", "3");
    settings.Set("Processing:BoundingBox", "0");
    settings.CopyInternalToUserSettings();
    EXPECT_EQ(User("settings:gain"), "3");
    EXPECT_EQ(User("settings:gain", "current", true), "0");

    device->connected = true;
    settings.Set("StackAcquisition:Mode", "Regular_16");
    settings.Set("CommandAddress:Port", "4000");
    SetMode(2, "maxexposuretime", "30000");
    settings.CopyInternalToUserSettings();
    EXPECT_EQ(User("settings:gain", "current", true), "3");
    EXPECT_EQ(User("settings:stackacquisitionmode", "current", true), "2");
    EXPECT_EQ(User("settings:ledpower", "current", true), User("settings:ledpower"));
    EXPECT_EQ(User("network", "data_port", true), "4000");
    // The bounding box and the maximum exposure time are updated in the user tree but not
    // mirrored, so their factory entries still show 1 and 20000.
    EXPECT_EQ(User("settings:BoundingBox"), "0");
    EXPECT_EQ(User("settings:BoundingBox", "current", true), "1");
    EXPECT_EQ(User("settings:exposuretime", "max"), "30000");
    EXPECT_EQ(User("settings:exposuretime", "max", true), "20000");
}

// The count comes back as text, not as a number.
TEST_F(SettingsCopies, NumberOfNodes)
{
    EXPECT_EQ(settings.GetNumberOfNodes("factory:stackacquisitionmode"), "6");
    EXPECT_EQ(settings.GetNumberOfNodes("factory:camera"), "2");
    EXPECT_EQ(settings.GetNumberOfNodes("general"), "2");
    // An empty part between two colons, an empty path and an unknown section are errors rather
    // than a count of zero.
    for (const char* path : {"factory::camera", "", "factory:nothing"})
        EXPECT_THROW(settings.GetNumberOfNodes(path), qor::ExceptionImpl) << path;
}

// ApplySettings(true) walks the modes in ascending order and writes each into the table under its
// name. Exposure times change from microseconds to milliseconds, so 33333 becomes 33.333, and
// "MODE_3" becomes the number 3.
TEST_F(SettingsCopies, FactoryModesBecomeTheModeRows)
{
    SetMode(1, "maxexposuretime", "33333");
    SetMode(1, "pixelformat", "MONO8");
    SetMode(1, "videomode", "MODE_3");
    // The lower-case spelling is deliberate: it does not match the known name. Mode 1 was given
    // values of its own above so that what mode 2 inherits can be told from a default.
    SetMode(2, "pixelformat", "raw12");
    SetMode(2, "videomode", "MODE_8");
    SetMode(2, "lastframedelay", "-5");
    SetMode(6, "width", "1000");
    SetMode(6, "height", "500");
    settings.SetUserSetting("factory:camera", "serialnumber", "555", true);
    settings.ApplySettings(true);

    const auto first = DeviceModeHelper::GetCamSettings("Regular_28", "");
    EXPECT_FLOAT_EQ(first.maxexposuretime, 33.333f);
    EXPECT_EQ(first.pixelformat, DeviceModeHelper::PIXEL_FORMAT_MONO8);
    EXPECT_EQ(first.videomode, 3u);
    EXPECT_EQ(first.stackimages, 28);
    EXPECT_EQ(first.sdkmode, "mode_1");
    EXPECT_EQ(first.lastframedelay, 200);
    // Unknown names keep what the previous mode left.
    const auto second = DeviceModeHelper::GetCamSettings("Regular_16", "");
    EXPECT_EQ(second.pixelformat, DeviceModeHelper::PIXEL_FORMAT_MONO8);
    EXPECT_EQ(second.videomode, 3u);
    EXPECT_EQ(second.lastframedelay, -5);
    // Modes 4 to 6 share a name; the last one wins.
    EXPECT_EQ(DeviceModeHelper::GetCamSettings("HS2_16", "").width, 1000);
    EXPECT_EQ(settings.Get("CameraSettings:SerialNum"), "555");
    // The mask takes the size of the last mode, width before height, although Regular_28 is still
    // the selected mode.
    EXPECT_EQ(settings.GetProcessingMask().size(), cv::Size(1000, 500));
}

// Mode 2 is complete when mode 3 fails, so its new width is in the table, while the row for mode 3
// is never stored. The serial number is copied before the modes, and the mask is resized after
// them and so keeps its old size.
TEST_F(SettingsCopies, FactoryModeErrorStopsAtThatMode)
{
    SetMode(2, "width", "100");
    SetMode(3, "framerate", "fast");
    SetMode(3, "name", "Broken");
    settings.SetUserSetting("factory:camera", "serialnumber", "556", true);
    ExpectError([&] { settings.ApplySettings(true); }, qor::Generic,
                NotOfItsKind("an integer", "factory:stackacquisitionmode:mode3:framerate", "fast"));
    EXPECT_EQ(DeviceModeHelper::GetCamSettings("Regular_16", "").width, 100);
    ExpectError([] { DeviceModeHelper::GetCamSettings("Broken", ""); }, qor::Generic,
                "Mode \"Broken\" is not supported");
    EXPECT_EQ(settings.Get("CameraSettings:SerialNum"), "556");
    EXPECT_EQ(settings.GetProcessingMask().size(), cv::Size(2448, 2048));

    // With the frame rate repaired, modes 1 and 3 both have a bad exposure time, and the error
    // names mode 1. The serial number stays at 556 this time: this value is read before the serial
    // number is copied, unlike the frame rate above.
    SetMode(3, "framerate", "49");
    SetMode(3, "maxexposuretime", "x");
    settings.SetUserSetting("factory:camera", "serialnumber", "557", true);
    SetMode(1, "maxexposuretime", "x");
    ExpectError([&] { settings.ApplySettings(true); }, qor::Generic,
                NotOfItsKind("a number", "factory:stackacquisitionmode:mode1:maxexposuretime", "x"));
    EXPECT_EQ(settings.Get("CameraSettings:SerialNum"), "556");
    // A double that no float holds, once in milliseconds.
    SetMode(1, "maxexposuretime", "1e300");
    EXPECT_THROW(settings.ApplySettings(true), qor::ExceptionImpl);
}

// The flag is changed before the second object is built, so its constructor has to bring the
// factory modes back into force by itself. The fixture's own object was built earlier and cannot
// have done it.
TEST_F(SettingsCopies, ConstructionHandsTheBuiltInModesToTheModeTable)
{
    DeviceModeHelper::SetCamSettingsLoaded(true);
    SensorSettingsImpl fresh;
    const auto row = DeviceModeHelper::GetCamSettings("HS2_28", "not a camera");
    // The row holds milliseconds, so 20000 microseconds in the factory mode read as 20.
    EXPECT_FLOAT_EQ(row.maxexposuretime, 20.0f);
    EXPECT_EQ(row.framerate, 49);
    EXPECT_EQ(row.pixelformat, DeviceModeHelper::PIXEL_FORMAT_RAW12);
    EXPECT_EQ(row.videomode, 0u);
    EXPECT_EQ(fresh.Get("CameraSettings:SerialNum"), "1234566");
    EXPECT_EQ(fresh.Get("Processing:FilterOrder"), "SOR/FOutliers/PMedian/MSAL2");
    EXPECT_EQ(fresh.Get("CameraSettings:ExposureTime"), "5.000000");
    EXPECT_EQ(fresh.Get("Test:GCOffset"), "52");
}
