/*
 * Builds the built-in settings trees in code, with fresh nodes for each call, so changing one
 * returned tree does not touch another. The internal tree consists of sections with plain name and
 * value pairs; the user and factory trees also hold parameter sections, where a value comes with
 * its command, limits and help text. AddUserDefaults puts the same user sections under either
 * root, so a path such as settings:gain fits both trees. Section and setting names form the paths
 * in the mapping tables of the settings copies, so a rename here has to be made there too.
 */
#include "settings/SensorDefaults.h"

#include <boost/make_shared.hpp>

namespace qor {

namespace {

// The seven texts of a user parameter section, in their order.
struct Parameter {
    // Kept as plain text in the tree; nothing here runs it.
    const char* command;
    const char* displayname;
    // The value the settings copies read and write. It may start apart from the default: ledpower
    // starts at 16 with a default of 10.
    const char* current;
    // Stored under "default", which C++ reserves as a keyword and so cannot name this member.
    const char* defaultValue;
    // Stored as text like the value itself; building the tree compares no value with its limits.
    const char* min;
    const char* max;
    const char* help;
};

// Turns the seven texts into a section and returns it, so that dependent parameters can be hung
// below it. A switch and its properties nest this way: the switch is read at
// filters:filter2:current and its property at filters:filter2:filterproperty1:current.
SensorSection::Ptr PushParameter(const SensorSection::Ptr& parent, const char* name, const Parameter& p)
{
    // Each pointer becomes a std::string, so none may be null; a text that is not needed has to be
    // passed as "".
    return parent->PushSection(name, {{"command", p.command},
                                      {"displayname", p.displayname},
                                      {"current", p.current},
                                      {"default", p.defaultValue},
                                      {"min", p.min},
                                      {"max", p.max},
                                      {"help", p.help}});
}

// The names filter1 to filter4 are fixed keys that the mapping tables spell out, not positions
// worked out at run time. Renumbering them would send a value to the wrong internal setting.
void AddStackFilters(const SensorSection::Ptr& settings)
{
    const auto filters = settings->PushSection("stackfilter")->PushSection("filters");
    // The mapping takes the property below this switch as Processing:ResizeFactor; no row of it
    // reads the switch itself.
    const auto resize = PushParameter(
        filters, "filter1", {"SetSDKResizeFactor", "ResizeFactor", "1", "1", "0", "1", "Resize Factor enable"});
    PushParameter(resize, "filterproperty1",
                  {"SetSDKResizeFactorValue", "Resize value", "1", "1", "1", "16", "Resize value"});
    // Feeds Processing/PhaseImagePrefilter: the switch goes to Enabled, the property to
    // KernelSize.
    const auto prefilter = PushParameter(
        filters, "filter2",
        {"SetSDKPhaseImagePrefilter", "PhaseImagePrefilter", "0", "0", "0", "1", "PhaseImagePrefilter enable"});
    PushParameter(prefilter, "filterproperty1",
                  {"SetSDKPhaseImagePrefilterKernelSize", "PhaseImagePrefilter Kernelsize", "3", "3", "3", "18",
                   "PhaseImagePrefilter Kernelsize"});
    // Starts enabled with 0.15, the same state as ContrastComparisonFiltering in the internal
    // tree.
    const auto contrast =
        PushParameter(filters, "filter3",
                      {"SetSDKContrastComparisonFilter", "ContrastComparisonFilter", "1", "1", "0", "1", "Enabled"});
    PushParameter(contrast, "filterproperty1",
                  {"SetSDKContrastComparisonFilterMinPhase", "SDKContrastComparisonFilter min phase", "0.15", "0.15",
                   "0.01", "0.20", "min phase"});
    // The returned section is dropped because this switch has no property to nest.
    PushParameter(
        filters, "filter4",
        {"SetSDKFadingCompensation", "LEDFadingCompensation", "0", "0", "0", "1", "enable fading compensation"});
    // Keyed by name instead of number, and so is its property: the mapping reads confidencefilter
    // and confidencefilter:threshold.
    const auto confidence =
        PushParameter(filters, "confidencefilter",
                      {"SetSDKConfidenceFilter", "ConfidenceFilter", "0", "0", "0", "1", "enable confidence filter"});
    PushParameter(confidence, "threshold",
                  {"SetSDKConfidenceFilterThreshold", "SetSDKConfidenceFilterThreshold", "0.4", "0.4", "0.01", "1.00",
                   "min phase"});
}

// The numbering is independent of the filter order. The user copy writes Processing:FilterOrder as
// the fixed text SOR/FOutliers/PMedian/MSAL2, which in these numbers is 4, 1, 2, 3.
void AddPointCloudFilters(const SensorSection::Ptr& settings)
{
    const auto filters = settings->PushSection("pointcloudfilter")->PushSection("filters");
    // Feeds Processing/FOutliers; properties 1 to 3 become KernelSize, Threshold and Substitute.
    const auto outlier =
        PushParameter(filters, "filter1", {"SetSDKOutlierFilter", "Outlier filter", "1", "1", "0", "1", "Enabled"});
    PushParameter(outlier, "filterproperty1",
                  {"SetSDKOutlierFilterKernelSize", "OutlierFilter kernelsize", "5", "5", "3", "21", "kernelsize"});
    PushParameter(
        outlier, "filterproperty2",
        {"SetSDKOutlierFilterThreshold", "OutlierFilter threshold", "0.02", "0.02", "0.01", "1.00", "threshold"});
    PushParameter(outlier, "filterproperty3",
                  {"SetSDKOutlierFilterSubstitute", "OutlierFilter substitute", "1", "1", "0", "1", "substitue"});
    const auto pmedian =
        PushParameter(filters, "filter2", {"SetSDKPMedianFilter", "PMedianFilter", "1", "1", "0", "1", "enabled"});
    PushParameter(pmedian, "filterproperty1",
                  {"SetSDKPMedianFilterKernelSize", "PMedian kernelsize", "5", "5", "1", "21", "kernel size"});
    // The property numbers do not follow the order of the internal settings: 1 goes to masksize, 2
    // to it and 3 to rf of Processing/MSAL2.
    const auto msal2 =
        PushParameter(filters, "filter3", {"SetSDKMSAL2Filter", "MSAL2 filter", "0", "0", "0", "1", "enabled"});
    PushParameter(msal2, "filterproperty1",
                  {"SetSDKMSAL2FilterKernelSize", "MSAL2Fitler kernelsize", "9", "9", "3", "21", "kernel size"});
    PushParameter(msal2, "filterproperty2",
                  {"SetSDKMSAL2FilterIteration", "MSAL2Filter iteration", "3", "3", "1", "3", "iteration"});
    PushParameter(
        msal2, "filterproperty3",
        {"SetSDKMSAL2FilterReductionFactor", "MSAL2Filter reduction factor", "1", "1", "1", "3", "reduction factor"});
    // Sigma and threshold start at 8 and 10.0 here but at 1.0 and 0.0 in the internal tree, so the
    // first user copy changes both internal values.
    const auto sor = PushParameter(filters, "filter4", {"SetSDKSORFilter", "SORFilter", "0", "0", "0", "1", "enabled"});
    PushParameter(sor, "filterproperty1",
                  {"SetSDKSORFilterKernelSize", "SORFilterKernelsize", "9", "9", "3", "21", "kernel size"});
    PushParameter(sor, "filterproperty2",
                  {"SetSDKSORFilterSigma", "SORFilterSigma", "8", "8", "0", "1000", "sigma of max distance"});
    PushParameter(
        sor, "filterproperty3",
        {"SetSDKSORFilterSmoothingEnabled", "SORFilterSmoothingEnabled", "0", "0", "0", "1", "SOR smoothing enabled"});
    PushParameter(sor, "filterproperty4",
                  {"SetSDKSORFilterSmoothingThreshold", "SORFilterSmoothingThreshold", "10.0", "10.0", "0", "1000",
                   "height difference threshold for smoothing"});
}

// These parameters sit directly under the settings section, without a filters level, so their
// paths are short: settings:l2enabled.
void AddSwitchesAndCommands(const SensorSection::Ptr& settings)
{
    PushParameter(settings, "l2enabled",
                  {"SetL2Enabled", "L2Optimization", "1", "1", "0", "1", "1=enabled, 0=disabled"});
    PushParameter(settings, "BoundingBox",
                  {"SetBoundingBoxEnabled", "BoundingBox", "1", "1", "0", "1", "1=enabled, 0=disabled"});
    PushParameter(settings, "MultiExposureEnabled",
                  {"SetMultiExposureEnabled", "MultiExposureEnabled", "0", "0", "0", "1",
                   "Enables MultiExposure Mode - 1=enabled, 0=disabled"});
    PushParameter(settings, "MultiExposureNumber",
                  {"SetMultiExposureNumber", "MultiExposureNumber", "1", "1", "1", "5",
                   "Sets Number of Acquisitions in MultiExposure Mode - Min=1, Max=5"});
    PushParameter(settings, "MaskImage",
                  {"SetMaskImageEnabled", "MaskImage", "0", "0", "0", "1", "1=enabled, 0=disabled"});
    // Starts at 1 while BW_Limit_Enabled in the internal tree starts at 0; the user copy brings
    // the 1 across.
    PushParameter(settings, "bwLimitEnabled",
                  {"SetBandwithLimitEnabled", "Bandwidth Limit Enabled", "1", "1", "0", "1",
                   "Limits Sensors maximum transmission Bandwidth according to selected acquisition modes demand - "
                   "1=enabled, 0=disabled"});
    PushParameter(settings, "bwLimit",
                  {"SetBandwithLimit", "Bandwidth Limit", "0", "0", "0", "10000",
                   "Sets Limit to Sensors Transmission Bandwidth in MBit/s- 0=auto derived value"});
    // Minimum and maximum are both 1, which leaves 1 as the single value within the limits. This
    // parameter, acquisitionstart and cameramode have no row in the mapping tables, so the copies
    // between the trees pass them by.
    PushParameter(settings, "triggersoftware",
                  {"SetTriggerSoftware", "Trigger software command", "1", "1", "1", "1", "produce live picture"});
    PushParameter(settings, "acquisitionstart",
                  {"SetAcquisitionStart", "Acquistion start command", "1", "1", "0", "1", "start stop acquisition"});
    // Starts at 0, live picture, although its default is 1, stack.
    PushParameter(settings, "cameramode",
                  {"SetCameraMode", "SetCameraMode", "0", "1", "0", "1", "0=live picture, 1=stack"});
    // Holds the number of a factory mode, not its name: 2 stands for mode2, whose name Regular_16
    // becomes StackAcquisition:Mode. The limits offer 1 and 2, but the reverse copy may store a
    // higher number, since it searches the whole factory list.
    PushParameter(settings, "stackacquisitionmode",
                  {"SetStackAcquisitionMode", "SetStackAcquisitionMode", "1", "1", "1", "2", "1=mode1, 2=mode2"});
}

// Starts as the full 2448 by 2048 area, the size the factory modes use as well. The mapping tables
// have no row for these four values.
void AddRegionOfInterest(const SensorSection::Ptr& settings)
{
    const auto roi1 = settings->PushSection("roi")->PushSection("roi1");
    PushParameter(roi1, "offsetx", {"SetRoi1OffsetX", "Roi1OffsetX", "0", "0", "0", "2448", "offset x"});
    PushParameter(roi1, "offsety", {"SetRoi1OffsetY", "Roi1OffsetY", "0", "0", "0", "2048", "offset y"});
    PushParameter(roi1, "width", {"SetRoi1Width", "Roi1Width", "2448", "2448", "0", "2448", "width"});
    PushParameter(roi1, "height", {"SetRoi1Height", "Roi1Height", "2048", "2048", "0", "2048", "height"});
}

// The pairs of one stack acquisition mode; only the name, image count and SDK mode differ.
SensorSection::Pairs StackAcquisitionMode(const char* name, const char* stackImages, const char* sdkMode)
{
    // The exposure limit is in microseconds; the factory copy divides it by 1000, so 20000 becomes
    // 20 ms. That copy parses framerate, left, top, width, height, stackimages and lastframedelay
    // as whole numbers, so their texts must stay integers. It does not read adc, triggermode,
    // dlpcmode or help.
    return {{"name", name},
            {"maxexposuretime", "20000"},
            {"framerate", "49"},
            {"left", "0"},
            {"top", "0"},
            {"width", "2448"},
            {"height", "2048"},
            {"stackimages", stackImages},
            {"lastframedelay", "200"},
            {"pixelformat", "RAW12"},
            {"videomode", "MODE_0"},
            {"sdkmode", sdkMode},
            {"adc", "12bit"},
            {"triggermode", "0"},
            {"dlpcmode", "mode1"},
            {"help", ""}};
}

// Source for two camera sections; PushSection makes new settings from the pairs, so the sections
// stay independent of each other. The vector is filled during static initialization, so
// MakeFactoryDefaults must not run from a static initializer of another source file, where the
// vector may still be empty.
const SensorSection::Pairs CAMERA_IMAGE_MODE = {{"name", "live_picture"},
                                                {"maxexposuretime", "20"},
                                                {"framerate", "49"},
                                                {"left", "0"},
                                                {"top", "0"},
                                                {"width", "2448"},
                                                {"height", "2048"},
                                                {"lastframedelay", "0"},
                                                {"pixelformat", "RAW8"},
                                                {"adc", "12bit"},
                                                {"triggermode", "0"},
                                                {"help", "onyl live camera picture"}};

} // namespace

// These values hold until the user and factory copies overwrite them; a setting without a mapping
// row, such as Test:NumThreads, is not touched by those copies.
SensorSection::Ptr MakeInternalDefaults()
{
    const auto root = boost::make_shared<SensorSection>("SensorSettings");
    // ExposureTime is in milliseconds here but in microseconds in the user tree, where the
    // starting 5000 becomes 5 ms. LEDPWM is written in hexadecimal: 0x10 is 16, the starting
    // ledpower of the user tree.
    root->PushSection("CameraSettings", {{"SerialNum", "000000"},
                                         {"Brightness", "1"},
                                         {"ExposureTime", "3"},
                                         {"Gain", "0"},
                                         {"LEDPWM", "0x10"},
                                         {"BW_Limit_Enabled", "0"},
                                         {"BW_Limit", "0"},
                                         {"MultiExposureEnabled", "off"},
                                         {"MultiExposureNumber", "1"}});
    // Switches start as "on" or "off", while the user copy writes "1" or "0" into the same
    // settings, so code that reads them has to accept both forms.
    const auto processing =
        root->PushSection("Processing", {{"ResizeFactor", "1"},
                                         {"FilterOrder", "Median/PMedian/Mean/FOutliers/MSAL/MSAL2"},
                                         {"AvoidNegativeSlopes", "on"},
                                         {"NormalizeTexture", "on"},
                                         {"HardwareAcceleration", "off"},
                                         {"BoundingBox", "on"},
                                         {"MaskImage", "off"}});
    processing->PushSection("PhaseImagePrefilter", {{"Enabled", "off"}, {"KernelSize", "3"}});
    // Mean, Median, MSAL, Erosion and PostMedianErosion have no user parameter. The user copy
    // gives them fixed values instead, for example a Mean kernel size of 3 in place of this 5.
    processing->PushSection("Mean", {{"Enabled", "off"}, {"KernelSize", "5"}});
    processing->PushSection("Median", {{"Enabled", "off"}, {"KernelSize", "3"}});
    processing->PushSection("PMedian", {{"Enabled", "off"}, {"KernelSize", "5"}});
    processing->PushSection("FadingCompensation", {{"Enabled", "0"}});
    processing->PushSection("ConfidenceFilter", {{"Enabled", "0"}, {"Threshold", "0.4"}});
    processing->PushSection("L2Optimization", {{"Enabled", "1"}});
    processing->PushSection(
        "SOR", {{"Enabled", "off"}, {"KernelSize", "9"}, {"sigma", "1.0"}, {"smooth", "0"}, {"threshold", "0.0"}});
    processing->PushSection("MSAL", {{"Enabled", "off"}, {"it", "3"}, {"rf", "2"}, {"nb", "50"}});
    processing->PushSection("MSAL2", {{"Enabled", "off"}, {"it", "3"}, {"rf", "1"}, {"masksize", "9"}});
    processing->PushSection("FOutliers",
                            {{"Enabled", "off"}, {"KernelSize", "5"}, {"Threshold", "0.02"}, {"Substitute", "1"}});
    processing->PushSection("Erosion", {{"Enabled", "off"}, {"KernelSize", "7"}});
    processing->PushSection("PostMedianErosion", {{"Enabled", "off"}, {"KernelSize", "7"}});
    processing->PushSection("ContrastComparisonFiltering", {{"Enabled", "on"}, {"MinPhaseContrast", "0.15"}});
    processing->PushSection("GB", {{"Threshold", "5"}});
    // Mode holds a mode's name, which must equal a name in the factory list for the reverse copy
    // to find its number; Regular_28 is mode1 there. The user copy raises the timeout from 50 to
    // 4000.
    root->PushSection("StackAcquisition", {{"AdditionalTimeoutMs", "50"}, {"Mode", "Regular_28"}});
    // Filled by the user copy from ip and data_port of the network section.
    root->PushSection("CommandAddress", {{"Ip", ""}, {"Port", ""}});
    // Of these, the mapping touches GCOffset alone, which goes from 0 to the user tree's 52.
    root->PushSection("Test", {{"MinPointsRequired", "-1"},
                               {"GCOffset", "0"},
                               {"ApplyProjDistortion", "on"},
                               {"NumThreads", "6"},
                               {"NumRep", "2"},
                               {"OuluNumRep", "5"},
                               {"GenParam", "0"}});
    return root;
}

// Needs a non-null root and should run once per root: a second call would append another "network"
// and "settings", which lookups by name never reach.
void AddUserDefaults(const SensorSection::Ptr& root)
{
    root->PushSection("network", {{"ip", "192.168.0.100"},
                                  {"gw", "192.168.0.254"},
                                  {"ipmask", "255.255.255.0"},
                                  {"dhcp", "0"},
                                  {"data_port", "32001"},
                                  {"kexa_port_cli", "32003"},
                                  {"kexa_port_srv", "32004"}});
    const auto settings = root->PushSection("settings");
    PushParameter(settings, "ledpower", {"SetLEDPower", "LEDPower", "16", "10", "0", "255", "LEDPower"});
    // The maximum of 20000 equals the maxexposuretime of the factory modes; the reverse copy
    // replaces it with the limit of the mode it finds.
    PushParameter(settings, "exposuretime",
                  {"SetExposureTime", "Exposure time", "5000", "1000", "1000", "20000", "Exposure time in micro sec"});
    PushParameter(settings, "gain", {"SetGain", "Gain", "0", "0", "0", "18", "Gain in db"});
    AddStackFilters(settings);
    AddPointCloudFilters(settings);
    AddSwitchesAndCommands(settings);
    AddRegionOfInterest(settings);
    // A plain pair and not a parameter section, so the mapping reads gc_offset itself instead of
    // "current".
    settings->PushSection("gc_processing", {{"gc_offset", "52"}});
}

SensorSection::Ptr MakeUserDefaults()
{
    const auto root = boost::make_shared<SensorSection>("device");
    AddUserDefaults(root);
    return root;
}

// The root and its first child share the name "factory". A path such as factory:camera starts at
// the child, next to general, network and settings.
SensorSection::Ptr MakeFactoryDefaults()
{
    const auto root = boost::make_shared<SensorSection>("factory");
    const auto factory = root->PushSection("factory");
    factory->PushSection("calib", {{"measurement_time", "2018-09-21 10:23:02"},
                                   {"creation_time", "2018-09-21 10:23:12"},
                                   {"calibration_id", ""},
                                   {"git_hash", ""},
                                   {"version", ""},
                                   {"database_id", ""},
                                   {"sdbcrc", ""}});
    // This serial number goes to CameraSettings:SerialNum; the one under general is a separate
    // value that the settings copies do not read.
    const auto camera = factory->PushSection(
        "camera", {{"type", "Oryx"}, {"serialnumber", "1234566"}, {"connection_type", "GigE"}, {"sdk", "spinnaker"}});
    camera->PushSection("mode1", CAMERA_IMAGE_MODE);
    camera->PushSection("mode2", CAMERA_IMAGE_MODE);
    // The children must be named mode1, mode2 and so on without a gap, because the settings copies
    // count them and build each name from its number.
    const auto modes = factory->PushSection("stackacquisitionmode");
    modes->PushSection("mode1", StackAcquisitionMode("Regular_28", "28", "mode_1"));
    modes->PushSection("mode2", StackAcquisitionMode("Regular_16", "16", "mode_3"));
    modes->PushSection("mode3", StackAcquisitionMode("HS2_28", "28", "mode_1"));
    // Modes 4 to 6 share the name HS2_16. A search by name stops at the first, so a user value of
    // 6 comes back as 4 after a copy to the internal settings and back.
    modes->PushSection("mode4", StackAcquisitionMode("HS2_16", "16", "mode_3"));
    modes->PushSection("mode5", StackAcquisitionMode("HS2_16", "16", "mode_3"));
    modes->PushSection("mode6", StackAcquisitionMode("HS2_16", "16", "mode_3"));
    const auto general = root->PushSection("general", {{"ordernumber", "QXRT408"},
                                                       {"productversion", "1.0.0"},
                                                       {"producer", "velkaro GmbH"},
                                                       {"description", "3D sensor"},
                                                       {"serialnumber", "12345"},
                                                       {"mac", "02:00:5E:10:00:01"},
                                                       {"revision", "64"},
                                                       {"workingrange_z_start", "0"},
                                                       {"measuringrange_x", "10000.0"},
                                                       {"measuringrange_y", "10000.0"},
                                                       {"measuringrange_z", "10000.0"},
                                                       {"pixel_x_max", "2448"},
                                                       {"pixel_y_max", "2048"}});
    general->PushSection("hardwareversion", {{"general", "1.0.1"}});
    general->PushSection("firmwareversion", {{"general", "1.2.0"}});
    // Gives this tree its own nodes for the user sections; the reverse copy mirrors values into
    // them while a device is connected.
    AddUserDefaults(root);
    return root;
}

} // namespace qor
