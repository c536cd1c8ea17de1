/*
 * Checks the two XML forms that SensorSettingsImpl reads and writes. Save and Load work on a file
 * rooted at SensorSettings that keeps values in attributes, while the buffer getters and setters
 * exchange text rooted at device that keeps each value in an element of its own. Load merges into
 * the tree that is already there, and the setters for device text also run the copy into the
 * internal settings. Round trips compare whole texts, so order and indentation count as well as
 * values.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "ExpectError.h"
#include "settings/SensorSettingsImpl.h"
#include "settings/Utils.h"
#include "support/TempDir.h"

using qor::SensorSettingsImpl;
using qortest::ExpectError;
using qortest::ReadFile;
using qortest::WriteFile;

namespace {

// Load puts the file name and, for a bad structure, a reason after these texts. The setters for
// device text have no file to name and report INVALID alone.
const std::string CANNOT_OPEN = "Cannot open sensor parameters XML";
const std::string INVALID = "Invalid file structure (Sensorparameters.xml)";

class SettingsXml : public qortest::ModeTableReset {
protected:
    // The install folder belongs to the process, not to the settings object, so it is cleared even
    // for tests that never set it. The override replaces the base version, which therefore has to
    // be called explicitly to reset the mode table.
    void TearDown() override
    {
        qor::utils::SetInstallFolder({});
        qortest::ModeTableReset::TearDown();
    }

    qortest::TempDir dir;
    SensorSettingsImpl settings;
};

// Returns the direct children in document order and keeps duplicates, so comparing the result
// checks order and completeness at once.
std::vector<std::string> ChildNames(const pugi::xml_node& node)
{
    std::vector<std::string> names;
    for (const auto& child : node.children())
        names.push_back(child.name());
    return names;
}

} // namespace

TEST_F(SettingsXml, SettingsFileRoundTrip)
{
    // Covers a changed value, an empty value and characters that XML has to escape.
    settings.Set("Processing/SOR:KernelSize", "11");
    settings.Set("CommandAddress:Ip", "");
    settings.Set("Test:GenParam", "a \"quoted\" <value> & more");
    const std::string first = dir.file("first.xml");
    settings.Save(first);

    const std::string text = ReadFile(first);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It also shows that the file begins without an XML declaration.
    EXPECT_EQ(text.rfind("<SensorSettings>\n\t<CameraSettings SerialNum=", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("\t\t<PhaseImagePrefilter Enabled="), std::string::npos);

    SensorSettingsImpl loaded;
    loaded.Load(first);
    EXPECT_EQ(loaded.Get("Processing/SOR:KernelSize"), "11");
    EXPECT_EQ(loaded.Get("CommandAddress:Ip"), "");
    EXPECT_EQ(loaded.Get("Test:GenParam"), "a \"quoted\" <value> & more");
    const std::string second = dir.file("second.xml");
    loaded.Save(second);
    EXPECT_EQ(ReadFile(second), text);
    // Saving over an existing file has to replace its content; appended text would make the
    // comparison fail.
    settings.Save(first);
    EXPECT_EQ(ReadFile(first), text);
}

// Load overwrites what the file names, even with an empty text, and leaves other settings alone,
// so KernelSize keeps 13. Sections and attributes that the tree does not know cannot be read
// through Get, but the next Save writes them out again.
TEST_F(SettingsXml, LoadTakesOnlyWhatTheTreeKnowsAndKeepsTheRestForSave)
{
    const std::string file = dir.file("partial.xml");
    WriteFile(file, "<SensorSettings><Processing ResizeFactor=\"\" Extra=\"x\"><SOR Enabled=\"on\"/><New a=\"b\"/>"
                    "</Processing><Unknown/></SensorSettings>");
    settings.Set("Processing/SOR:KernelSize", "13");
    settings.Load(file);
    EXPECT_EQ(settings.Get("Processing:ResizeFactor"), "");
    EXPECT_EQ(settings.Get("Processing/SOR:Enabled"), "on");
    EXPECT_EQ(settings.Get("Processing/SOR:KernelSize"), "13");
    ExpectError([&] { settings.Get("Processing/New:a"); }, qor::SettingNotFound,
                qortest::NotFound("the section 'New' does not exist"));

    const std::string saved = dir.file("saved.xml");
    settings.Save(saved);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(saved.c_str()));
    const auto processing = document.child("SensorSettings").child("Processing");
    EXPECT_STREQ(processing.attribute("Extra").value(), "x");
    EXPECT_STREQ(processing.child("New").attribute("a").value(), "b");
    EXPECT_TRUE(document.child("SensorSettings").child("Unknown"));
}

// A bare file name is found in the install folder, so callers need not pass a full path.
TEST_F(SettingsXml, LoadLooksBelowTheInstallFolder)
{
    qor::utils::SetInstallFolder(dir.path());
    WriteFile(dir.file("Installed.xml"), "<SensorSettings><Test GenParam=\"17\"/></SensorSettings>");
    settings.Load("Installed.xml");
    EXPECT_EQ(settings.Get("Test:GenParam"), "17");
}

// A file that is missing, does not parse or is not a settings file is refused with an error naming
// the file as given; the settings and the file stay as they were.
TEST_F(SettingsXml, LoadRefusesBadFilesAndNamesThem)
{
    qor::utils::SetInstallFolder(dir.path());
    settings.Set("Test:GenParam", "17");
    const struct {
        const char* name;
        const char* content; // null: no such file
        qor::ErrorType code;
        std::string text; // after the file name
    } table[] = {
        {"NoSuchSettings.xml", nullptr, qor::CannotOpenSensorParameters, ""},
        {"broken.xml", "<SensorSettings><Test GenParam=\"18\"></SensorSettings>", qor::InvalidFileStructure,
         ": Start-end tags mismatch"},
        {"empty.xml", "", qor::InvalidFileStructure, ": No document element found"},
        {"other.xml", "<Other><Test GenParam=\"19\"/></Other>", qor::InvalidFileStructure,
         ": the document element is not SensorSettings"},
        {"device.xml", "<device><SensorSettings><Test GenParam=\"20\"/></SensorSettings></device>",
         qor::InvalidFileStructure, ": the document element is not SensorSettings"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // The missing file is passed as a bare name. The error must repeat that name as given, not
        // the path below the install folder.
        const std::string file = row.content ? dir.file(row.name) : std::string(row.name);
        if (row.content)
            WriteFile(file, row.content);
        const std::string fixed = row.code == qor::CannotOpenSensorParameters ? CANNOT_OPEN : INVALID;
        // For empty.xml the whole text is INVALID, ": ", the path, and ": No document element
        // found". For a missing file nothing follows the name.
        ExpectError([&] { settings.Load(file); }, row.code, fixed + ": " + file + row.text);
        EXPECT_EQ(settings.Get("Test:GenParam"), "17");
        if (row.content) {
            EXPECT_EQ(ReadFile(file), row.content);
        }
    }
}

// Save does not create missing parent folders; it throws instead.
TEST_F(SettingsXml, SaveReportsAFileThatCannotBeWritten)
{
    EXPECT_THROW(settings.Save(dir.file("missing/folder/settings.xml")), qor::ExceptionImpl);
}

// While the object's factory modes are in force, the camera name plays no part and "none" still
// yields a frame rate of 49. After Load the built-in rows apply, where the camera model decides,
// and the same mode yields 89.
TEST_F(SettingsXml, LoadingASettingsFilePutsTheBuiltInModeRowsInForce)
{
    qor::DeviceModeHelper::SetCamSettingsLoaded(false); // the object's factory modes are in force
    EXPECT_EQ(qor::DeviceModeHelper::GetCamSettings("Regular_28", "none").framerate, 49);
    const std::string file = dir.file("settings.xml");
    settings.Save(file);
    settings.Load(file);
    EXPECT_EQ(qor::DeviceModeHelper::GetCamSettings("Regular_28", "Oryx ORX-10G-51S5M").framerate, 89);
}

TEST_F(SettingsXml, FactoryTextFormAndRoundTrip)
{
    const std::string text = settings.GetFactorySettingsBuffer();
    // Asking twice must give the same text, so producing it may not alter the trees.
    EXPECT_EQ(text, settings.GetFactorySettingsBuffer());
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<device>\n  <factory>\n    <calib>\n"
                         "      <measurement_time>2018-09-21 10:23:02</measurement_time>\n",
                         0),
              0u)
        << text.substr(0, 200);
    // Settings before sub-sections inside a section's element.
    EXPECT_LT(text.find("<sdk>spinnaker</sdk>"), text.find("<mode1>"));

    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(text.c_str()));
    EXPECT_EQ(ChildNames(document.child("device")),
              (std::vector<std::string>{"factory", "general", "network", "settings"}));

    // Both values differ from the defaults. Otherwise the second object would produce the same
    // text even if it read nothing.
    settings.SetUserSetting("general", "serialnumber", "4711", true);
    settings.SetUserSetting("factory:stackacquisitionmode:mode3", "name", "Custom", true);
    SensorSettingsImpl other;
    other.SetFactorySettings(settings.GetFactorySettingsBuffer());
    EXPECT_EQ(other.GetFactorySettingsBuffer(), settings.GetFactorySettingsBuffer());
    EXPECT_EQ(other.GetUserSetting("general", "serialnumber", true), "4711");
}

// The text joins two sources: the sections of the user tree, followed by the general section of
// the factory tree.
TEST_F(SettingsXml, UserTextCarriesTheUserTreeAndTheFactoryGeneralSection)
{
    settings.SetUserSetting("general", "ordernumber", "ORDER1", true);
    // The gain is set internally, yet the text shows it as a user value, so the getter runs the
    // reverse copy before writing.
    settings.Set("CameraSettings:Gain", "6");
    const std::string text = settings.GetSensorSettingsBuffer();
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(text.c_str()));
    const auto device = document.child("device");
    EXPECT_EQ(ChildNames(device), (std::vector<std::string>{"network", "settings", "general"}));
    EXPECT_STREQ(device.child("general").child_value("ordernumber"), "ORDER1");
    EXPECT_STREQ(device.child("general").child("hardwareversion").child_value("general"), "1.0.1");
    EXPECT_STREQ(device.child("settings").child("gain").child_value("current"), "6");

    SensorSettingsImpl other;
    // One call fills the user tree and applies it, so the internal gain follows without a separate
    // ApplySettings.
    other.SetUserSettings(text);
    EXPECT_EQ(other.GetUserSetting("settings:gain", "current", false), "6");
    EXPECT_EQ(other.Get("CameraSettings:Gain"), "6");
}

// Of two elements with the same name the first counts, so the gain is 3. An empty element stores
// an empty text, an absent one leaves the old value of 16, and unknown sections are skipped
// without an error.
TEST_F(SettingsXml, DeviceTextReaderTakesFirstElementsAndEmptyTexts)
{
    settings.SetUserSettings("<device><settings><gain><current>3</current><current>4</current></gain>"
                             "<ledpower><help/></ledpower><unknown><current>1</current></unknown></settings>"
                             "<extra/></device>");
    EXPECT_EQ(settings.GetUserSetting("settings:gain", "current", false), "3");
    EXPECT_EQ(settings.GetUserSetting("settings:ledpower", "help", false), "");
    EXPECT_EQ(settings.GetUserSetting("settings:ledpower", "current", false), "16");
    EXPECT_EQ(settings.Get("CameraSettings:Gain"), "3");
}

TEST_F(SettingsXml, DeviceTextErrors)
{
    const std::string gain = "<device><settings><gain><current>9</current></gain></settings></device>";
    // Unfinished XML, an empty text and a wrong root element give the same error, and the gain
    // keeps its default of 0 after each.
    for (const char* bad : {"<device><settings>", "", "<other/>"}) {
        ExpectError([&] { settings.SetUserSettings(bad); }, qor::InvalidFileStructure, INVALID);
        EXPECT_EQ(settings.GetUserSetting("settings:gain", "current", false), "0");
    }
    ExpectError([&] { settings.SetFactorySettings("<device>"); }, qor::InvalidFileStructure, INVALID);

    // A factory text without "device" reads nothing but still runs the factory mapping.
    settings.SetUserSettings(gain);
    // Spoiling the internal serial number makes the mapping visible: it returns to 1234566
    // although the text supplied nothing, while the factory entry keeps 12345.
    settings.Set("CameraSettings:SerialNum", "changed");
    settings.SetFactorySettings("<other><general><serialnumber>1</serialnumber></general></other>");
    EXPECT_EQ(settings.GetUserSetting("general", "serialnumber", true), "12345");
    EXPECT_EQ(settings.Get("CameraSettings:SerialNum"), "1234566");
}
