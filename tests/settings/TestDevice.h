#pragma once

#include <string>
#include <utility>
#include <vector>

#include "device/DeviceImpl.h"

namespace qortest {

// A device that records the camera settings forwarded to it.
class TestDevice : public qor::DeviceImpl {
public:
    TestDevice()
    {
        for (const char* name : {"ExposureTime", "Autoexposure", "Brightness", "Gain", "LEDPWM"})
            SetSettingHandler(name, [this, name](const std::string& value) { received.emplace_back(name, value); });
    }

    bool Connected() const override { return connected; }

    bool connected = true;
    std::vector<std::pair<std::string, std::string>> received;
};

// A device of a kind that is not the library's device base.
class ForeignDevice : public qor::IDevice {
public:
    bool Connected() const override { return true; }
};

} // namespace qortest
