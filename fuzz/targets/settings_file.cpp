// An internal settings file loaded into a settings object.
#include "FuzzInput.h"
#include "settings/SensorSettingsImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::InputFile input(data, size, "SensorSettings.xml");
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::SensorSettingsImpl settings;
        settings.Load(input.path());
    });
    return 0;
}
