// A "device" text of user settings and of factory settings, as a board sends them.
#include <string>

#include "FuzzInput.h"
#include "settings/SensorSettingsImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    qor::SensorSettingsImpl settings;
    qorfuzz::ExpectRefusalOrSuccess([&] { settings.SetUserSettings(text); });
    qorfuzz::ExpectRefusalOrSuccess([&] { settings.SetFactorySettings(text); });
    return 0;
}
