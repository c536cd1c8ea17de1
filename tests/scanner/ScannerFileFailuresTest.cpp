// Files the scanner saves and loads on command: a save that fails answers a negative code and
// leaves no file (and a replaced file as it was), a load opens regular files only and reads a
// bounded amount.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <sys/stat.h>

#include "PeripheryFixture.h"
#include "core/RegularFile.h"
#include "support/FileSizeLimit.h"

namespace qortest::periphery {
namespace {

namespace fs = std::filesystem;

// Folders count as entries too, and names are relative to the area, so a file "out" inside "sub"
// is listed as "sub" and "sub/out". Two such sets taken around a command show anything it added or
// removed, at any depth.
std::set<std::string> Entries(const TempDir& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path().string()))
        names.insert(entry.path().lexically_relative(dir.path().string()).string());
    return names;
}

// A save command: the test gives it base + valueEnding, it writes base + valueEnding + fileEnding.
struct SaveCommand {
    std::string name;
    std::string valueEnding;
    std::string fileEnding;
};

const SaveCommand kSaveCommands[] = {
    {"SavePointCloud", ".txt", ""},          {"SaveZMap", ".png", ""},
    {"SaveCameraImage", ".png", ""},         {"SetSaveSettings", "", ".set"},
    {"SetSaveAcquisitionState", "", ".sta"}, {"SetSaveServiceData", "", ".sta"},
    {"SaveImageStackPNG", "", "_0.png"},     {"SaveConfidenceImage", "", ".png"},
};

class ScannerFileFailures : public ScannerTest {
protected:
    ScannerFileFailures()
    {
        backend = std::make_shared<ProcessorBackend>();
        handle = ConnectOffline();
    }

    // Every source the save commands write from.
    void GiveEverySource()
    {
        const int width = 64, height = 48;
        // A single frame, so that SaveImageStackPNG leaves just out_0.png and the expected set
        // needs only one new name.
        Access::SetLoadedStack(*scanner, OneFrameStack(width, height));
        Access::SetPointCloud(*scanner, MakeCloud(width, height));
        // The principal point (32, 24) is the centre of the 64 x 48 image, and the four distortion
        // coefficients are zero.
        Access::SetCalibration(*scanner, (cv::Mat_<float>(3, 3) << 100, 0, 32, 0, 100, 24, 0, 0, 1),
                               cv::Mat::zeros(4, 1, CV_32F));
        cv::Mat image(height, width, CV_8U);
        cv::randu(image, 0, 255);
        Access::SetCameraImage(*scanner, image);
    }

    // The settings as one text. Tests compare two of these to show that a refused load changed
    // nothing, and also write one to disk as a valid settings document.
    std::string Xml()
    {
        std::string text;
        scanner->Device()->GetInfo(text, "XML");
        return text;
    }

    void* handle = nullptr;
};

TEST_F(ScannerFileFailures, SavesThatFailAnswerNegativeAndLeaveNoFile)
{
    GiveEverySource();
    // How the save's target is made unusable; its base name and the answer expected.
    const struct {
        const char* kind;
        // Creates the obstacle, if any, and returns the base path without endings. It gets the
        // command because the last kind has to block the exact name that command will write.
        std::function<std::string(const TempDir& area, const SaveCommand& command)> prepare;
        int answer;
    } kinds[] = {
        {"writable", [](const TempDir& area, const SaveCommand&) { return area.file("out"); }, 0},
        {"missing folder", [](const TempDir& area, const SaveCommand&) { return area.file("missing/out"); }, -11},
        {"under a regular file",
         [](const TempDir& area, const SaveCommand&) {
             WriteFile(area.file("plain"), "x");
             return area.file("plain/out");
         },
         -11},
        {"a folder's name",
         [](const TempDir& area, const SaveCommand& command) {
             // For SaveZMap this makes a folder out.png, so the target name exists but cannot be
             // opened as a file.
             fs::create_directory(area.file("out" + command.valueEnding + command.fileEnding));
             return area.file("out");
         },
         -11},
    };
    for (const SaveCommand& command : kSaveCommands) {
        for (const auto& kind : kinds) {
            TempDir area;
            const std::string base = kind.prepare(area, command);
            // Taken after prepare, so that the obstacle itself ("plain", or the folder) belongs to
            // the expected contents and only what the command does can make a difference.
            const std::set<std::string> before = Entries(area);
            EXPECT_EQ(Write(handle, command.name + "=" + base + command.valueEnding), kind.answer)
                << command.name << ", " << kind.kind;
            std::set<std::string> expected = before;
            if (kind.answer == 0)
                expected.insert("out" + command.valueEnding + command.fileEnding);
            EXPECT_EQ(Entries(area), expected) << command.name << ", " << kind.kind;
        }
        // Commands that append an ending are left out, since an empty value would still give them
        // a name such as ".set".
        if (command.fileEnding.empty()) { // the value is the file name: an empty one names no file
            EXPECT_EQ(Write(handle, command.name + "="), -11) << command.name;
        }
    }
}

