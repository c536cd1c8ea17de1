// A "volume.xml" in the working directory, read while a sensor database loads.
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/SensorDatabaseWriter.h"

namespace {

// The simulated sensor's database without a settings text, written once.
std::string DatabaseFile(const qorfuzz::PrivateWorkingDirectory& directory)
{
    sim::SensorDatabaseContent content = sim::SimSensorDatabase();
    content.tagged = false;
    content.settingsText.clear();
    const std::vector<std::uint8_t> bytes = sim::BuildSensorDatabase(content);
    directory.WriteFile("sensordatabase.bin", bytes.data(), bytes.size());
    return (directory.folder() / "sensordatabase.bin").string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const qorfuzz::PrivateWorkingDirectory directory;
    static const std::string database = DatabaseFile(directory);
    directory.WriteFile("volume.xml", data, size);
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::SensorSettingsImpl settings;
        settings.SensorDatabase()->Load(database, false);
        qor::Point3d min, max;
        settings.SensorDatabase()->BoudingBox(min, max);
    });
    return 0;
}
