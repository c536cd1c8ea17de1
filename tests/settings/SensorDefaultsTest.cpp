/*
 * Pins the three built-in settings trees: internal, user and factory. Each tree is built afresh
 * and checked in three ways: the names and order of its top sections, the total number of sections
 * and settings below its root, and a table of sampled values. The totals catch an entry added or
 * lost at any depth, while the tables catch a changed text. Values are compared as literal
 * strings, so a change to a default must be repeated here exactly.
 */
#include <gtest/gtest.h>

#include "settings/SensorDefaults.h"
#include "settings/SettingsPath.h"

using qor::SensorSection;

namespace {

struct Counts {
    std::size_t sections = 0;
    std::size_t settings = 0;
};

// Sections and settings below a root, the root itself not counted.
Counts CountBelow(const SensorSection& section)
{
    // The settings of the given section count although the section itself does not. A root with
    // one subsection that holds two settings gives one section and two settings.
    Counts counts;
    counts.settings = section.Settings().size();
    for (const auto& sub : section.SubSections()) {
        const Counts below = CountBelow(*sub);
        // The 1 stands for the subsection itself, which its own recursive count leaves out.
        counts.sections += 1 + below.sections;
        counts.settings += below.settings;
    }
    return counts;
}

// Keeps the stored order, so comparing the result with a list also checks the order of the
// sections.
std::vector<std::string> Names(const std::vector<SensorSection::Ptr>& sections)
{
    std::vector<std::string> names;
    for (const auto& section : sections)
        names.push_back(section->Name());
    return names;
}

// Takes the section path and the setting name apart, unlike the internal paths, which carry the
// name after a colon.
std::string UserValue(const SensorSection::Ptr& root, const std::string& path, const std::string& name)
{
    return qor::FindUserSetting(root, path, name)->value;
}

} // namespace

TEST(SensorDefaults, InternalTreeShapeAndValues)
{
    const auto root = qor::MakeInternalDefaults();
    EXPECT_EQ(root->Name(), "SensorSettings");
    EXPECT_EQ(Names(root->SubSections()),
              (std::vector<std::string>{"CameraSettings", "Processing", "StackAcquisition", "CommandAddress", "Test"}));
    EXPECT_EQ(root->Section("Processing")->SubSections().size(), 15u);
    const Counts counts = CountBelow(*root);
    // The five top sections and the fifteen under Processing already make 20, so no other section
    // of this tree has subsections.
    EXPECT_EQ(counts.sections, 20u);
    EXPECT_EQ(counts.settings, 63u);

    // Slashes separate the sections and the colon precedes the setting name. Switches are stored
    // in two spellings, on/off and 1/0, and the table fixes which one each sampled setting uses.
    const struct {
        const char* path;
        const char* value;
    } table[] = {
        {"CameraSettings:SerialNum", "000000"},
        {"CameraSettings:LEDPWM", "0x10"},
        {"CameraSettings:MultiExposureEnabled", "off"},
        {"Processing:FilterOrder", "Median/PMedian/Mean/FOutliers/MSAL/MSAL2"},
        {"Processing:MaskImage", "off"},
        {"Processing/ContrastComparisonFiltering:Enabled", "on"},
        {"Processing/ContrastComparisonFiltering:MinPhaseContrast", "0.15"},
        {"Processing/FadingCompensation:Enabled", "0"},
        {"Processing/L2Optimization:Enabled", "1"},
        {"Processing/SOR:sigma", "1.0"},
        {"Processing/SOR:threshold", "0.0"},
        {"Processing/MSAL:nb", "50"},
        {"Processing/MSAL2:masksize", "9"},
        {"Processing/FOutliers:Threshold", "0.02"},
        {"Processing/PostMedianErosion:KernelSize", "7"},
        {"Processing/GB:Threshold", "5"},
        {"StackAcquisition:AdditionalTimeoutMs", "50"},
        {"StackAcquisition:Mode", "Regular_28"},
        {"CommandAddress:Port", ""},
        {"Test:MinPointsRequired", "-1"},
        {"Test:NumThreads", "6"},
        {"Test:OuluNumRep", "5"},
    };
    // The path is added to the message because a failure inside the loop would otherwise not tell
    // which row it came from.
    for (const auto& row : table)
        EXPECT_EQ(qor::FindSetting(root, row.path)->value, row.value) << row.path;
}

