// Writes the seed corpus of every fuzz target with the library's own writers and the simulator:
// make_seeds FOLDER makes FOLDER/<target>/ with a few valid inputs each.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <opencv2/core.hpp>

#include "core/FrameCVImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/FakeNetworkBoard.h"
#include "sim/SensorDatabaseWriter.h"

namespace fs = boost::filesystem;

namespace {

// A folder that already exists is accepted, so several seeds can go to one target and the program
// can run again on the same root.
fs::path TargetFolder(const fs::path& root, const char* target)
{
    const fs::path folder = root / target;
    fs::create_directories(folder);
    return folder;
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    // The whole string is written by its length, so zero bytes inside it, as in the board replies,
    // reach the file.
    out << text;
}

// A small stack of frames of the given OpenCV type with a gradient in them.
qor::ImageStackImpl SmallStack(int frames, int cvType)
{
    qor::ImageStackImpl stack;
    // The required count equals the number of frames pushed below.
    stack.SetFramesRequired(static_cast<std::uint32_t>(frames));
    stack.SetSerial(20000001);
    for (int i = 0; i < frames; ++i) {
        cv::Mat image(4, 6, cvType);
        for (int r = 0; r < image.rows; ++r)
            for (int c = 0; c < image.cols; ++c)
                image.at<std::uint8_t>(r, c * static_cast<int>(image.elemSize())) =
                    static_cast<std::uint8_t>(16 * i + 3 * r + c);
        stack.Push(std::make_shared<qor::FrameCVImpl>(image));
    }
    stack.GetReadyMat(0);
    return stack;
}

void ImageStackSeeds(const fs::path& root)
{
    const fs::path files = TargetFolder(root, "image_stack_file");
    const fs::path streams = TargetFolder(root, "image_stack_stream");
    const int types[] = {CV_8UC1, CV_16UC1};
    for (int type : types) {
        const std::string name = type == CV_8UC1 ? "8bit" : "16bit";
        SmallStack(3, type).Save((files / (name + ".stack")).string());
        // Two stacks go back to back into one stream because the stream target loads twice from
        // the same position onward. Their frame counts differ, 2 then 3, so the second load cannot
        // rely on the first one's count.
        std::ofstream out((streams / (name + ".stacks")).string(), std::ios::binary | std::ios::trunc);
        SmallStack(2, type).Save(out);
        SmallStack(3, type).Save(out);
    }
}

void HdrStackSeeds(const fs::path& root)
{
    qor::HdrImageStackImpl merged;
    merged.Clear();
    // This count, the two entries in each parameter list and the two pushes below belong together;
    // change them as one.
    merged.SetStacksRequired(2);
    merged.setAcquisitionParams({"1000", "4000"}, {"0", "6"});
    merged.PushStack(std::make_shared<qor::ImageStackImpl>(SmallStack(3, CV_16UC1)));
    merged.PushStack(std::make_shared<qor::ImageStackImpl>(SmallStack(3, CV_16UC1)));
    merged.Save((TargetFolder(root, "hdr_stack_file") / "merged").string());
}

void SettingsSeeds(const fs::path& root)
{
    qor::SensorSettingsImpl settings;
    settings.Save((TargetFolder(root, "settings_file") / "SensorSettings.xml").string());
    // One folder serves both kinds of text, since the target hands every input to the user reader
    // and then to the factory reader.
    const fs::path texts = TargetFolder(root, "device_text");
    WriteText(texts / "user.xml", settings.GetSensorSettingsBuffer());
    WriteText(texts / "factory.xml", settings.GetFactorySettingsBuffer());
    WriteText(texts / "sim.xml", sim::DeviceSettingsText(sim::SimSensor()));
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WorkingDirectoryAndDarkImageSeeds(const fs::path& root)
{
    WriteText(TargetFolder(root, "volume_xml") / "volume.xml",
              "<cube><min_x>-150</min_x><min_y>-125</min_y><min_z>400</min_z>"
              "<max_x>150</max_x><max_y>125.5</max_y><max_z>600</max_z></cube>\n");
    // rows 4, columns 6, the exact byte count, then 24 values.
    std::vector<std::uint8_t> dark = {3, 5, 0};
    // The target turns the three leading bytes into 1 + 3 = 4 rows, 1 + 5 = 6 columns and 4 * 6 *
    // 2 + 0 = 48 bytes, which these 24 low-byte-first pairs fill exactly. For i = 17 the low byte
    // is 272 cut to 16 and the high byte is 2, giving 528.
    for (int i = 0; i < 24; ++i) {
        dark.push_back(static_cast<std::uint8_t>(16 * i));
        dark.push_back(static_cast<std::uint8_t>(i % 3));
    }
    WriteBytes(TargetFolder(root, "dark_image") / "dark.bin", dark);
    WriteText(TargetFolder(root, "offset_txt") / "offset.txt", "12\n");
}

void SensorDatabaseSeeds(const fs::path& root)
{
    const sim::SimSensor sensor;
    sim::SensorDatabaseContent tagged = sim::SimSensorDatabase(sensor);
    tagged.correction = sim::UniformCorrection(sim::GridOver(sensor, 3, 3, 2), 0.1, -0.2, 0.3);
    WriteBytes(TargetFolder(root, "sensor_database_xml") / "tagged.bin", sim::BuildSensorDatabase(tagged));

    // The copy keeps the correction set above, so plain.bin still carries one; only the tag and
    // the settings text go, to suit the target that loads without a settings text.
    sim::SensorDatabaseContent plain = tagged;
    plain.tagged = false;
    plain.settingsText.clear();
    const fs::path folder = TargetFolder(root, "sensor_database");
    WriteBytes(folder / "plain.bin", sim::BuildSensorDatabase(plain));
    // plain is changed in place, so plain.bin has to be written before this point.
    plain.version = 0;
    plain.correction.reset();
    WriteBytes(folder / "version0.bin", sim::BuildSensorDatabase(plain));
}

void PointCloudSeeds(const fs::path& root)
{
    std::vector<std::uint16_t> intensities(12);
    // The largest value is 5000 * 11 = 55000, which still fits 16 bits.
    for (std::size_t i = 0; i < intensities.size(); ++i)
        intensities[i] = static_cast<std::uint16_t>(5000 * i);
    qor::PointCloudImpl cloud(4, 3, std::make_shared<qor::FrameCVImpl>(4, 3, intensities.data(), CV_16U), false);
    // The reference is to the cloud's own point vector, so the assignments below change the cloud
    // itself.
    std::vector<qor::Point3d>& points = cloud;
    // Only even indices are set, for example point 2 to (2, -1, 102); odd ones keep what the
    // constructor gave them, so the files mix both.
    for (std::size_t i = 0; i < points.size(); i += 2)
        points[i] = {float(i), -0.5f * float(i), 100.0f + float(i), 0.0f};
    const struct {
        const char* target;
        qor::PointCloudFormat format;
    } seeds[] = {{"point_cloud_pcm", qor::PCM},
                 {"point_cloud_asc", qor::ASC},
                 {"point_cloud_asc", qor::ASCPlusIValidOnly},
                 {"point_cloud_bin", qor::BIN},
                 {"point_cloud_sd2", qor::SD2}};
    // The format number in the file name keeps the two ASC variants apart, as they share a folder.
    for (const auto& seed : seeds)
        cloud.Save((TargetFolder(root, seed.target) / ("format" + std::to_string(seed.format))).string(), seed.format);
    // A handmade text adds what the loop above does not ask for: tabs and spaces as separators,
    // and a line holding a lone NaN.
    WriteText(TargetFolder(root, "point_cloud_asc") / "headerless.asc", "1.5\t2\t3\nNaN\n4 5 6\n");
}

// Board replies: a discovery answer behind its two-byte length, then a reply stream that satisfies
// the command sequence of the target.
void BoardReplySeeds(const fs::path& root)
{
    const std::string answer = sim::FakeNetworkBoard::DiscoveryAnswer("12345", "127.0.0.1", "1");
    std::string container(16, '\0');
    container[8] = 0x02, container[9] = 0x01, container[10] = 0x1A, container[11] = 0x03;
    // The container comes to 16 + 9 + 5 = 30 bytes, and the size announced in the replies is taken
    // from it, so its content can change without breaking the transfer.
    container += "<device/>";
    container += std::string(5, '\0');
    // The replies are played in order, so they must follow the order of the target's commands.
    // After each "Size=N" line come exactly N raw bytes and then "OK", with no separator between
    // them.
    const std::string replies =
        "41.5\rOK\r1001\rOK\rHeartbeat=1\rHeartbeat=done\rOK\rSize=" + std::to_string(container.size()) + "\r" +
        container + "OK\rSize=4\rabcdOK\r" + "Size=2\rxyOK\rOK\r1A2B\rOK\rOK\rOK\rOK\r";
    std::string seed;
    // Low byte first, as the target reads it back with data[0] | data[1] << 8: a length of 300
    // becomes 0x2C, 0x01. A wrong length would shift the split between answer and replies.
    seed.push_back(static_cast<char>(answer.size() & 0xFF));
    seed.push_back(static_cast<char>(answer.size() >> 8));
    WriteText(TargetFolder(root, "board_replies") / "session", seed + answer + replies);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_seeds FOLDER\n";
        return 2;
    }
    // No two of the calls below write to the same target folder, so one can be added or dropped
    // without touching the others' files.
    const fs::path root = argv[1];
    ImageStackSeeds(root);
    HdrStackSeeds(root);
    SettingsSeeds(root);
    SensorDatabaseSeeds(root);
    WorkingDirectoryAndDarkImageSeeds(root);
    PointCloudSeeds(root);
    BoardReplySeeds(root);
    return 0;
}
