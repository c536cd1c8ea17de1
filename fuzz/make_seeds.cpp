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
#include "settings/SensorSettingsImpl.h"
#include "sim/SensorDatabaseWriter.h"

namespace fs = boost::filesystem;

namespace {

fs::path TargetFolder(const fs::path& root, const char* target)
{
    const fs::path folder = root / target;
    fs::create_directories(folder);
    return folder;
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

// A small stack of frames of the given OpenCV type with a gradient in them.
qor::ImageStackImpl SmallStack(int frames, int cvType)
{
    qor::ImageStackImpl stack;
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
        std::ofstream out((streams / (name + ".stacks")).string(), std::ios::binary | std::ios::trunc);
        SmallStack(2, type).Save(out);
        SmallStack(3, type).Save(out);
    }
}

void HdrStackSeeds(const fs::path& root)
{
    qor::HdrImageStackImpl merged;
    merged.Clear();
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

void SensorDatabaseSeeds(const fs::path& root)
{
    const sim::SimSensor sensor;
    sim::SensorDatabaseContent tagged = sim::SimSensorDatabase(sensor);
    tagged.correction = sim::UniformCorrection(sim::GridOver(sensor, 3, 3, 2), 0.1, -0.2, 0.3);
    WriteBytes(TargetFolder(root, "sensor_database_xml") / "tagged.bin", sim::BuildSensorDatabase(tagged));

    sim::SensorDatabaseContent plain = tagged;
    plain.tagged = false;
    plain.settingsText.clear();
    const fs::path folder = TargetFolder(root, "sensor_database");
    WriteBytes(folder / "plain.bin", sim::BuildSensorDatabase(plain));
    plain.version = 0;
    plain.correction.reset();
    WriteBytes(folder / "version0.bin", sim::BuildSensorDatabase(plain));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_seeds FOLDER\n";
        return 2;
    }
    const fs::path root = argv[1];
    ImageStackSeeds(root);
    HdrStackSeeds(root);
    SettingsSeeds(root);
    SensorDatabaseSeeds(root);
    return 0;
}