TEST_F(ScannerFileFailures, AWriteFailingPartWayKeepsTheReplacedFile)
{
    GiveEverySource();
    for (const SaveCommand& command : kSaveCommands) {
        TempDir area;
        const std::string file = area.file("out" + command.valueEnding + command.fileEnding);
        WriteFile(file, "old");
        {
            // The inner block confines the limit to this one command. The three bytes of "old"
            // were written before it and the checks run after it.
            const FileSizeLimit limit(16); // less than any of the files
            EXPECT_EQ(Write(handle, command.name + "=" + area.file("out") + command.valueEnding), -1000)
                << command.name;
        }
        EXPECT_EQ(ReadFile(file), "old") << command.name;
        // One entry means that no partial or temporary file stays beside the kept one.
        EXPECT_EQ(Entries(area).size(), 1u) << command.name;
    }

    // A stack whose frame cannot be written after the settings record was.
    TempDir area;
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->SetFramesRequired(1);
    stack->Push(std::make_shared<qor::FrameCVImpl>(cv::Mat()));
    Access::SetLoadedStack(*scanner, stack);
    EXPECT_EQ(Write(handle, "SetSaveAcquisitionState=" + area.file("state")), -1000);
    // Here no file existed beforehand, so the failure has to leave the folder empty, whereas the
    // loop above covers replacing one.
    EXPECT_TRUE(Entries(area).empty());
}

TEST_F(ScannerFileFailures, TheFramesOfAStackAreSavedAllOrNone)
{
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->SetFramesRequired(2);
    for (int i = 0; i < 2; ++i)
        stack->Push(std::make_shared<qor::FrameCVImpl>(cv::Mat(4, 4, CV_8U, cv::Scalar(i + 1))));
    Access::SetLoadedStack(*scanner, stack);
    TempDir area;
    // Blocks the second frame only. The name out_0.png is free, so its absence at the end shows
    // that the first frame was not left behind alone.
    fs::create_directory(area.file("out_1.png"));
    EXPECT_EQ(Write(handle, "SaveImageStackPNG=" + area.file("out")), -11);
    EXPECT_EQ(Entries(area), std::set<std::string>{"out_1.png"});
}

TEST_F(ScannerFileFailures, SavesWithoutTheirSourceAnswerNegative)
{
    // GiveEverySource is not called here. The two commands that save the loaded stack answer -101,
    // the other three -1000.
    TempDir area;
    EXPECT_EQ(Write(handle, "SavePointCloud=" + area.file("cloud.txt")), -1000);
    EXPECT_EQ(Write(handle, "SaveCameraImage=" + area.file("camera.png")), -1000);
    EXPECT_EQ(Write(handle, "SaveConfidenceImage=" + area.file("conf")), -1000);
    EXPECT_EQ(Write(handle, "SaveImageStackPNG=" + area.file("frames")), -101);
    EXPECT_EQ(Write(handle, "SetSaveAcquisitionState=" + area.file("state")), -101);
    EXPECT_TRUE(Entries(area).empty());
}

