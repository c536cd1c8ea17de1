// A sensor database file that carries its settings text, applied to the owning settings.
#include "FuzzInput.h"
#include "settings/SensorSettingsImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::InputFile input(data, size, "sensordatabase.bin");
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::SensorSettingsImpl settings;
        settings.SensorDatabase()->Load(input.path(), true);
    });
    return 0;
}
