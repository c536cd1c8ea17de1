/*
 * Runs read commands by name and checks both the result code and the answer text. Three tests
 * connect an offline scanner through the fixture, while the board test puts its own device into
 * the fixture's backend and builds the scanner anew before it connects. Expected answers are
 * either forms, used where a value may vary, or exact texts that the test first plants in the
 * factory settings, the board reply or a sensor database file. Planting must come before the read
 * that looks for it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "ScannerFixture.h"
#include "sim/SensorDatabaseWriter.h"

namespace qortest {
namespace {

using ReadsTest = ScannerTest;

// A network-board sensor whose temperature query answers a set line.
class TemperatureDevice : public OnlineDevice {
public:
    // Answers whatever the test last put in the field below, so one connected device can give
    // several temperature lines in turn.
    std::string GetTemperature() const override { return temperature; }
    std::string temperature;
};

// Reads that do not answer 0 on a freshly connected offline scanner.
int OfflineResult(const std::string& name)
{
    if (name == "GetFirmwareVersion")
        return -10; // the offline device has no board
    if (name == "GetIntrinsicCameraParameter")
        return -105; // no sensor database loaded
    return 0;
}

using Form = std::function<bool(const std::string&)>;

// A short answer of the pattern's form.
Form Matches(const std::string& pattern)
{
    // The regex must cover the whole answer, so an empty pattern accepts only an empty answer. The
    // pattern is captured by copy because the form is kept in a map and called long after this
    // function has returned.
    return [pattern](const std::string& answer) { return std::regex_match(answer, std::regex(pattern)); };
}

// A long answer with this beginning and end.
Form Between(const std::string& first, const std::string& last)
{
    return [first, last](const std::string& answer) {
        // The length is tested first, which keeps the subtraction from wrapping on a short answer
        // and stops beginning and end from overlapping. With "<?xml" and "</device>\n" an answer
        // needs at least 5 + 10 = 15 characters.
        return answer.size() >= first.size() + last.size() && answer.compare(0, first.size(), first) == 0 &&
               answer.compare(answer.size() - last.size(), last.size(), last) == 0;
    };
}

TEST_F(ReadsTest, EveryReadAnswersOfflineInItsForm)
{
    const std::map<std::string, Form> forms = {
        {"GetOrderNumber", Matches("QXRT408")},
        {"GetPixelXmax", Matches("[0-9]+")},
        {"GetKexaPortServer", Matches("[0-9]+")},
        {"GetCameraMode2Help", Matches(".*")},
        {"GetHardwareVersion", Matches("1\\.0\\.1")},
        {"GetFirmwareVersion", Matches("")},
        {"GetIntrinsicCameraParameter", Matches("")},
        {"GetXmlDescriptor", Between("<?xml", "</device>\n")},
        {"GetXmlDescriptorExpert", Between("<?xml", "</device>\n")},
        {"GetCameraImageDistortion", Matches("normal")},
        {"GetPointCloudFormat", Matches("XYZ")},
        {"GetMaskImagePath", Matches("")},
        {"GetSdbPath", Matches("")},
        {"GetSdbLoaded", Matches("0")},
        {"GetConnectionStatus", Matches("1")},
        {"GetTemperature", Matches("")},
        {"GetSdbDownloadProgress", Matches("[0-9]+")},
        {"GetStacksPerSecond", Matches("")}, // no stack grabber
        {"GetMultiExposureTime1", Matches("not initialized")},
        {"GetMultiExposureGain5", Matches("not initialized")},
        {"GetFunctionLoggingEnabled", Matches("0")},
        {"GetLEDPowerMax", Matches("[0-9.]+")},
        {"GetStackAcquisitionMode1Name", Matches(".+")},
        {"GetGetCommands", Between("GetVersion\nListDevices\nGetAcquisitionStart\n", "\nGetXmlDescriptorExpert\n")},
        {"GetSetCommands", Between("AnalyzeFading\n", "\nSetTriggerSoftware\n")},
    };
    void* handle = ConnectOffline();
    // Each listed command must give its expected result code, but the text is checked only for
    // commands that have an entry in the map. A new read command is therefore covered here without
    // an edit, unless its offline result is not 0.
    for (const auto& entry : ReadCommandNames()) {
        std::string answer;
        EXPECT_EQ(scanner->ReadData(handle, entry.first, answer), OfflineResult(entry.first)) << entry.first;
        const auto form = forms.find(entry.first);
        if (form != forms.end()) {
            EXPECT_TRUE(form->second(answer)) << entry.first << ": " << answer;
        }
    }
    const std::string names = Read(handle, "GetGetCommands");
    // The list ends with a line break, as its form above demands, so the number of breaks equals
    // the number of lines. A read command added to or dropped from the answer changes this count.
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 677);
    EXPECT_EQ(scanner->Status(), DeviceInterface::StatusOffline); // nothing failed
}

TEST_F(ReadsTest, FactoryReadsAnswerTheFactoryTreeUnconverted)
{
    // One read command with the section and key of the factory entry it has to answer from.
    struct Row {
        const char* command;
        const char* section;
        const char* key;
    };
    const Row rows[] = {
        {"GetCalibrationId", "factory:calib", "calibration_id"},
        {"GetCalibrationDatabaseCRC", "factory:calib", "sdbcrc"},
        {"GetCameraType", "factory:camera", "type"},
        {"GetCameraSDK", "factory:camera", "sdk"},
        {"GetCameraMode1Name", "factory:camera:mode1", "name"},
        {"GetCameraMode1MaxExposureTime", "factory:camera:mode1", "maxexposuretime"},
        {"GetCameraMode2Help", "factory:camera:mode2", "help"},
        {"GetOrderNumber", "general", "ordernumber"},
        {"GetPixelYmax", "general", "pixel_y_max"},
        {"GetIpAddress", "network", "ip"},
        {"GetKexaPortServer", "network", "kexa_port_srv"},
    };
    void* handle = ConnectOffline();
    const auto settings = scanner->Device()->GetSettings();
    int n = 0;
    for (const Row& row : rows) {
        // The running number makes each value unique, so a command that reads a neighbour's key
        // fails. The values are no numbers either: the ninth row stores "v9.pixel_y_max", which
        // would not survive a conversion to an integer.
        const std::string value = "v" + std::to_string(++n) + "." + row.key;
        // The last argument picks the tree: true writes the factory entry, false the user entry.
        settings->SetUserSetting(row.section, row.key, value, true);
        EXPECT_EQ(Read(handle, row.command), value) << row.command;
    }
    settings->SetUserSetting("network", "ip", "127.1.2.3", false); // the user tree is not asked
    // The address is the tenth row, so the loop left "v10.ip" in the factory tree, and the user
    // value just written must not hide it.
    EXPECT_EQ(Read(handle, "GetIpAddress"), "v10.ip");
}

TEST_F(ReadsTest, BoardQueriesTakeTheValueOfTheAnswerLine)
{
    const auto sensor = std::make_shared<TemperatureDevice>();
    // The fixture holds the device by its base type, so the test keeps its own pointer to reach
    // the temperature field later.
    device = sensor;
    backend->devices = {device};
    scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
    void* handle = scanner->Connect("127.0.0.1", "4000", 0);
    ASSERT_NE(handle, nullptr);
    // This factory version differs from the text in each board reply below, so reading it back
    // proves that it came from the settings.
    device->GetSettings()->SetUserSetting("general:hardwareversion", "general", "3.5.3", true);
    using Status = qor::SerialPort::BoardStatus;
    struct Case {
        Status status;
        std::string line, hardware, firmware;
        int firmwareResult;
    };
    // The value is the text between the first and the second equals sign, hence "b" for "a=b=c",
    // and a line without such a sign is taken whole. On a refusal the firmware read still hands
    // out the parsed "9" but reports -10, while the hardware read succeeds.
    const Case cases[] = {
        {Status::Ok, "HardwareVersion=1.0.1", "1.0.1", "1.0.1", 0},
        {Status::Ok, "a=b=c", "b", "b", 0},
        {Status::Ok, "plain", "plain", "plain", 0},
        {Status::Bad, "Version=9", "3.5.3", "9", -10}, // a refusal answers the factory value
    };
    for (const Case& c : cases) {
        device->networkReply = {c.status, c.line};
        EXPECT_EQ(Read(handle, "GetHardwareVersion"), c.hardware) << c.line;
        EXPECT_EQ(Read(handle, "GetFirmwareVersion", c.firmwareResult), c.firmware) << c.line;
    }
    sensor->temperature = "Temperature=41.5";
    EXPECT_EQ(Read(handle, "GetTemperature"), "41.5");
    sensor->temperature = "41";
    EXPECT_EQ(Read(handle, "GetTemperature"), "41");
    EXPECT_NE(scanner->Status() & DeviceInterface::StatusConnected, 0u);
}

TEST_F(ReadsTest, IntrinsicsFollowTheLoadedDatabase)
{
    void* handle = ConnectOffline();
    EXPECT_EQ(Read(handle, "GetIntrinsicCameraParameter", -105), "");

    TempDir files;
    sim::SimSensor sensor;
    sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
    // This is a reference into the content, so the changes below reach the file only because they
    // are made before it is written.
    auto& camera = content.calibration->camera;
    camera.fy = camera.fx + 11.5; // every value its own, so a swap shows
    camera.cy = camera.cx + 7.25;
    camera.k1 = -0.125;
    camera.k2 = 0.0625;
    camera.p1 = 0.001;
    camera.p2 = -0.002;
    const std::string path = files.file("sensor.bin");
    sim::WriteSensorDatabase(path, content);
    ASSERT_EQ(Write(handle, "SetLoadSdb=" + path), 0);
    EXPECT_EQ(Read(handle, "GetSdbLoaded"), "1");

    // The value is narrowed to float before it is printed with six decimals, since rounding to
    // float can already show in those digits for larger values.
    const auto f = [](double value) {
        char text[64];
        std::snprintf(text, sizeof(text), "%f", static_cast<float>(value));
        return std::string(text);
    };
    std::ostringstream expected;
    // The whole text is compared, tabs and the absent final line break included. Alpha is a bare
    // 0, not a six-decimal number, and k3 is expected as zero although the test never sets it.
    expected << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Camera>\n"
             << "\t<FocalLength>\n\t\t<first>" << f(camera.fx) << "</first>\n\t\t<second>" << f(camera.fy)
             << "</second>\n\t</FocalLength>\n"
             << "\t<PrincipalPoint>\n\t\t<first>" << f(camera.cx) << "</first>\n\t\t<second>" << f(camera.cy)
             << "</second>\n\t</PrincipalPoint>\n"
             << "\t<Alpha>0</Alpha>\n\t<Distortion>\n"
             << "\t\t<k1>-0.125000</k1>\n\t\t<k2>0.062500</k2>\n\t\t<k3>0.000000</k3>\n"
             << "\t\t<p1>0.001000</p1>\n\t\t<p2>-0.002000</p2>\n"
             << "\t</Distortion>\n</Camera>";
    EXPECT_EQ(Read(handle, "GetIntrinsicCameraParameter"), expected.str());
}

} // namespace
} // namespace qortest
