// Settings: a settings object and its three kinds of settings. Internal settings are what the
// library reads, by path ("Section/Subsection:Name"); user settings are what a sensor's user
// changes (exposure time, gain, filters), factory settings what the factory stored; both travel
// as "device" XML texts. Shows reading and changing internal settings with the typed readers,
// mapping user settings into the internal ones, a settings file saved and loaded, and the
// "device" text.
//
//   settings            works in a temporary folder, removed at the end
//   settings FOLDER     writes the settings file to FOLDER and keeps it
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "Usage.h"
#include "qor/IException.h"
#include "settings/SensorSettingsImpl.h"

namespace {

// Removes the folder it made when it goes, also when an error ends the program early.
class TemporaryFolder {
public:
    TemporaryFolder()
        : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("settings-%%%%-%%%%"))
    {
        boost::filesystem::create_directory(path_);
    }
    ~TemporaryFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const boost::filesystem::path& path() const { return path_; }

private:
    boost::filesystem::path path_;
};

void InternalSettings(qor::SensorSettingsImpl& settings)
{
    std::printf("internal settings (built-in defaults):\n");
    std::printf("  Processing:FilterOrder         = %s\n", settings.Get("Processing:FilterOrder").c_str());
    std::printf("  Processing:ResizeFactor        = %d\n", settings.GetInt("Processing:ResizeFactor"));
    std::printf("  Test:NumThreads                = %u\n", settings.GetUInt("Test:NumThreads"));
    std::printf("  Processing/FOutliers:Threshold = %g\n", settings.GetDouble("Processing/FOutliers:Threshold"));
    std::printf("  Processing/SOR:Enabled         = %s\n", settings.GetBool("Processing/SOR:Enabled") ? "on" : "off");

    // Every value is text; the typed readers convert it when it is read.
    settings.Set("Processing:ResizeFactor", "2");
    settings.Set("Processing/SOR:Enabled", "on");
    settings.Set("Processing/SOR:KernelSize", "11");
    std::printf("changed: ResizeFactor %d, SOR %s with kernel %d\n", settings.GetInt("Processing:ResizeFactor"),
                settings.GetBool("Processing/SOR:Enabled") ? "on" : "off",
                settings.GetInt("Processing/SOR:KernelSize"));

    // A path the tree does not know is an error with its own code; nothing is created.
    try {
        settings.Set("Processing/SOR:Radius", "3");
    } catch (const qor::IException& e) {
        std::printf("unknown path: error %d, \"%s\"\n", static_cast<int>(e.type()), e.what());
    }
}

void UserSettings(qor::SensorSettingsImpl& settings)
{
    // A user setting is a section path (':' between sections) and one of its values.
    const std::string exposure = "settings:exposuretime";
    std::printf("user exposure time: %s us (%s .. %s)\n", settings.GetUserSetting(exposure, "current", false).c_str(),
                settings.GetUserSetting(exposure, "min", false).c_str(),
                settings.GetUserSetting(exposure, "max", false).c_str());
    std::printf("factory order number: %s\n", settings.GetUserSetting("general", "ordernumber", true).c_str());

    // Changing a user setting leaves the internal ones alone until the user settings are applied;
    // applying maps all of them, so internal values they cover (the filters, the resize factor)
    // take the user values too.
    settings.SetUserSetting(exposure, "current", "8000", false);
    settings.SetUserSetting("settings:gain", "current", "6", false);
    std::printf("before applying: CameraSettings:ExposureTime %s ms, Gain %s dB\n",
                settings.Get("CameraSettings:ExposureTime").c_str(), settings.Get("CameraSettings:Gain").c_str());
    settings.ApplySettings(false);
    std::printf("after applying:  CameraSettings:ExposureTime %s ms, Gain %s dB\n",
                settings.Get("CameraSettings:ExposureTime").c_str(), settings.Get("CameraSettings:Gain").c_str());
}

void SettingsFile(qor::SensorSettingsImpl& settings, const boost::filesystem::path& folder)
{
    const std::string file = (folder / "settings.xml").string();
    settings.Save(file);
    std::printf("internal settings saved to %s\n", file.c_str());

    qor::SensorSettingsImpl loaded;
    loaded.Load(file);
    std::printf("loaded into a new object: ResizeFactor %s, SOR %s with kernel %s\n",
                loaded.Get("Processing:ResizeFactor").c_str(), loaded.Get("Processing/SOR:Enabled").c_str(),
                loaded.Get("Processing/SOR:KernelSize").c_str());
}

void DeviceText(qor::SensorSettingsImpl& settings)
{
    // The user settings as the sensor stores them; another object takes them over from the text.
    const std::string text = settings.GetSensorSettingsBuffer();
    std::istringstream lines(text);
    std::string line;
    std::printf("\"device\" text, %zu bytes, starting:\n", text.size());
    for (int i = 0; i < 6 && std::getline(lines, line); ++i)
        std::printf("  %s\n", line.c_str());

    qor::SensorSettingsImpl other;
    other.SetUserSettings(text);
    std::printf("taken over by another object: exposure time %s us\n",
                other.GetUserSetting("settings:exposuretime", "current", false).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const char* const usage = "usage: settings [FOLDER]\n";
    if (PrintsHelp(argc, argv, usage))
        return 0;
    if (argc > 2) {
        std::cerr << usage;
        return 2;
    }
    try {
        std::optional<TemporaryFolder> temporary;
        if (argc == 1)
            temporary.emplace();
        const boost::filesystem::path folder = temporary ? temporary->path() : boost::filesystem::path(argv[1]);

        qor::SensorSettingsImpl settings; // the built-in defaults
        InternalSettings(settings);
        SettingsFile(settings, folder);
        UserSettings(settings);
        DeviceText(settings);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "settings: " << e.what() << "\n";
        return 1;
    }
}