TEST_F(ScannerFileFailures, LoadsOpenRegularFilesOnly)
{
    TempDir area;
    fs::create_directory(area.file("folder"));
    // Opening a fifo for reading blocks until a writer appears, and /dev/zero has no end, so a
    // load that did not check the file type could hang here instead of failing.
    ASSERT_EQ(mkfifo(area.file("fifo").c_str(), 0600), 0);
    const std::string paths[] = {area.file("folder"), area.file("fifo"), "/dev/zero", area.file("missing")};
    const std::pair<const char*, int> commands[] = {
        {"SetLoadSettings", -11},      {"SetLoadAcquisitionState", -11}, {"SetLoadImageStack", -11},
        {"SetLoadHDRImageStack", -11}, {"SetLoadHDRFromStackList", -11}, {"SetMaskImagePath", -11},
        {"SetLoadSdb", -105},          {"SetLoadSdbExpert", -105},       {"SetLoadSensorDatabase", -105},
    };
    // Compared after all 36 combinations of nine commands and four paths, so a single refused load
    // that altered a setting would show.
    const std::string settings = Xml();
    for (const auto& [command, answer] : commands)
        for (const std::string& path : paths)
            EXPECT_EQ(Write(handle, std::string(command) + "=" + path), answer) << command << " " << path;
    EXPECT_EQ(Xml(), settings);
    // A refused mask path is neither stored nor switched on.
    EXPECT_EQ(Read(handle, "GetMaskImagePath"), "");
    EXPECT_EQ(Read(handle, "GetMaskImageEnabled"), "0");
    EXPECT_EQ(scanner->LoadedStack(), nullptr);
}

TEST_F(ScannerFileFailures, SettingsTextsAreReadUpToTheirBound)
{
    TempDir area;
    // The gain tells which document is in force: the saved text holds 3 and the scanner is then
    // set to 5, so 5 means the load was refused and 3 that it was applied.
    ASSERT_EQ(Write(handle, "SetGain=3"), 0);
    std::string text = Xml();
    ASSERT_LT(text.size(), qor::kSettingsFileMaxBytes);
    // Pads the text to exactly the bound, the largest size accepted; over.set is one byte longer
    // and is refused.
    text.resize(qor::kSettingsFileMaxBytes, '\n'); // blank lines after the document
    WriteFile(area.file("exact.set"), text);
    WriteFile(area.file("over.set"), text + "\n");
    ASSERT_EQ(Write(handle, "SetGain=5"), 0);
    EXPECT_EQ(Write(handle, "SetLoadSettings=" + area.file("over.set")), -11);
    EXPECT_EQ(Read(handle, "GetGain"), "5");
    EXPECT_EQ(Write(handle, "SetLoadSettings=" + area.file("exact.set")), 0);
    EXPECT_EQ(Read(handle, "GetGain"), "3");

    // A state file whose settings record claims more than the bound.
    const std::uint32_t length = qor::kSettingsFileMaxBytes + 1;
    // The record starts with its length in four bytes. The text that follows is shorter than the
    // bound, so it is the claimed length that exceeds it.
    WriteFile(area.file("state.sta"), std::string(reinterpret_cast<const char*>(&length), 4) + Xml());
    const std::string settings = Xml();
    EXPECT_EQ(Write(handle, "SetLoadAcquisitionState=" + area.file("state.sta")), -11);
    EXPECT_EQ(Xml(), settings);
}

TEST_F(ScannerFileFailures, StackListsNameRegularFilesAndTheirFaultsAreNotTheCallersText)
{
    TempDir area;
    fs::create_directory(area.file("folder"));
    // The list itself is a regular file and opens; the entry it names is a folder, which gives the
    // same -11 as a list that cannot be opened.
    WriteFile(area.file("list.txt"), "nrStacks=1\n1000\n" + area.file("folder") + "\n");
    EXPECT_EQ(Write(handle, "SetLoadHDRFromStackList=" + area.file("list.txt")), -11);
    // This list opens too but announces 300 stacks and names none, which answers -1000 rather than
    // -11.
    WriteFile(area.file("list.txt"), "nrStacks=300\n");
    EXPECT_EQ(Write(handle, "SetLoadHDRFromStackList=" + area.file("list.txt")), -1000);
}

} // namespace
} // namespace qortest::periphery
