// The fixed mappings between the settings trees: user and factory values into the internal
// settings, and the internal values back into the user settings.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "device/DeviceImpl.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"
#include "settings/SettingValue.h"

namespace qor {

namespace {

// Name of the setting that holds the value in use within a parameter section.
const char* const CURRENT = "current";

// One internal setting the user copy writes: the user value it takes, or a fixed value.
struct UserToInternal {
    // Internal paths separate sections with '/' and put ':' before the setting, as in
    // Processing/SOR:sigma.
    const char* internal;
    // User paths use ':' between all levels. Null in a fixed row, as is userSetting.
    const char* userSection;
    const char* userSetting;
    // Null marks a row that reads the user tree. Any other text is written as it stands, and the
    // two user members are then ignored.
    const char* fixed;
};

// Leaving out the third argument reads "current", which suits parameter sections; plain pairs such
// as network:ip have to name their setting.
UserToInternal User(const char* internal, const char* userSection, const char* userSetting = CURRENT)
{
    return {internal, userSection, userSetting, nullptr};
}

// For internal settings that have no user parameter: each copy puts them back to the same text,
// whatever was set in between.
UserToInternal Fixed(const char* internal, const char* value)
{
    return {internal, nullptr, nullptr, value};
}

// Written after the exposure time and before the stack acquisition mode.
const UserToInternal USER_ROWS[] = {
    User("CameraSettings:Gain", "settings:gain"),
    User("CameraSettings:BW_Limit_Enabled", "settings:bwLimitEnabled"),
    User("CameraSettings:BW_Limit", "settings:bwLimit"),
    User("CameraSettings:MultiExposureEnabled", "settings:MultiExposureEnabled"),
    User("CameraSettings:MultiExposureNumber", "settings:MultiExposureNumber"),
    User("Processing:ResizeFactor", "settings:stackfilter:filters:filter1:filterproperty1"),
    Fixed("Processing:FilterOrder", "SOR/FOutliers/PMedian/MSAL2"),
    Fixed("Processing:AvoidNegativeSlopes", "1"),
    Fixed("Processing:NormalizeTexture", "1"),
    User("Processing/PhaseImagePrefilter:Enabled", "settings:stackfilter:filters:filter2"),
    User("Processing/PhaseImagePrefilter:KernelSize", "settings:stackfilter:filters:filter2:filterproperty1"),
    Fixed("Processing/Mean:Enabled", "0"),
    Fixed("Processing/Mean:KernelSize", "3"),
    Fixed("Processing/Median:Enabled", "0"),
    Fixed("Processing/Median:KernelSize", "3"),
    User("Processing/PMedian:Enabled", "settings:pointcloudfilter:filters:filter2"),
    User("Processing/PMedian:KernelSize", "settings:pointcloudfilter:filters:filter2:filterproperty1"),
    User("Processing/FadingCompensation:Enabled", "settings:stackfilter:filters:filter4"),
    User("Processing/ConfidenceFilter:Enabled", "settings:stackfilter:filters:confidencefilter"),
    User("Processing/ConfidenceFilter:Threshold", "settings:stackfilter:filters:confidencefilter:threshold"),
    User("Processing/L2Optimization:Enabled", "settings:l2enabled"),
    User("Processing:BoundingBox", "settings:BoundingBox"),
    User("Processing:MaskImage", "settings:MaskImage"),
    User("Processing/SOR:Enabled", "settings:pointcloudfilter:filters:filter4"),
    User("Processing/SOR:KernelSize", "settings:pointcloudfilter:filters:filter4:filterproperty1"),
    User("Processing/SOR:sigma", "settings:pointcloudfilter:filters:filter4:filterproperty2"),
    User("Processing/SOR:smooth", "settings:pointcloudfilter:filters:filter4:filterproperty3"),
    User("Processing/SOR:threshold", "settings:pointcloudfilter:filters:filter4:filterproperty4"),
    Fixed("Processing/MSAL:Enabled", "0"),
    Fixed("Processing/MSAL:it", "0"),
    Fixed("Processing/MSAL:rf", "0"),
    Fixed("Processing/MSAL:nb", "0"),
    User("Processing/MSAL2:Enabled", "settings:pointcloudfilter:filters:filter3"),
    User("Processing/MSAL2:it", "settings:pointcloudfilter:filters:filter3:filterproperty2"),
    User("Processing/MSAL2:rf", "settings:pointcloudfilter:filters:filter3:filterproperty3"),
    User("Processing/MSAL2:masksize", "settings:pointcloudfilter:filters:filter3:filterproperty1"),
    User("Processing/FOutliers:Enabled", "settings:pointcloudfilter:filters:filter1"),
    User("Processing/FOutliers:KernelSize", "settings:pointcloudfilter:filters:filter1:filterproperty1"),
    User("Processing/FOutliers:Threshold", "settings:pointcloudfilter:filters:filter1:filterproperty2"),
    User("Processing/FOutliers:Substitute", "settings:pointcloudfilter:filters:filter1:filterproperty3"),
    Fixed("Processing/Erosion:Enabled", "0"),
    Fixed("Processing/Erosion:KernelSize", "0"),
    Fixed("Processing/PostMedianErosion:Enabled", "0"),
    Fixed("Processing/PostMedianErosion:KernelSize", "0"),
    User("Processing/ContrastComparisonFiltering:Enabled", "settings:stackfilter:filters:filter3"),
    User("Processing/ContrastComparisonFiltering:MinPhaseContrast",
         "settings:stackfilter:filters:filter3:filterproperty1"),
    Fixed("Processing/GB:Threshold", "5"),
};

// Written after the stack acquisition mode.
const UserToInternal USER_ROWS_AFTER_MODE[] = {
    Fixed("StackAcquisition:AdditionalTimeoutMs", "4000"),
    User("CommandAddress:Ip", "network", "ip"),
    User("CommandAddress:Port", "network", "data_port"),
    User("Test:GCOffset", "settings:gc_processing", "gc_offset"),
};

// One user setting the reverse copy writes, from an internal setting (none: computed).
struct InternalToUser {
    // The same section may appear in more than one row: settings:exposuretime has one for
    // "current" and one for "max".
    const char* userSection;
    const char* userSetting;
    // Null in the two rows whose values come from the mode lookup: the mode number and the
    // exposure maximum.
    const char* internal;
};

// Indices into REVERSE_ROWS of the values that are converted or computed.
constexpr std::size_t EXPOSURE_ROW = 1;
// The first row written after the mode lookup.
constexpr std::size_t MODE_NUMBER_ROW = 33;
// Zero-based like the two constants above. Inserting or moving a row in REVERSE_ROWS shifts what
// these constants and the one-based MIRRORED_ROWS point at, so all of them have to be adjusted
// together.
constexpr std::size_t MAX_EXPOSURE_ROW = 34;

// Lists what travels back to the user tree. Internal settings that the user copy fills with fixed
// texts have no row, and neither has Test:GCOffset, so a change to one of them stays internal.
// Rows before MODE_NUMBER_ROW are written before the mode lookup, the rest after it.
const InternalToUser REVERSE_ROWS[] = {
    {"settings:ledpower", CURRENT, "CameraSettings:LEDPWM"},
    {"settings:exposuretime", CURRENT, "CameraSettings:ExposureTime"},
    {"settings:gain", CURRENT, "CameraSettings:Gain"},
    {"settings:stackfilter:filters:filter1:filterproperty1", CURRENT, "Processing:ResizeFactor"},
    {"settings:stackfilter:filters:filter2", CURRENT, "Processing/PhaseImagePrefilter:Enabled"},
    {"settings:stackfilter:filters:filter2:filterproperty1", CURRENT, "Processing/PhaseImagePrefilter:KernelSize"},
    {"settings:pointcloudfilter:filters:filter2", CURRENT, "Processing/PMedian:Enabled"},
    {"settings:pointcloudfilter:filters:filter2:filterproperty1", CURRENT, "Processing/PMedian:KernelSize"},
    {"settings:stackfilter:filters:filter4", CURRENT, "Processing/FadingCompensation:Enabled"},
    {"settings:l2enabled", CURRENT, "Processing/L2Optimization:Enabled"},
    {"settings:stackfilter:filters:confidencefilter", CURRENT, "Processing/ConfidenceFilter:Enabled"},
    {"settings:stackfilter:filters:confidencefilter:threshold", CURRENT, "Processing/ConfidenceFilter:Threshold"},
    {"settings:BoundingBox", CURRENT, "Processing:BoundingBox"},
    {"settings:MultiExposureEnabled", CURRENT, "CameraSettings:MultiExposureEnabled"},
    {"settings:MultiExposureNumber", CURRENT, "CameraSettings:MultiExposureNumber"},
    {"settings:MaskImage", CURRENT, "Processing:MaskImage"},
    {"settings:bwLimitEnabled", CURRENT, "CameraSettings:BW_Limit_Enabled"},
    {"settings:bwLimit", CURRENT, "CameraSettings:BW_Limit"},
    {"settings:pointcloudfilter:filters:filter4", CURRENT, "Processing/SOR:Enabled"},
    {"settings:pointcloudfilter:filters:filter4:filterproperty1", CURRENT, "Processing/SOR:KernelSize"},
    {"settings:pointcloudfilter:filters:filter4:filterproperty2", CURRENT, "Processing/SOR:sigma"},
    {"settings:pointcloudfilter:filters:filter4:filterproperty3", CURRENT, "Processing/SOR:smooth"},
    {"settings:pointcloudfilter:filters:filter4:filterproperty4", CURRENT, "Processing/SOR:threshold"},
    {"settings:pointcloudfilter:filters:filter3", CURRENT, "Processing/MSAL2:Enabled"},
    {"settings:pointcloudfilter:filters:filter3:filterproperty2", CURRENT, "Processing/MSAL2:it"},
    {"settings:pointcloudfilter:filters:filter3:filterproperty3", CURRENT, "Processing/MSAL2:rf"},
    {"settings:pointcloudfilter:filters:filter3:filterproperty1", CURRENT, "Processing/MSAL2:masksize"},
    {"settings:pointcloudfilter:filters:filter1", CURRENT, "Processing/FOutliers:Enabled"},
    {"settings:pointcloudfilter:filters:filter1:filterproperty1", CURRENT, "Processing/FOutliers:KernelSize"},
    {"settings:pointcloudfilter:filters:filter1:filterproperty2", CURRENT, "Processing/FOutliers:Threshold"},
    {"settings:pointcloudfilter:filters:filter1:filterproperty3", CURRENT, "Processing/FOutliers:Substitute"},
    {"settings:stackfilter:filters:filter3", CURRENT, "Processing/ContrastComparisonFiltering:Enabled"},
    {"settings:stackfilter:filters:filter3:filterproperty1", CURRENT,
     "Processing/ContrastComparisonFiltering:MinPhaseContrast"},
    {"settings:stackacquisitionmode", CURRENT, nullptr},
    {"settings:exposuretime", "max", nullptr},
    {"network", "ip", "CommandAddress:Ip"},
    {"network", "data_port", "CommandAddress:Port"},
};

// Rows (1-based) mirrored into the factory tree's copy of the user sections while a connected
// device is bound; the bounding box, mask image and exposure maximum are not.
const std::size_t MIRRORED_ROWS[] = {1,  2,  3,  4,  5,  6,  32, 33, 7,  8,  9,  11, 12, 10, 14, 15, 17,
                                     18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 34, 36, 37};

// Parent of the sections mode1, mode2 and so on; it is used both to count them and to build their
// paths.
const char* const STACK_ACQUISITION_MODES = "factory:stackacquisitionmode";

// Numbers start at 1: "2" gives factory:stackacquisitionmode:mode2. The text is appended
// unchecked, so whether such a mode exists shows only when the path is read.
std::string StackAcquisitionModePath(const std::string& number)
{
    return std::string(STACK_ACQUISITION_MODES) + ":mode" + number;
}

// A user or factory setting's path as its error names it: section path and setting name.
std::string UserPath(const std::string& path, const std::string& name)
{
    // For example settings:exposuretime and current give settings:exposuretime:current.
    return path + ":" + name;
}

// Microseconds (a whole number) to milliseconds printed with six decimals.
std::string MicrosecondsToMilliseconds(const std::string& path, const std::string& microseconds)
{
    // Dividing by 1000.0 instead of 1000 keeps the fraction: 5000 gives "5.000000" and 1001 gives
    // "1.001000". A whole microsecond needs three decimals, so the six printed ones lose nothing.
    return std::to_string(ParseIntSetting(path, microseconds) / 1000.0);
}

// Milliseconds to whole microseconds. A product within a rounding error of a whole number is
// that number, so every whole microsecond value comes back as it was (1.001000 ms is 1001).
std::string MillisecondsToMicroseconds(const std::string& path, const std::string& milliseconds)
{
    // The product may miss a whole number slightly because most decimal fractions have no exact
    // binary form; the next two steps make up for that.
    const double microseconds = ParseDoubleSetting(path, milliseconds) * 1000.0;
    const double nearest = std::round(microseconds);
    // Truncation alone could turn a product just below 1001 into 1000. Values that are truly
    // fractional are still cut: 2.5009 ms is 2500.9 and becomes 2500.
    const double whole = std::fabs(microseconds - nearest) < 1e-6 ? nearest : std::trunc(microseconds);
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    // The check has to come before the cast, since converting a double outside the range of int32
    // is undefined.
    if (!(whole >= std::numeric_limits<std::int32_t>::min() && whole <= std::numeric_limits<std::int32_t>::max()))
        ThrowInvalidSettingValue("a number of microseconds", path, milliseconds);
    return std::to_string(static_cast<std::int32_t>(whole));
}

// Pixel-format and Format7 names of a factory mode; other texts leave the field as it is.
void AssignPixelFormat(const std::string& name, std::uint32_t& field)
{
    // Built once, on the first call. Names must match exactly, including upper case.
    static const std::map<std::string, std::uint32_t> formats = {
        {"MONO8", DeviceModeHelper::PIXEL_FORMAT_MONO8},
        {"RAW8", DeviceModeHelper::PIXEL_FORMAT_RAW8},
        {"RAW12", DeviceModeHelper::PIXEL_FORMAT_RAW12},
        {"RAW16", DeviceModeHelper::PIXEL_FORMAT_RAW16},
    };
    // Uses find and not operator[], which would add an unknown name with the value 0 and could not
    // be used on a const map.
    const auto found = formats.find(name);
    if (found != formats.end())
        field = found->second;
}

void AssignVideoMode(const std::string& name, std::uint32_t& field)
{
    // Accepts MODE_0 to MODE_7 and stores the digit, so MODE_7 gives 7; MODE_8 and MODE_10 leave
    // the field alone. The length test comes first and makes name[5] a valid character.
    if (name.size() == 6 && name.compare(0, 5, "MODE_") == 0 && name[5] >= '0' && name[5] <= '7')
        field = static_cast<std::uint32_t>(name[5] - '0');
}

} // namespace

// Works in two phases: the user values are collected first, then converted and written to the
// internal settings in a fixed order. A failure while collecting therefore leaves the internal
// settings as they were.
void SensorSettingsImpl::CopyUserSettingsToInternal()
{
    // Held to the end and shared by the three copy methods, so that none sees another's
    // half-finished work. A std::mutex cannot be locked twice by one thread, so these methods must
    // not call each other, directly or through the setters they use.
    std::lock_guard<std::mutex> lock(mappingMutex_);
    // Generic because the two row tables are arrays of different length. Yields one text per row
    // in table order and asks the user tree only for rows without a fixed text.
    auto readUserValues = [this](const auto& rows) {
        std::vector<std::string> values;
        for (const auto& row : rows)
            values.push_back(row.fixed ? row.fixed : GetUserSetting(row.userSection, row.userSetting, false));
        return values;
    };
    // Pairs rows and values by position, so it must get the same table the values were read from.
    auto writeRows = [this](const auto& rows, const std::vector<std::string>& values) {
        std::size_t i = 0;
        for (const auto& row : rows)
            Set(row.internal, values[i++]);
    };

    // The last argument selects the tree: false reads the user tree, true the factory tree.
    const std::string ledPower = GetUserSetting("settings:ledpower", CURRENT, false);
    const std::string exposure = GetUserSetting("settings:exposuretime", CURRENT, false);
    const auto values = readUserValues(USER_ROWS);
    const std::string modeNumber = GetUserSetting("settings:stackacquisitionmode", CURRENT, false);
    const auto valuesAfterMode = readUserValues(USER_ROWS_AFTER_MODE);

    // Writes the LED power only when the user text differs from the one copied last. An LEDPWM
    // value set directly in the internal settings thus survives further copies while the user
    // value stays the same. The comparison is on text, so "016" after "16" counts as a change.
    if (ledPower != lastLedPower_) {
        Set("CameraSettings:LEDPWM", ledPower);
        // Remembered after the write, so if Set throws, the next copy tries again.
        lastLedPower_ = ledPower;
    }
    // The user tree counts in microseconds and the internal settings in milliseconds; 5000 is
    // stored as "5.000000".
    Set("CameraSettings:ExposureTime",
        MicrosecondsToMilliseconds(UserPath("settings:exposuretime", CURRENT), exposure));
    writeRows(USER_ROWS, values);
    // Translates the user's mode number into the factory mode's name, so 2 becomes Regular_16 with
    // the built-in defaults. This read happens after the earlier rows are written, so a failure
    // here leaves those in place.
    Set("StackAcquisition:Mode", GetUserSetting(StackAcquisitionModePath(modeNumber), "name", true));
    writeRows(USER_ROWS_AFTER_MODE, valuesAfterMode);
}

// Turns each factory acquisition mode into a camera settings record and registers it under the
// mode's name. One record is reused for all modes, and after the loop it holds the last one, whose
// height and width set the size of the processing mask. With no modes, neither the serial number
// nor the mask is written.
void SensorSettingsImpl::CopyFactorySettingsToInternal()
{
    std::lock_guard<std::mutex> lock(mappingMutex_);
    const std::string serial = GetUserSetting("factory:camera", "serialnumber", true);
    // std::stoi throws if the count is not a number, before anything is changed.
    const int count = std::stoi(GetNumberOfNodes(STACK_ACQUISITION_MODES));
    // Fields a mode leaves unassigned keep the previous mode's value; zero before the first.
    CameraSettings record;
    // Counts from 1 and relies on the sections being named mode1 up to the count without a gap.
    for (int i = 1; i <= count; ++i) {
        const std::string path = StackAcquisitionModePath(std::to_string(i));
        auto read = [&](const char* name) { return GetUserSetting(path, name, true); };
        // Passes the full path along with the text, so that a parse error can name the setting it
        // came from.
        auto toInt = [&](const char* name, const std::string& text) {
            return ParseIntSetting(UserPath(path, name), text);
        };
        const std::string name = read("name");
        // Microseconds to milliseconds: "20000" becomes "20.000000", which is parsed again below
        // as a float. Unlike the user's exposure time, this value may have a fraction.
        const std::string maxExposure =
            std::to_string(ParseDoubleSetting(UserPath(path, "maxexposuretime"), read("maxexposuretime")) / 1000.0);
        const std::string framerate = read("framerate");
        const std::string left = read("left");
        const std::string top = read("top");
        const std::string width = read("width");
        const std::string height = read("height");
        const std::string stackImages = read("stackimages");
        const std::string lastFrameDelay = read("lastframedelay");
        const std::string pixelFormat = read("pixelformat");
        const std::string videoMode = read("videomode");
        const std::string sdkMode = read("sdkmode");

        // Reached after all texts of the mode were read, so a failed read does not store part of
        // that mode; modes handled earlier stay registered. The serial is the same on each pass.
        Set("CameraSettings:SerialNum", serial);
        record.maxexposuretime = ParseFloatSetting(UserPath(path, "maxexposuretime"), maxExposure);
        record.framerate = toInt("framerate", framerate);
        record.left = toInt("left", left);
        record.top = toInt("top", top);
        record.width = toInt("width", width);
        record.height = toInt("height", height);
        record.stackimages = toInt("stackimages", stackImages);
        record.lastframedelay = toInt("lastframedelay", lastFrameDelay);
        // An unknown format name keeps the value of the mode before it, because the record is
        // shared between passes; the video mode behaves the same way.
        AssignPixelFormat(pixelFormat, record.pixelformat);
        record.sdkmode = sdkMode;
        AssignVideoMode(videoMode, record.videomode);
        // Keyed by name, not number: the built-in modes 4 to 6 are all handed over as HS2_16.
        DeviceModeHelper::SetCamSettings(name, record);
    }
    // Without a mode, or with a region that is no image, the mask stays as it was.
    if (count > 0 && record.width > 0 && record.height > 0)
        SetProcessingMask(record.height, record.width);
}

// The way back from the internal settings. It collects the mapped values, writes the plain rows to
// the user tree, finds the mode number, writes the remaining rows and, for a connected device,
// repeats most rows in the factory tree.
void SensorSettingsImpl::CopyInternalToUserSettings()
{
    std::lock_guard<std::mutex> lock(mappingMutex_);
    constexpr std::size_t rowCount = sizeof(REVERSE_ROWS) / sizeof(REVERSE_ROWS[0]);
    std::vector<std::string> values(rowCount);
    // Rows without an internal path keep an empty text here and get their value after the mode
    // lookup.
    for (std::size_t i = 0; i < rowCount; ++i) {
        if (REVERSE_ROWS[i].internal)
            values[i] = Get(REVERSE_ROWS[i].internal);
    }
    // Read before the first write, as is the mode count, so a failure here leaves the user
    // settings unchanged.
    const std::string internalMode = Get("StackAcquisition:Mode");
    const int modeCount = std::stoi(GetNumberOfNodes(STACK_ACQUISITION_MODES));
    // Converted before the first write for the same reason. The error path is the internal one,
    // since the text came from there; "5.000000" becomes "5000".
    values[EXPOSURE_ROW] = MillisecondsToMicroseconds(REVERSE_ROWS[EXPOSURE_ROW].internal, values[EXPOSURE_ROW]);

    // Captures values by reference, so each call writes what the row holds at that moment,
    // including the entries computed later.
    auto write = [&](std::size_t row, bool factory) {
        SetUserSetting(REVERSE_ROWS[row].userSection, REVERSE_ROWS[row].userSetting, values[row], factory);
    };
    for (std::size_t row = 0; row < MODE_NUMBER_ROW; ++row)
        write(row, false);

    // Stays 0 when no factory mode has the internal name, as real modes start at 1.
    int modeNumber = 0;
    for (int i = 1; i <= modeCount; ++i) {
        // The first match wins, so with the built-in list HS2_16 gives 4 although modes 5 and 6
        // bear that name too.
        if (GetUserSetting(StackAcquisitionModePath(std::to_string(i)), "name", true) == internalMode) {
            modeNumber = i;
            break;
        }
    }
    values[MODE_NUMBER_ROW] = std::to_string(modeNumber);
    // Taken over without conversion, since the factory limit and the user's exposure time are both
    // in microseconds. Needs the mode number stored just before.
    values[MAX_EXPOSURE_ROW] =
        GetUserSetting(StackAcquisitionModePath(values[MODE_NUMBER_ROW]), "maxexposuretime", true);
    // Writes the mode number, the exposure maximum, and the address and port.
    for (std::size_t row = MODE_NUMBER_ROW; row < rowCount; ++row)
        write(row, false);

    const std::shared_ptr<IDevice> device = GetDevice();
    // Without a device the copy ends here, with the user tree complete. The cast that follows is
    // made for its check alone: on a reference, dynamic_cast throws std::bad_cast if the object is
    // not a DeviceImpl.
    if (!device)
        return;
    (void)dynamic_cast<DeviceImpl&>(*device);
    if (!device->Connected())
        return;
    // The table counts from 1, hence the minus one: its entry 34 is index 33, the mode number.
    // Numbers 13, 16 and 35 are absent, so the factory tree keeps its own bounding box, mask image
    // and exposure maximum.
    for (const std::size_t row : MIRRORED_ROWS)
        write(row - 1, true);
}

} // namespace qor
