/*
 * Sends text commands to a scanner and checks what reaches the disk or the caller's buffer:
 * clouds, depth maps, camera images, containers, the LED power sweep and the list of boards on the
 * network. The file tests plant clouds, stacks and calibration through Access, issue a save
 * command with a target path, then read the result back and compare it with expected values. The
 * sweep tests use a camera whose frames they control, and the listing tests need no scanner
 * handle, just two fake boards reached through environment variables. A result of 0 does not prove
 * that a file was written, so its existence is checked separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>

#include "Mirelta3D.h"
#include "PeripheryFixture.h"
#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "sim/FakeNetworkBoard.h"
#include "support/ScopedEnvironment.h"

namespace qortest::periphery {
namespace {

// Binary mode keeps every byte as stored, so line ends and container contents compare exactly. A
// file that cannot be opened also gives an empty string, so use Exists to tell a missing file from
// an empty one.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    return std::ifstream(path).good();
}

class ScannerFilesTest : public ScannerTest {
protected:
    ScannerFilesTest() { handle = ConnectOffline(); }

    // The format lives in the scanner rather than in the command, so it has to be set before the
    // save is sent. Returns the command's result code and leaves the check to the caller.
    int SavePointCloud(const std::string& format, const std::string& path)
    {
        Access::SetFormat(*scanner, format);
        return Write(handle, "SavePointCloud=" + path);
    }

    // The Z map saved from the cloud over a last stack of width x height pixels; empty when none.
    cv::Mat SavedZMap(int width, int height, std::shared_ptr<qor::IPointCloud> cloud, const cv::Mat& cameraMatrix,
                      const cv::Mat& distortion)
    {
        // Stack, cloud and calibration must all be in place before the command is sent: without a
        // source nothing is written, and without calibration the command fails.
        Access::SetLoadedStack(*scanner, OneFrameStack(width, height));
        Access::SetPointCloud(*scanner, std::move(cloud));
        Access::SetCalibration(*scanner, cameraMatrix, distortion);
        const std::string path = dir.file("zmap.png");
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns an image.
        EXPECT_EQ(Write(handle, "SaveZMap=" + path), 0);
        // IMREAD_UNCHANGED keeps the 16-bit depth; the default flag would convert the map to 8-bit
        // colour. imread gives an empty image when there is no readable file, which the callers'
        // size checks catch.
        return cv::imread(path, cv::IMREAD_UNCHANGED);
    }

    void* handle = nullptr;
    TempDir dir;
};

TEST_F(ScannerFilesTest, PointCloudTextHasOneTabEndedFieldPerFormatLetter)
{
    // Point 1 is the hole, which the text shows as 0, 0, -1. Point 2 is x 2, y -1, z 20, and point
    // 0 has y -0.0, which prints with its sign.
    Access::SetPointCloud(*scanner, MakeCloud(3, 1, {1}));
    // N columns stay empty here but change which points are kept: with N in the format the hole
    // loses its line, while XYZ, ZI and ZC keep it. An empty format still writes one line end per
    // point, three in all.
    const struct {
        std::string format;
        std::string expected;
    } cases[] = {
        {"XYZ", "0.0000\t-0.0000\t0.0000\t\n0.0000\t0.0000\t-1.0000\t\n2.0000\t-1.0000\t20.0000\t\n"},
        {"XYZNN", "0.0000\t-0.0000\t0.0000\t\t\t\n2.0000\t-1.0000\t20.0000\t\t\t\n"}, // z 0 stays, z -1 goes
        {"ZI", "0.0000\t100\t\n-1.0000\t101\t\n20.0000\t102\t\n"},
        {"ZC", "0.0000\t0.0000\t\n-1.0000\t0.2500\t\n20.0000\t0.5000\t\n"},
        {"", "\n\n\n"},
    };
    // The cases share one path, so each save has to replace the previous text; appending would
    // break the second comparison.
    for (const auto& each : cases) {
        const std::string path = dir.file("cloud.txt");
        ASSERT_EQ(SavePointCloud(each.format, path), 0);
        EXPECT_EQ(ReadText(path), each.expected) << each.format;
    }
}

TEST_F(ScannerFilesTest, IntensityAndConfidenceColumnsStayEmptyWithoutDataOfTheCloudsSize)
{
    // The cloud has two points but the confidence image has one pixel, so the sizes do not match.
    // Both columns must then stay empty, yet keep their tabs so that later columns would not
    // shift.
    auto cloud = std::make_shared<qor::PointCloudImpl>(2, 1, nullptr, false);
    cv::Mat tooSmall(1, 1, CV_32F, cv::Scalar(3));
    cloud->SetConfidence(tooSmall);
    Access::SetPointCloud(*scanner, cloud);
    ASSERT_EQ(SavePointCloud("IC", dir.file("cloud.txt")), 0);
    EXPECT_EQ(ReadText(dir.file("cloud.txt")), "\t\t\n\t\t\n");
}

TEST_F(ScannerFilesTest, MissingSourcesOfTheTiffAndTheZMapWriteNothingAndAnswerSuccess)
{
    // Neither a cloud nor a stack has been set at this point. This counts as nothing to do and
    // answers 0, unlike missing calibration, which gives -1000.
    for (const std::string command : {"SaveTIFF", "SaveZMap"}) {
        EXPECT_EQ(Write(handle, command + "=" + dir.file(command + ".png")), 0) << command;
        EXPECT_FALSE(Exists(dir.file(command + ".png"))) << command;
    }
}

TEST_F(ScannerFilesTest, TiffHoldsXYAndZSlicesOfTheCloud)
{
    Access::SetPointCloud(*scanner, MakeCloud(3, 2, {4}));
    const std::string path = dir.file("cloud"); // used as given, no extension added
    ASSERT_EQ(Write(handle, "SaveTIFF=" + path), 0);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::vector<std::vector<float>> slices;
    // Each slice is a TIFF directory of its own. TIFFOpen already stands on the first one, so the
    // body runs before TIFFReadDirectory moves on, and that call returns 0 after the last.
    do {
        std::uint32_t width = 0, height = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        ASSERT_EQ(width, 3u);
        ASSERT_EQ(height, 2u);
        // Checked before reading: a row of 3 floats is 12 bytes, and two such rows exactly fill
        // the 6 floats of slice. A larger scanline would be written past its end.
        ASSERT_EQ(TIFFScanlineSize(tiff), tmsize_t(3 * sizeof(float)));
        std::vector<float> slice(6);
        for (std::uint32_t row = 0; row < height; ++row)
            ASSERT_EQ(TIFFReadScanline(tiff, slice.data() + row * 3, row), 1);
        slices.push_back(slice);
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    ASSERT_EQ(slices.size(), 3u);
    // Values run row by row, so point 4 is row 1, column 1. The hole is 0 in all three slices,
    // whereas the text format writes its z as -1.
    EXPECT_EQ(slices[0], (std::vector<float>{0, 1, 2, 3, 0, 5}));
    EXPECT_EQ(slices[1], (std::vector<float>{0, -0.5f, -1, -1.5f, 0, -2.5f}));
    EXPECT_EQ(slices[2], (std::vector<float>{0, 10, 20, 30, 0, 50}));
}

TEST_F(ScannerFilesTest, ZMapIsTheUndistortedDepthIn16Bits)
{
    const int width = 8, height = 6;
    auto cloud = std::make_shared<qor::PointCloudImpl>(width, height, nullptr, false);
    // Depth is 10.4 times the index, apart from two special points: 5 has the negative z of a
    // missing measurement and 7 exceeds the 16-bit range. Row 4, column 3 is point 4 * 8 + 3 = 35,
    // hence 364.
    for (int i = 0; i < width * height; ++i)
        cloud->PushPoint({0, 0, i == 5 ? -1.0f : i == 7 ? 70000.0f : 10.4f * i, 0}, i);
    // With zero distortion each pixel maps to itself, so the map can be compared with the cloud
    // index by index.
    const cv::Mat image = SavedZMap(width, height, cloud, (cv::Mat_<float>(3, 3) << 100, 0, 4, 0, 100, 3, 0, 0, 1),
                                    cv::Mat::zeros(4, 1, CV_32F));
    ASSERT_EQ(image.type(), CV_16U);
    ASSERT_EQ(image.size(), cv::Size(width, height));
    EXPECT_EQ(image.at<std::uint16_t>(0, 2), 21);    // 20.8 rounded
    EXPECT_EQ(image.at<std::uint16_t>(0, 5), 0);     // no measurement
    EXPECT_EQ(image.at<std::uint16_t>(0, 7), 65535); // clamped
    EXPECT_EQ(image.at<std::uint16_t>(4, 3), 364);   // point 35
}

// A strong barrel distortion: the principal point keeps its depth, the corner looks beyond the
// image (border 0), the far corner's neighbour is interpolated with the border.
TEST_F(ScannerFilesTest, ZMapFollowsTheLensDistortion)
{
    const int width = 8, height = 6;
    auto cloud = std::make_shared<qor::PointCloudImpl>(width, height, nullptr, false);
    for (int i = 0; i < width * height; ++i)
        cloud->PushPoint({0, 0, 500.0f, 0}, i);
    // Focal length 10 and first radial coefficient 1. Pixel (7, 5) lies 0.3 and 0.2 from the
    // centre (4, 3), so r² is 0.13 and the offsets grow by 1.13, giving (7.39, 5.26). Pixel (0, 0)
    // has r² 0.25 and lands at (-1, -0.75), outside the image.
    const cv::Mat image = SavedZMap(width, height, cloud, (cv::Mat_<float>(3, 3) << 10, 0, 4, 0, 10, 3, 0, 0, 1),
                                    (cv::Mat_<float>(4, 1) << 1, 0, 0, 0));
    ASSERT_EQ(image.size(), cv::Size(width, height));
    EXPECT_EQ(image.at<std::uint16_t>(3, 4), 500);
    EXPECT_EQ(image.at<std::uint16_t>(0, 0), 0);
    // Of the four neighbours only (7, 5) is inside, with weight 0.61 * 0.74 = 0.45, and 0.45 times
    // 500 is about 226. The tolerance leaves room for rounding of the sampling position.
    EXPECT_NEAR(image.at<std::uint16_t>(5, 7), 226, 10); // source (7.39, 5.26)
}

// A cloud computed with a resize factor of 2 has a point per 2 x 2 block of camera pixels: each
// pixel of the map takes the point of its block.
TEST_F(ScannerFilesTest, ZMapOfAReducedCloudFollowsTheCloudsGrid)
{
    const int width = 8, height = 6;
    auto cloud = std::make_shared<qor::PointCloudImpl>(width / 2, height / 2, nullptr, false);
    // 4 x 3 points with depths 100 to 111, all different, so a pixel that takes the wrong block is
    // noticed.
    for (int i = 0; i < width * height / 4; ++i)
        cloud->PushPoint({0, 0, 100.0f + i, 0}, i);
    const cv::Mat image = SavedZMap(width, height, cloud, (cv::Mat_<float>(3, 3) << 100, 0, 4, 0, 100, 3, 0, 0, 1),
                                    cv::Mat::zeros(4, 1, CV_32F));
    ASSERT_EQ(image.size(), cv::Size(width, height));
    // The divisions must round down separately. Pixel x 5, y 3 belongs to block column 2, row 1,
    // so it expects 100 + 1 * 4 + 2 = 106.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            EXPECT_EQ(image.at<std::uint16_t>(y, x), 100 + (y / 2) * (width / 2) + x / 2) << x << ", " << y;
}

TEST_F(ScannerFilesTest, ZMapWithoutCalibrationFailsWithoutAFile)
{
    // Stack and cloud are both present, which leaves the calibration as the one thing missing.
    Access::SetLoadedStack(*scanner, OneFrameStack(2, 2));
    Access::SetPointCloud(*scanner, MakeCloud(2, 2));
    EXPECT_EQ(Write(handle, "SaveZMap=" + dir.file("zmap.png")), -1000);
    EXPECT_FALSE(Exists(dir.file("zmap.png")));
}

TEST_F(ScannerFilesTest, CameraImageIsTheLastImageHandedOut)
{
    cv::Mat image(4, 5, CV_8U);
    // The values run from 1 to 229, so they fit 8 bits and are all different; a shifted or swapped
    // pixel shows up. PNG is lossless, which allows the exact comparison below.
    for (int i = 0; i < 20; ++i)
        image.at<std::uint8_t>(i) = std::uint8_t(i * 12 + 1);
    Access::SetCameraImage(*scanner, image);
    const std::string path = dir.file("camera.png");
    ASSERT_EQ(Write(handle, "SaveCameraImage=" + path), 0);
    const cv::Mat read = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), CV_8U);
    EXPECT_EQ(cv::countNonZero(read != image), 0);
}

TEST_F(ScannerFilesTest, ContainerHoldsTheStackAndBothSettingsTextsUnderASafeName)
{
    Access::SetLoadedStack(*scanner, OneFrameStack(2, 2));
    const auto settings = scanner->Device()->GetSettings();
    settings->SetUserSetting("general", "serialnumber", "12", true);
    // The order number becomes part of the file name, so one holding a path separator must be
    // refused with an exception instead of leading to another folder.
    for (const std::string order : {"../up", "a/b"}) {
        settings->SetUserSetting("general", "ordernumber", order, true);
        EXPECT_THROW(Access::SaveContainer(*scanner, dir.path().string()), qor::ExceptionImpl) << order;
    }
    settings->SetUserSetting("general", "ordernumber", "QX7", true);
    Access::SaveContainer(*scanner, dir.path().string());
    std::vector<std::string> files;
    // The recursive walk also returns folders, so a single entry shows that the refused names left
    // neither a file nor a subfolder here.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path().string()))
        files.push_back(entry.path().string());
    ASSERT_EQ(files.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // name is left open.
    EXPECT_EQ(std::filesystem::path(files[0]).filename().string().rfind("QX7_12_Container_", 0), 0u) << files[0];
    // The stack file, then the user and the factory settings texts.
    TempDir other;
    scanner->LoadedStack()->Save(other.file("stack"));
    std::string userText, factoryText;
    scanner->Device()->GetInfo(userText, "XML");
    scanner->Device()->GetInfo(factoryText, "XMLexpert");
    // Guards the comparison below: an empty text could be missing from the container unnoticed,
    // and two equal texts could be swapped.
    ASSERT_FALSE(userText.empty());
    ASSERT_NE(userText, factoryText);
    EXPECT_EQ(ReadText(files[0]), ReadText(other.file("stack")) + userText + factoryText);
}

// The analysis writes to a file of the test's folder.
class FadingTest : public LiveScannerTest {
protected:
    // path has its own initialiser and is therefore ready before this body runs, although it is
    // declared further down.
    FadingTest() { Access::SetFadingPath(*scanner, path); }

    void SetPowerRange(const std::string& min, const std::string& max)
    {
        settings->SetUserSetting("settings:ledpower", "min", min, false);
        settings->SetUserSetting("settings:ledpower", "max", max, false);
    }

    const std::string path = dir.file("FadingAnalysis.txt");
};

TEST_F(FadingTest, AppendsOneBlockPerLedPowerLevel)
{
    // The sweep starts at the maximum and goes down in steps of 2 while it stays within the range:
    // 15, 13, 11. The next value, 9, is below 10.
    SetPowerRange("10", "15");
    ASSERT_EQ(Write(handle, "SetExposureTime=1000"), 0);
    ASSERT_EQ(Write(handle, "AnalyzeFading"), 0);
    // The second run checks that results are appended: its three levels must follow the first
    // three in the same file.
    ASSERT_EQ(Write(handle, "AnalyzeFading"), 0);
    // Each level switches the LED off and sets its power before acquisition starts.
    const std::vector<SceneCamera::StartState> level = {{"15", false}, {"13", false}, {"11", false}};
    std::vector<SceneCamera::StartState> twice = level;
    twice.insert(twice.end(), level.begin(), level.end());
    EXPECT_EQ(camera->startedWith, twice);
    EXPECT_FALSE(camera->Grabbing());
    EXPECT_EQ(scanner->Status() & DeviceInterface::StatusAcquiring, 0u);
    std::istringstream lines(ReadText(path));
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    // Two runs of three levels, each with 2 header lines and 80 frame lines, make 492 lines.
    ASSERT_EQ(all.size(), 2u * 3 * 82);
    const double mean = cv::mean(camera->Image(1000, 0, true))[0];
    // Blocks 3 to 5 belong to the second run, so the level comes from block % 3. Block 4 starts at
    // line index 328 and expects 15 - 2 * 1 = 13.
    for (int block = 0; block < 6; ++block) {
        const std::size_t first = std::size_t(block) * 82;
        EXPECT_EQ(all[first], "LED Power: " + std::to_string(15 - 2 * (block % 3)));
        EXPECT_EQ(all[first + 1], "time \t avgIntensity: ");
        std::vector<long> times;
        for (std::size_t line = first + 2; line < first + 82; ++line) {
            const auto tab = all[line].find('\t');
            ASSERT_NE(tab, std::string::npos) << all[line];
            times.push_back(std::stol(all[line].substr(0, tab)));
            EXPECT_NEAR(std::stod(all[line].substr(tab + 1)), mean, 0.01);
        }
        // Counted from the level's own start: 80 frames 2 ms apart take at least 158 ms.
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << block;
        // Catches a clock that is not restarted: counted from the start of the sweep, the second
        // level would already begin at 158 ms or later.
        EXPECT_LT(times.front(), 158) << block;
        EXPECT_GE(times.back(), 158) << block;
    }
}

// The sweep runs the continuous grabber itself: a stack acquisition that runs is stopped first,
// and the scanner is left in camera-image mode with acquisition stopped.
TEST_F(FadingTest, StopsARunningStackAcquisitionFirst)
{
    SetPowerRange("15", "15"); // one level, at the minimum
    ASSERT_EQ(Write(handle, "SetCameraMode=1"), 0);
    ASSERT_EQ(Write(handle, "SetAcquisitionStart=1"), 0);
    // Makes sure that there is a running acquisition to stop; otherwise the checks after the sweep
    // would pass without showing anything.
    ASSERT_TRUE(live->stackGrabber->running);
    EXPECT_EQ(Write(handle, "AnalyzeFading"), 0);
    const std::string text = ReadText(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 82);
    EXPECT_FALSE(live->stackGrabber->running);
    EXPECT_FALSE(camera->Grabbing());
    EXPECT_FALSE(Access::AcquisitionRunning(*scanner));
    EXPECT_FALSE(Access::StackMode(*scanner));
}

TEST_F(FadingTest, TimesOutWithoutFrames)
{
    FramesWithin(kNoFrames);
    camera->delivers = false;
    // A sweep that gets no frames ends with -6 and leaves no file at all, not even the header
    // lines of the first level.
    EXPECT_EQ(Write(handle, "AnalyzeFading"), -6);
    EXPECT_FALSE(Exists(path));
}

using qortest::ScopedEnvironment;

// Two fake boards, each answering the discovery of one of two loopback addresses.
class ListDevicesTest : public ::testing::Test {
protected:
    ListDevicesTest()
    {
        // Each board answers just one local address, so the order of the answers shows the order
        // in which the addresses were asked. The ports come from the boards themselves and reach
        // the listing through the environment, which must be set before List is called.
        first.SetDiscoveryPeer("127.0.0.1");
        second.SetDiscoveryPeer("127.0.0.2");
        first.SetDiscoveryAnswers({firstAnswer});
        second.SetDiscoveryAnswers({secondAnswer});
        environment.Set("QOR_BOARD_BROADCAST", "127.0.0.1");
        environment.Set("QOR_BOARD_DISCOVERY_PORT", std::to_string(first.DiscoveryPort()));
        environment.Set("QOR_BOARD_MORE_DISCOVERY_TARGETS", "127.0.0.1:" + std::to_string(second.DiscoveryPort()));
        environment.Set("QOR_BOARD_LOCAL_DISCOVERY_PORT", "0");
        environment.Set("QOR_BOARD_LOCAL_ADDRESSES", "127.0.0.1,127.0.0.2");
        environment.Set("QOR_BOARD_LISTING_TIMEOUT_MS", "3000"); // returns as soon as a board answers
    }

    // Calls the interface with a null handle, as listing needs no connection. The buffer is one
    // byte longer than the size announced, and that last '#' must survive. On any result but 0 the
    // answer is cleared, so no text from an earlier call remains.
    int List(const std::string& command, std::string& answer, int size = 4096)
    {
        std::vector<char> buffer(std::size_t(size) + 1, '#');
        const int result = Mirelta3D_ReadData(nullptr, command.c_str(), buffer.data(), size);
        answer = result == 0 ? std::string(buffer.data()) : std::string();
        EXPECT_EQ(buffer[std::size_t(size)], '#') << "written past the buffer";
        return result;
    }

    const std::string firstAnswer = sim::FakeNetworkBoard::DiscoveryAnswer("11111", "127.0.0.1", "4001");
    const std::string secondAnswer = sim::FakeNetworkBoard::DiscoveryAnswer("22222", "127.0.0.1", "4002");
    sim::FakeNetworkBoard first;
    sim::FakeNetworkBoard second;
    // Declared last and so destroyed first, before the boards whose ports it refers to.
    ScopedEnvironment environment;
};

TEST_F(ListDevicesTest, ListsTheBoardsOfEveryLocalAddressInOrder)
{
    std::string answer;
    ASSERT_EQ(List("ListDevices", answer), 0);
    EXPECT_EQ(answer, firstAnswer + secondAnswer);
    // An address after the command restricts the listing to it, so the first board's answer is
    // absent.
    ASSERT_EQ(List("ListDevices=127.0.0.2", answer), 0);
    EXPECT_EQ(answer, secondAnswer);
}

TEST_F(ListDevicesTest, AnswersThatDoNotFitTheBufferAreNotCopied)
{
    std::string answer;
    // The extra byte is for the terminating zero. One byte less must give -13, and the exact size
    // must succeed.
    const int exact = int(firstAnswer.size() + secondAnswer.size() + 1);
    EXPECT_EQ(List("ListDevices", answer, exact - 1), -13);
    ASSERT_EQ(List("ListDevices", answer, exact), 0);
    EXPECT_EQ(answer, firstAnswer + secondAnswer);
}

TEST_F(ListDevicesTest, TheConfiguredTimeOutBoundsASilentAddress)
{
    // One board has no answer and the other waits 500 ms against a limit of 20 ms, so neither
    // address delivers in time. That is no error: the result is 0 with an empty text, and as the
    // buffer was filled with '#', the terminating zero must have been written.
    first.SetDiscoveryAnswers({});
    environment.Set("QOR_BOARD_LISTING_TIMEOUT_MS", "20");
    second.SetDiscoveryDelay(std::chrono::milliseconds(500));
    std::string answer;
    ASSERT_EQ(List("ListDevices", answer), 0);
    EXPECT_EQ(answer, "");
}

} // namespace
} // namespace qortest::periphery
