/*
 * Sends write commands to an offline scanner and checks the files they leave, the state they
 * change and their result codes. Each fixture test runs inside its own temporary folder, so
 * relative names in commands and in direct file access mean the same place. Small rendered stacks
 * serve as input for the plain, state and multi-exposure files. Most round trips save, change the
 * live state, load again and compare, since without the change a load that did nothing would pass.
 * The last test joins database, stack and processor into a point cloud that is measured against
 * the rendered scene.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <boost/filesystem.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Mirelta3D.h"
#include "PointCloudTruth.h"
#include "ScannerFixture.h"
#include "ScannerOutputAccess.h"
#include "core/ExceptionImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "scanner/SaveFileName.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimulatedCalibration.h"
#include "sim/StackRenderer.h"

namespace qortest {
namespace {

namespace fs = boost::filesystem;

// An offline scanner working in a temporary folder, with rendered stack files at hand.
class WritesTest : public ScannerTest {
protected:
    WritesTest() : previous_(fs::current_path()) { fs::current_path(dir.path()); }
    // The old folder becomes current again before the members are destroyed, so the process has
    // left the temporary folder by the time its owner goes away.
    ~WritesTest() override { fs::current_path(previous_); }

    // A small rendered stack with the given exposure factor, saved as a stack file; its path.
    std::string StackFile(const std::string& name, double amplitude = 0.8)
    {
        sim::RenderOptions options;
        options.width = 32;
        options.height = 24;
        options.amplitude = amplitude;
        options.noise = 0.01; // every frame differs from its neighbours
        // The calibration is built for the same 32 by 24 pixels that the renderer is told to
        // produce.
        const auto calibration = sim::SimulatedCalibration(options.width, options.height);
        const auto rendered =
            sim::StackRenderer(calibration, options).Render(sim::Scene::SphereOnPlane(500.0, 10.0, 0.0, 0.0));
        const std::string path = dir.file(name);
        sim::MakeImageStack(rendered, options, 20000001)->Save(path);
        return path;
    }

    std::string Xml()
    {
        std::string text;
        scanner->Device()->GetInfo(text, "XML");
        return text;
    }

    std::shared_ptr<qor::ISettings> Settings() { return scanner->Device()->GetSettings(); }

    // The bytes a stack file's stack has in its stream form.
    std::string StreamForm(const qor::IImageStack& stack)
    {
        // The same scratch file is overwritten on each call, so only the returned bytes may be
        // kept for a later comparison.
        const std::string path = dir.file("stream.bin");
        {
            std::ofstream out(path, std::ios::binary);
            stack.Save(out);
        }
        return ReadFile(path);
    }

    TempDir dir;

private:
    fs::path previous_;
};

TEST(SaveFileNameTest, TimeStampWithoutLeadingZerosAndSafeParts)
{
    // The structure counts years from 1900 and months from 0, so month 2 is March and appears as 3
    // in the name.
    std::tm time{};
    time.tm_year = 2026 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 7;
    time.tm_hour = 9;
    time.tm_min = 5;
    time.tm_sec = 12;
    // Hour 9, minute 5 and second 12 are joined without padding to "9512". Different times can
    // thus share the same digits.
    EXPECT_EQ(TimeStampedFileName("Settings_", "QX1", "1234", time), "Settings_QX1_1234_2026_3_7_9512");
    // A parent step, a path separator and a control character must each be refused, in the order
    // number as well as in the serial number.
    for (const char* unsafe : {"../up", "a/b", "tab\there"}) {
        EXPECT_THROW(TimeStampedFileName("Stack_", unsafe, "1", time), qor::ExceptionImpl) << unsafe;
        EXPECT_THROW(TimeStampedFileName("Stack_", "QX1", unsafe, time), qor::ExceptionImpl) << unsafe;
    }
}

TEST_F(WritesTest, SettingsFilesSaveLoadAndDefaults)
{
    void* handle = ConnectOffline();
    ASSERT_EQ(Write(handle, "SetGain=3"), 0);
    EXPECT_EQ(Write(handle, "SetSaveSettings=scan"), 0);
    // Nothing changes between the save and this read, so the file must equal the current XML text
    // exactly.
    EXPECT_EQ(ReadFile("scan.set"), Xml());
    EXPECT_EQ(Write(handle, "SetSaveSettings"), 0);
    // The time part has three to six digits because hour, minute and second are unpadded, from
    // "000" to "235959".
    const std::regex stamped("Settings_QXRT408_12345_20[0-9]{2}_[0-9]{1,2}_[0-9]{1,2}_[0-9]{3,6}\\.set");
    int stampedFiles = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        stampedFiles += std::regex_match(entry.path().filename().string(), stamped);
    EXPECT_EQ(stampedFiles, 1);

    // The gain is moved away from the saved 3, so that reading 3 after the load can only come from
    // the file.
    ASSERT_EQ(Write(handle, "SetGain=5"), 0);
    EXPECT_EQ(Write(handle, "SetLoadSettings=scan.set"), 0);
    EXPECT_EQ(Read(handle, "GetGain"), "3"); // the property model follows the file
    EXPECT_EQ(Settings()->GetUserSetting("settings:gain", "current", false), "3");
    EXPECT_EQ(Write(handle, "SetLoadSettings=missing.set"), -11);

    EXPECT_EQ(Write(handle, "SetSettingsDefault"), 0);
    EXPECT_EQ(Settings()->GetUserSetting("settings:gain", "current", false), Read(handle, "GetGainDefault"));
    EXPECT_EQ(Read(handle, "GetGain"), "3"); // the records keep their current texts
    // Guards the two checks above: if the default were 3 as well, they could not tell the settings
    // tree from the unchanged record.
    EXPECT_NE(Read(handle, "GetGainDefault"), "3");
}

TEST_F(WritesTest, SensorDatabaseDirectoryIsReadBack)
{
    void* handle = ConnectOffline();
    EXPECT_EQ(Write(handle, "SetSdbPath=" + dir.path().string()), 0);
    EXPECT_EQ(Read(handle, "GetSdbPath"), dir.path().string());
    // A second command name sets the same directory that GetSdbPath answers.
    EXPECT_EQ(Write(handle, "SetSensorDatabasePath=/elsewhere"), 0);
    EXPECT_EQ(Read(handle, "GetSdbPath"), "/elsewhere");
    EXPECT_EQ(Write(handle, "SetSdbDownloadCancel"), 0);
}

TEST_F(WritesTest, StackFilesSaveLoadAndNeverChangeAStackInUse)
{
    void* handle = ConnectOffline();
    // Without a loaded stack both save commands are refused with -101.
    EXPECT_EQ(Write(handle, "SetSaveImageStack=none"), -101);
    EXPECT_EQ(Write(handle, "SaveImageStackPNG=none"), -101);
    const std::string first = StackFile("first.stack", 0.8);
    const std::string second = StackFile("second.stack", 0.4);

    ASSERT_EQ(Write(handle, "SetLoadImageStack=" + first), 0);
    const auto held = scanner->LoadedStack(); // as a queue or a point-cloud call holds it
    ASSERT_TRUE(held);
    // The two stacks are rendered with amplitudes 0.8 and 0.4, so their bytes differ, and a load
    // that wrote into the held stack would show in the later comparison.
    const std::string heldBytes = StreamForm(*held);
    ASSERT_EQ(Write(handle, "SetLoadImageStack=" + second), 0);
    EXPECT_NE(scanner->LoadedStack(), held);
    EXPECT_EQ(StreamForm(*held), heldBytes);

    EXPECT_EQ(Write(handle, "SetSaveImageStack=copy"), 0); // the value is the whole path
    EXPECT_EQ(ReadFile("copy"), ReadFile(second));
    // Without a value the command makes up a stamped name and adds ".stack" itself, unlike the
    // named save above, which adds no extension.
    EXPECT_EQ(Write(handle, "SetSaveImageStack"), 0);
    int stamped = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        stamped += std::regex_match(entry.path().filename().string(), std::regex("Stack_QXRT408_12345_.*\\.stack"));
    EXPECT_EQ(stamped, 1);

    const auto stack = scanner->LoadedStack();
    EXPECT_EQ(Write(handle, "SaveImageStackPNG=frame"), 0);
    for (std::uint32_t i = 0; i < stack->Size(); ++i) {
        // Reading unchanged keeps the stored depth and channels. A maximum norm of 0 then means
        // that not a single pixel differs from the frame in memory.
        const cv::Mat written = cv::imread("frame_" + std::to_string(i) + ".png", cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(written.empty()) << i;
        EXPECT_EQ(cv::norm(written, stack->GetReadyMat(i), cv::NORM_INF), 0.0) << i;
    }
    // Frames are numbered from 0, so the last file carries Size() - 1 and the next number must not
    // exist.
    EXPECT_FALSE(fs::exists("frame_" + std::to_string(stack->Size()) + ".png"));

    // A file that is no stack leaves the loaded one in place.
    WriteFile("broken.stack", "not a stack");
    EXPECT_NE(Write(handle, "SetLoadImageStack=broken.stack"), 0);
    // The pointer itself is compared: a failed load must not even replace the stack with an equal
    // copy.
    EXPECT_EQ(scanner->LoadedStack(), stack);
    EXPECT_EQ(scanner->Status(), DeviceInterface::StatusOffline);
}

TEST_F(WritesTest, StateFileHoldsSettingsAndTheLastStack)
{
    void* handle = ConnectOffline();
    EXPECT_EQ(Write(handle, "SetSaveAcquisitionState=state"), -101);
    ASSERT_EQ(Write(handle, "SetLoadImageStack=" + StackFile("first.stack")), 0);
    ASSERT_EQ(Write(handle, "SetGain=3"), 0);
    const std::string settingsText = Xml();
    EXPECT_EQ(Write(handle, "SetSaveAcquisitionState=state"), 0);

    const std::string file = ReadFile("state.sta");
    // The file is a 4-byte length, the settings text, one byte for the number of stacks and then
    // the stack's stream form. With a text of 100 bytes the number sits at offset 104 and the
    // stack starts at 105. This assertion comes first because the reads below rely on that much
    // data being there.
    ASSERT_GT(file.size(), 5 + settingsText.size());
    std::uint32_t length = 0;
    std::memcpy(&length, file.data(), 4);
    EXPECT_EQ(length, settingsText.size());
    EXPECT_EQ(file.substr(4, length), settingsText);
    EXPECT_EQ(file[4 + length], 1);
    EXPECT_EQ(file.substr(5 + length), StreamForm(*scanner->LoadedStack()));
    // The service data command writes the same bytes under its own name, as nothing has changed
    // since the state was saved.
    EXPECT_EQ(Write(handle, "SetSaveServiceData=service"), 0);
    EXPECT_EQ(ReadFile("service.sta"), file);

    // Both the stack and the gain are replaced, so the load has to bring back each part of the
    // file.
    ASSERT_EQ(Write(handle, "SetLoadImageStack=" + StackFile("second.stack", 0.3)), 0);
    ASSERT_EQ(Write(handle, "SetGain=5"), 0);
    EXPECT_EQ(Write(handle, "SetLoadAcquisitionState=state.sta"), 0);
    EXPECT_EQ(Read(handle, "GetGain"), "3");
    EXPECT_EQ(StreamForm(*scanner->LoadedStack()), file.substr(5 + length));
    EXPECT_EQ(Write(handle, "SetLoadAcquisitionState=missing.sta"), -11);
}

// The same scene at three exposures, merged as the stack list command merges them.
class HdrWritesTest : public WritesTest {
protected:
    void SetUp() override
    {
        // The amplitudes come out as 0.2, 0.5 and 0.8, which gives three stacks of rising
        // brightness.
        for (int i = 0; i < 3; ++i)
            paths.push_back(StackFile("hdr" + std::to_string(i) + ".stack", 0.2 + 0.3 * i));
        // The list starts with the number of stacks, followed by an exposure time and a path for
        // each of them, on lines of their own.
        std::ofstream("list.txt") << "nrStacks=3\n1000\n"
                                  << paths[0] << "\n2000\n"
                                  << paths[1] << "\n4000\n"
                                  << paths[2] << "\n";
    }

    // The HDR stack of the three files, each frame scaled to 12 bits before the merge.
    std::shared_ptr<qor::HdrImageStackImpl> Expected()
    {
        auto hdr = std::make_shared<qor::HdrImageStackImpl>();
        hdr->SetStacksRequired(3);
        hdr->setAcquisitionParams({"1000", "2000", "4000"}, {"0", "0", "0"});
        for (const std::string& path : paths) {
            auto stack = std::make_shared<qor::ImageStackImpl>();
            stack->Load(path);
            for (std::uint32_t j = 0; j < stack->Size(); ++j) {
                // Copying a cv::Mat copies only its header, so the in-place division reaches the
                // pixels the stack holds. Dividing by 16 takes off four bits, turning 32000 into
                // 2000, and has to happen before the stack is pushed.
                cv::Mat pixels = stack->GetReadyMat(j);
                pixels /= 16;
            }
            hdr->PushStack(stack);
        }
        return hdr;
    }

    std::vector<std::string> paths;
};

TEST_F(HdrWritesTest, StackListMergesSavesAndLoads)
{
    void* handle = ConnectOffline();
    // The codes differ by cause: -101 means there is no HDR stack to save, -11 that the named file
    // is missing.
    EXPECT_EQ(Write(handle, "SetSaveHDRImageStack=none"), -101);
    EXPECT_EQ(Write(handle, "SetLoadHDRFromStackList=missing.txt"), -11);
    EXPECT_EQ(Write(handle, "SetLoadHDRImageStack=missing.hdrstack"), -11);
    ASSERT_EQ(Write(handle, "SetLoadHDRFromStackList=list.txt"), 0);
    const auto merged = scanner->HdrStack();
    ASSERT_TRUE(merged);

    EXPECT_EQ(Write(handle, "SetSaveHDRImageStack=scan"), 0);
    Expected()->Save(dir.file("expected"));
    // The merge is checked byte for byte against the one built by hand, so the order of the
    // stacks, their times and the scaling must all agree. Saving adds ".hdrstack" to both names.
    EXPECT_EQ(ReadFile("scan.hdrstack"), ReadFile(dir.file("expected.hdrstack")));

    EXPECT_EQ(Write(handle, "SetLoadHDRImageStack=scan.hdrstack"), 0);
    EXPECT_NE(scanner->HdrStack(), merged); // a new stack: the merged one stays as it was
    EXPECT_EQ(Write(handle, "SetSaveHDRImageStack=again"), 0);
    EXPECT_EQ(ReadFile("again.hdrstack"), ReadFile("scan.hdrstack"));

    // A count without digits loads nothing.
    std::ofstream("empty.txt") << "nrStacks=\n1000\n" << paths[0] << "\n";
    EXPECT_EQ(Write(handle, "SetLoadHDRFromStackList=empty.txt"), 0);
    // The command still answers 0 and leaves an empty HDR stack in place of the earlier one, so
    // success does not mean that anything was loaded.
    EXPECT_EQ(scanner->HdrStack()->StacksPushed(), 0u);
    // A list shorter than its count merges what it names.
    std::ofstream("short.txt") << "nrStacks=200\n1000\n" << paths[0] << "\n";
    EXPECT_EQ(Write(handle, "SetLoadHDRFromStackList=short.txt"), 0);
    EXPECT_EQ(scanner->HdrStack()->StacksPushed(), 1u);
}

TEST_F(HdrWritesTest, MultiExposureStateFileCarriesTheExposureLists)
{
    void* handle = ConnectOffline();
    ASSERT_EQ(Write(handle, "SetLoadHDRFromStackList=list.txt"), 0);
    const auto settings = Settings();
    // The values go into the user tree and take effect through ApplySettings, so both steps are
    // needed before a command that depends on them.
    settings->SetUserSetting("settings:MultiExposureEnabled", "current", "1", false);
    settings->SetUserSetting("settings:MultiExposureNumber", "current", "3", false);
    settings->ApplySettings(false);
    // Without exposure lists the state cannot be written.
    EXPECT_EQ(Write(handle, "SetSaveAcquisitionState=nolists"), -12);
    EXPECT_FALSE(fs::exists("nolists.sta"));

    // A state file of three exposures, written as the format says.
    const std::string settingsText = Xml();
    {
        std::ofstream out("hdr.sta", std::ios::binary);
        const auto length = static_cast<std::uint32_t>(settingsText.size());
        out.write(reinterpret_cast<const char*>(&length), 4);
        out << settingsText << '\x03';
        const std::int32_t times[] = {1000, 2000, 4000};
        const float gains[] = {0.0f, 1.5f, 2.25f};
        // Time and gain alternate, 4 bytes each, so three exposures take 24 bytes between the
        // number byte and the HDR stack.
        for (int i = 0; i < 3; ++i) {
            out.write(reinterpret_cast<const char*>(&times[i]), 4);
            out.write(reinterpret_cast<const char*>(&gains[i]), 4);
        }
        scanner->HdrStack()->Save(out);
    }
    EXPECT_EQ(Write(handle, "SetLoadAcquisitionState=hdr.sta"), 0);
    // The command names count from 1, so Time2 is the second entry, 2000, and Time4 lies past the
    // three that were loaded.
    EXPECT_EQ(Read(handle, "GetMultiExposureTime2"), "2000");
    EXPECT_EQ(Read(handle, "GetMultiExposureGain3"), "2.250000");
    EXPECT_EQ(Read(handle, "GetMultiExposureTime4"), "not initialized");
    EXPECT_EQ(Read(handle, "GetMultiExposureEnabled"), "1");

    // Saved again, the file is the same.
    EXPECT_EQ(Write(handle, "SetSaveAcquisitionState=again"), 0);
    // Equal bytes show that loading kept the settings text, the times, the gains and the merged
    // stack without loss.
    EXPECT_EQ(ReadFile("again.sta"), ReadFile("hdr.sta"));

    // A number of 1 would read back as a plain stack; more than the lists hold cannot be written.
    for (const char* number : {"1", "4"}) {
        settings->SetUserSetting("settings:MultiExposureNumber", "current", number, false);
        settings->ApplySettings(false);
        // Only the sign of the result is checked, together with the rule that a refused save
        // creates no file.
        EXPECT_LT(Write(handle, "SetSaveAcquisitionState=refused"), 0) << number;
        EXPECT_FALSE(fs::exists("refused.sta")) << number;
    }
}

TEST_F(WritesTest, ConfidenceImageNeedsAPointCloud)
{
    void* handle = ConnectOffline();
    EXPECT_EQ(Write(handle, "SaveConfidenceImage=conf"), -1000);
    EXPECT_FALSE(fs::exists("conf.png"));
    EXPECT_EQ(Read(handle, "GetPointCloudFormat"), "XYZ");
}

TEST_F(WritesTest, MaskImageNeedsAProcessorAndSwitchesTheMaskOn)
{
    void* handle = ConnectOffline();
    // Without a processor the command answers 0 yet changes nothing, so the path and the switch
    // have to be read back to see whether it took effect.
    EXPECT_EQ(Write(handle, "SetMaskImagePath=mask.png"), 0);
    EXPECT_EQ(Read(handle, "GetMaskImagePath"), "");
    EXPECT_EQ(Read(handle, "GetMaskImageEnabled"), "0");

    // The backend has to be exchanged before the second connection, which then finds a processor
    // to hand the mask to.
    backend = std::make_shared<ProcessorBackend>();
    handle = ConnectOffline();
    cv::imwrite("mask.png", cv::Mat(4, 4, CV_8U, cv::Scalar(255))); // not the sensor's size
    EXPECT_EQ(Write(handle, "SetMaskImagePath=mask.png"), 0);
    EXPECT_EQ(Read(handle, "GetMaskImagePath"), "mask.png");
    EXPECT_EQ(Read(handle, "GetMaskImageEnabled"), "1");
    EXPECT_EQ(Settings()->GetUserSetting("settings:MaskImage", "current", false), "1");
}

// A rendered scene offline with the database and the stack loaded by command: every measured point
// lies on the truth, and the cloud's confidence image can then be saved.
TEST_F(WritesTest, LoadedDatabaseAndStackGiveTheScenesPointCloud)
{
    backend = std::make_shared<ProcessorBackend>();
    void* handle = ConnectOffline();
    sim::SimSensor sensor;
    // These 160 by 128 pixels go into the database and, further down, into the renderer, because
    // the stack has to fit the calibration it is evaluated with.
    sensor.cameraWidth = 160;
    sensor.cameraHeight = 128;
    const sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
    sim::WriteSensorDatabase("sensor.bin", content);
    ASSERT_EQ(Write(handle, "SetLoadSdb=sensor.bin"), 0);

    sim::RenderOptions options;
    options.width = sensor.cameraWidth;
    options.height = sensor.cameraHeight;
    // The offset comes from the scanner's own settings, so that the rendered patterns and the
    // evaluation use the same value. It must be numeric text, as std::stoi throws otherwise.
    options.gcOffset = std::stoi(Settings()->Get("Test:GCOffset"));
    // The scene is rendered with the very calibration written to the database, which makes its
    // true geometry comparable with the measured points.
    const sim::RenderedStack rendered =
        sim::StackRenderer(*content.calibration, options).Render(sim::Scene::TiltedPlane(480.0, 0.25, -0.15));
    sim::MakeImageStack(rendered, options, sensor.serial)->Save("scene.stack");
    ASSERT_EQ(Write(handle, "SetLoadImageStack=scene.stack"), 0);
    DeviceInterfaceOutputAccess::SetStackMode(*scanner, true);

    // A fatal assertion inside the helper only leaves the helper. The macro ends this test as
    // well, before it goes on to use a cloud that may be missing.
    ASSERT_NO_FATAL_FAILURE(ExpectPointCloudOnTruth(*scanner, handle, rendered));

    // This needs the cloud computed just above, and without one the same command answers -1000.
    // The image has one pixel for each camera pixel, 160 by 128.
    EXPECT_EQ(Write(handle, "SaveConfidenceImage=conf"), 0);
    const cv::Mat image = cv::imread("conf.png", cv::IMREAD_UNCHANGED);
    EXPECT_EQ(image.cols, options.width);
    EXPECT_EQ(image.rows, options.height);
    EXPECT_EQ(Read(handle, "GetPointCloudFormat"), "XYZ");
}

} // namespace
} // namespace qortest