TEST(SensorDefaults, UserTreeShapeAndValues)
{
    const auto root = qor::MakeUserDefaults();
    EXPECT_EQ(root->Name(), "device");
    EXPECT_EQ(Names(root->SubSections()), (std::vector<std::string>{"network", "settings"}));
    const Counts counts = CountBelow(*root);
    EXPECT_EQ(counts.sections, 51u);
    // The 42 parameter sections counted in the next test hold seven texts each, which makes 294.
    // The other 8 settings belong to sections which that test does not check.
    EXPECT_EQ(counts.settings, 302u);
    EXPECT_EQ(Names(root->Section("settings")->SubSections()),
              (std::vector<std::string>{"ledpower", "exposuretime", "gain", "stackfilter", "pointcloudfilter",
                                        "l2enabled", "BoundingBox", "MultiExposureEnabled", "MultiExposureNumber",
                                        "MaskImage", "bwLimitEnabled", "bwLimit", "triggersoftware", "acquisitionstart",
                                        "cameramode", "stackacquisitionmode", "roi", "gc_processing"}));

    // For some parameters the current and default texts differ, such as 16 and 10 for ledpower, so
    // both are listed and one must not be derived from the other.
    const struct {
        const char* path;
        const char* name;
        const char* value;
    } table[] = {
        {"network", "ipmask", "255.255.255.0"},
        {"network", "data_port", "32001"},
        {"network", "kexa_port_srv", "32004"},
        {"settings:ledpower", "current", "16"},
        {"settings:ledpower", "default", "10"},
        {"settings:exposuretime", "help", "Exposure time in micro sec"},
        {"settings:cameramode", "current", "0"},
        {"settings:cameramode", "default", "1"},
        {"settings:triggersoftware", "min", "1"},
        {"settings:triggersoftware", "max", "1"},
        {"settings:stackfilter:filters:filter1:filterproperty1", "displayname", "Resize value"},
        {"settings:stackfilter:filters:filter3:filterproperty1", "max", "0.20"},
        {"settings:stackfilter:filters:confidencefilter:threshold", "displayname", "SetSDKConfidenceFilterThreshold"},
        {"settings:pointcloudfilter:filters:filter1:filterproperty1", "command", "SetSDKOutlierFilterKernelSize"},
        {"settings:pointcloudfilter:filters:filter1:filterproperty3", "help", "substitue"},
        {"settings:pointcloudfilter:filters:filter3:filterproperty1", "displayname", "MSAL2Fitler kernelsize"},
        {"settings:pointcloudfilter:filters:filter4:filterproperty4", "current", "10.0"},
        {"settings:bwLimit", "max", "10000"},
        {"settings:acquisitionstart", "displayname", "Acquistion start command"},
        {"settings:roi:roi1:width", "current", "2448"},
        {"settings:roi:roi1:offsety", "max", "2048"},
        {"settings:gc_processing", "gc_offset", "52"},
    };
    for (const auto& row : table)
        EXPECT_EQ(UserValue(root, row.path, row.name), row.value) << row.path << " " << row.name;

    // The default board address and its gateway share one /24 network.
    const std::string ip = UserValue(root, "network", "ip");
    const std::string gateway = UserValue(root, "network", "gw");
    // Everything before the last dot is kept and the final number replaced: an address ending in
    // .7 must have a gateway with the same first three numbers, ending in .254.
    EXPECT_EQ(gateway, ip.substr(0, ip.rfind('.')) + ".254");
}

