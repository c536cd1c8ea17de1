/*
 * Supplies two devices for tests without hardware. One passes a table of handlers to its base
 * class and notes each setting that reaches them; the other implements the device interface
 * directly, with zeros, empty values and calls that do nothing.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/StubDevice.h"

namespace qortest {

// A device that records the camera settings forwarded to it.
class TestDevice : public StubDevice {
public:
    TestDevice() : StubDevice(qor::SerialPort::DeviceVendor::Dummy, RecordingHandlers()) {}

    // Pairs of setting name and value in order of arrival. Repeated settings are kept, so a test
    // can count them.
    std::vector<std::pair<std::string, std::string>> received;

private:
    SettingHandlers RecordingHandlers()
    {
        SettingHandlers handlers;
        // The handlers keep name as a plain pointer, which stays valid after the loop because
        // string literals live as long as the program.
        for (const char* name : {"ExposureTime", "Autoexposure", "Brightness", "Gain", "LEDPWM"})
            handlers[name] = [this, name](const std::string& value) { received.emplace_back(name, value); };
        return handlers;
    }
};

// A device of a kind that is not the library's device base.
class ForeignDevice : public EmptyKindSlots<qor::IDevice> {
public:
    std::uint32_t Serial() const override { return 0; }
    double MaxExposureTime() const override { return 0.0; }
    double MinExposureTime() const override { return 0.0; }
    // Returns a null pointer, so code that accepts any device has to cope with one that has no
    // settings.
    std::shared_ptr<qor::ISettings> GetSettings() override { return {}; }
    void SetSettings(const std::shared_ptr<qor::ISettings>&) override {}
    qor::CamSettings GetCamSettings() override { return {}; }
    void SetCamSettings(const std::string&, const qor::CamSettings&) override {}
    void SetOnStackFinished(const std::function<void(unsigned int)>&) override {}
    void SetupMode() override {}
    void GetStreamBufferStatistics(qor::SpinStreamBufferDiagnostics&) override {}
    void SendSpCommandWithValue(std::uint32_t, unsigned char) override {}
};

} // namespace qortest
