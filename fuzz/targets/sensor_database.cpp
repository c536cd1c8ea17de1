// A sensor database file without a settings text.
#include "FuzzInput.h"
#include "settings/SensorSettingsImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::InputFile input(data, size, "sensordatabase.bin");
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::SensorSettingsImpl settings;
        settings.SensorDatabase()->Load(input.path(), false);
    });
    return 0;
}