TEST(SensorDefaults, EveryUserParameterSectionHoldsTheSevenTexts)
{
    // The whole list is compared, so a missing, additional or reordered text fails as well as a
    // misspelt one.
    const std::vector<std::string> keys = {"command", "displayname", "current", "default", "min", "max", "help"};
    // Counts the sections really checked. Without it the test would pass even if the walk found
    // nothing to compare.
    std::size_t parameters = 0;
    // The lambda calls itself through this variable, which needs a named type: with auto it could
    // not be used in its own initializer. Capturing by reference lets the body see the finished
    // function object.
    std::function<void(const SensorSection&)> visit = [&](const SensorSection& section) {
        for (const auto& sub : section.SubSections()) {
            // A section without settings only groups others, and gc_processing has keys of its
            // own. Both are excused from the comparison, but the walk still goes down into them.
            if (!sub->Settings().empty() && sub->Name() != "gc_processing") {
                std::vector<std::string> names;
                for (const auto& setting : sub->Settings())
                    names.push_back(setting->Name());
                EXPECT_EQ(names, keys) << sub->Name();
                ++parameters;
            }
            visit(*sub);
        }
    };
    // The temporary tree lives until the end of this statement, long enough for the whole walk.
    // Starting at settings leaves the network section out.
    visit(*qor::MakeUserDefaults()->Section("settings"));
    EXPECT_EQ(parameters, 42u);
}

TEST(SensorDefaults, FactoryTreeShapeAndValues)
{
    const auto root = qor::MakeFactoryDefaults();
    EXPECT_EQ(root->Name(), "factory");
    EXPECT_EQ(Names(root->SubSections()), (std::vector<std::string>{"factory", "general", "network", "settings"}));
    // Without the user sections: the sections factory and general and everything below them.
    Counts counts = CountBelow(*root->Section("factory"));
    const Counts general = CountBelow(*root->Section("general"));
    // CountBelow leaves out the section it starts from, so the 2 puts factory and general
    // themselves back into the total. The settings directly in them are already included.
    counts.sections += 2 + general.sections;
    counts.settings += general.settings;
    EXPECT_EQ(counts.sections, 15u);
    EXPECT_EQ(counts.settings, 146u);

    // The first part of a path names a section below the root. The root is also called factory,
    // but it does not appear in the path.
    const struct {
        const char* path;
        const char* name;
        const char* value;
    } table[] = {
        {"factory:calib", "creation_time", "2018-09-21 10:23:12"},
        {"factory:calib", "sdbcrc", ""},
        {"factory:camera", "serialnumber", "1234566"},
        {"factory:camera:mode2", "maxexposuretime", "20"},
        {"factory:camera:mode2", "help", "onyl live camera picture"},
        {"factory:stackacquisitionmode:mode1", "name", "Regular_28"},
        {"factory:stackacquisitionmode:mode2", "sdkmode", "mode_3"},
        {"factory:stackacquisitionmode:mode3", "stackimages", "28"},
        {"factory:stackacquisitionmode:mode6", "name", "HS2_16"},
        {"factory:stackacquisitionmode:mode6", "maxexposuretime", "20000"},
        {"factory:stackacquisitionmode:mode4", "lastframedelay", "200"},
        {"factory:stackacquisitionmode:mode4", "help", ""},
        {"general", "producer", "velkaro GmbH"},
        {"general", "measuringrange_x", "10000.0"},
        {"general", "workingrange_z_start", "0"},
        {"general:hardwareversion", "general", "1.0.1"},
        {"general:firmwareversion", "general", "1.2.0"},
        {"settings:exposuretime", "current", "5000"},
    };
    for (const auto& row : table)
        EXPECT_EQ(UserValue(root, row.path, row.name), row.value) << row.path << " " << row.name;

    // Modes 4 to 6 are equal, and so are the two camera-image modes.
    auto values = [&](const std::string& path) {
        // Pairs names with values in stored order, so two modes are equal only if they have the
        // same settings in the same sequence.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& setting : qor::Descend(root, qor::SplitAll(path, ":"))->Settings())
            pairs.emplace_back(setting->Name(), setting->value);
        return pairs;
    };
    // Two empty lists would also be equal, so the size is checked before the comparisons that
    // build on mode4.
    EXPECT_EQ(values("factory:stackacquisitionmode:mode4").size(), 16u);
    EXPECT_EQ(values("factory:stackacquisitionmode:mode5"), values("factory:stackacquisitionmode:mode4"));
    // Equality covers the name too: the table row that calls mode6 HS2_16 therefore holds for
    // modes 4 and 5, and that text cannot tell the three apart.
    EXPECT_EQ(values("factory:stackacquisitionmode:mode6"), values("factory:stackacquisitionmode:mode4"));
    EXPECT_EQ(values("factory:camera:mode1"), values("factory:camera:mode2"));
}
