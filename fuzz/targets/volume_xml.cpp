// A "volume.xml" in the working directory, read while a sensor database loads.
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "FuzzInput.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/SensorDatabaseWriter.h"

namespace {

// A private working directory holding one valid database; each input becomes its volume.xml.
struct WorkingDirectory {
    WorkingDirectory()
    {
        sim::SensorDatabaseContent content = sim::SimSensorDatabase();
        content.tagged = false;
        content.settingsText.clear();
        const std::vector<std::uint8_t> bytes = sim::BuildSensorDatabase(content);
        database = std::make_unique<qorfuzz::InputFile>(bytes.data(), bytes.size(), "sensordatabase.bin");
        if (chdir(database->folder().c_str()) != 0)
            std::abort();
    }
    std::unique_ptr<qorfuzz::InputFile> database;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static WorkingDirectory directory;
    {
        std::ofstream out("volume.xml", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::SensorSettingsImpl settings;
        settings.SensorDatabase()->Load(directory.database->path(), false);
        qor::Point3d min, max;
        settings.SensorDatabase()->BoudingBox(min, max);
    });
    return 0;
}
