// Multi-exposure acquisition and the remaining write commands of the acquisition group.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/HdrImageStackImpl.h"
#include "device/DeviceImpl.h"
#include "qor/IImageStack.h"
#include "scanner/DeviceInterface.h"
#include "scanner/NumberText.h"

namespace {

const char* const kMultiExposureEnabledSection = "settings:MultiExposureEnabled";
const char* const kMultiExposureNumberSection = "settings:MultiExposureNumber";
const auto kMultiExposureEnabled = static_cast<PropertyId>(12);
const auto kMultiExposureNumber = static_cast<PropertyId>(18);
constexpr std::int32_t kListEntries = 5;

// The position (0 to 4) of a command among the five of its list, when it is one of them.
std::optional<std::size_t> ListEntry(SetCmds id, SetCmds first)
{
    const auto offset = static_cast<std::int32_t>(id) - static_cast<std::int32_t>(first);
    if (offset < 0 || offset >= kListEntries)
        return std::nullopt;
    return static_cast<std::size_t>(offset);
}

// A count text as the multi-exposure commands read it: decimal, cut to 8 bits.
std::uint8_t CountOf(const std::string& text)
{
    return static_cast<std::uint8_t>(std::stoi(text));
}

// The exposure list grown to count entries: a list that was empty is spread evenly over the
// exposure range (of the current stack mode), otherwise new entries take the current exposure.
std::vector<std::string> GrownExposureTimes(const std::vector<std::string>& times, std::size_t count,
                                            const Properties& exposure)
{
    std::vector<std::string> grown = times;
    if (grown.size() >= count)
        return grown;
    if (grown.empty() && count >= 2) {
        const auto lo = static_cast<std::uint32_t>(std::stoi(exposure.min));
        const auto hi = static_cast<std::uint32_t>(std::stoi(exposure.max));
        const std::uint32_t step = (hi - lo) / static_cast<std::uint32_t>(count - 1);
        for (std::size_t i = 0; i < count; ++i)
            grown.push_back(std::to_string(lo + static_cast<std::uint32_t>(i) * step));
    } else {
        grown.resize(count, exposure.current);
    }
    return grown;
}

// The range test of a property, then the value into its user setting and the property: false,
// and nothing stored, when it is out of range.
bool StoreInRange(PropertyModel& properties, qor::ISettings& settings, PropertyId property, const char* section,
                  const std::string& value)
{
    if (!properties.CheckValueInRange(property, value))
        return false;
    settings.SetUserSetting(section, "current", value, false);
    properties.SetCurrent(property, value);
    return true;
}

} // namespace

std::optional<int> DeviceInterface::multiExposureWrite(SetCmds id, const std::string& value)
{
    if (const auto entry = ListEntry(id, SetCmds::SetMultiExposureTime1))
        return setMultiExposureEntry(PropertyId::ExposureTime, multiExposureTimes_, *entry, value);
    if (const auto entry = ListEntry(id, SetCmds::SetMultiExposureGain1))
        return setMultiExposureEntry(PropertyId::Gain, multiExposureGains_, *entry, value);
    switch (id) {
    case SetCmds::SetMultiExposureEnabled:
        return setMultiExposureEnabled(value);
    case SetCmds::SetMultiExposureNumber:
        return setMultiExposureNumber(value);
    case SetCmds::SetPointCloudFormat:
        pointCloudFormat_.Set(value);
        return 0;
    case SetCmds::SetCameraImageDistortion:
        if (value != "normal" && value != "undistorted")
            return -12;
        distortionMode_ = value == "undistorted" ? 1 : 0;
        return 0;
    case SetCmds::SetHardwareAcceleration:
        Device()->GetSettings()->Set("Processing:HardwareAcceleration", value);
        return 0;
    case SetCmds::SetGenPar:
        Device()->GetSettings()->Set("Test:GenParam", value);
        return 0;
    case SetCmds::SetTemperatureLoggingEnabled:
        return setTemperatureLogging(value);
    default:
        return std::nullopt;
    }
}

int DeviceInterface::triggerMultiExposureStacks()
{
    // Point-cloud calls find no HDR stack until this one is merged completely.
    hdrStack_.Set(nullptr);
    const auto hdr = std::make_shared<qor::HdrImageStackImpl>();
    const std::uint8_t count = CountOf(Device()->GetSettings()->Get("CameraSettings:MultiExposureNumber"));
    hdr->SetStacksRequired(count);
    const auto times = multiExposureTimes_.Get();
    const auto gains = multiExposureGains_.Get();
    if (count > times.size() || count > gains.size())
        return -12;
    hdr->setAcquisitionParams(times, gains);
    for (std::size_t i = 0; i < count; ++i) {
        // A stack is merged only with the exposure and gain its factor was computed for.
        if (handleWriteCommand(SetCmds::SetExposureTime, times[i]) != 0 ||
            handleWriteCommand(SetCmds::SetGain, gains[i]) != 0)
            return -12;
        const auto stack = StackGrabber().Grab(false);
        if (!stack)
            return -101;
        hdr->PushStack(stack);
    }
    hdrStack_.Set(hdr);
    return 0;
}

int DeviceInterface::setMultiExposureEnabled(const std::string& value)
{
    const auto settings = Device()->GetSettings();
    if (!StoreInRange(properties_, *settings, kMultiExposureEnabled, kMultiExposureEnabledSection, value))
        return -12;
    const bool on = CountOf(value) != 0;
    StackGrabber().setHdrMode(on);
    if (!on)
        hdrStack_.Set(nullptr);
    settings->ApplySettings(false);
    return 0;
}

int DeviceInterface::setMultiExposureNumber(const std::string& value)
{
    const auto settings = Device()->GetSettings();
    if (!StoreInRange(properties_, *settings, kMultiExposureNumber, kMultiExposureNumberSection, value))
        return -12;
    const std::size_t count = CountOf(value);
    const Properties exposure = properties_.Property(PropertyId::ExposureTime);
    multiExposureTimes_.Update(
        [&](std::vector<std::string>& times) { times = GrownExposureTimes(times, count, exposure); });
    const std::string gain = properties_.Property(PropertyId::Gain).current;
    multiExposureGains_.Update([&](std::vector<std::string>& gains) {
        for (std::size_t i = gains.size(); i < count; ++i)
            gains.push_back(gain);
    });
    settings->ApplySettings(false);
    return 0;
}

int DeviceInterface::setMultiExposureEntry(PropertyId property, Guarded<std::vector<std::string>>& list,
                                           std::size_t entry, const std::string& value)
{
    if (!properties_.CheckValueInRange(property, value))
        return -12;
    list.Update([&](std::vector<std::string>& texts) {
        if (texts.size() <= entry)
            texts.resize(entry + 1);
        texts[entry] = value;
    });
    return 0;
}

// The offline device has no board link: there is no temperature file to switch.
int DeviceInterface::setTemperatureLogging(const std::string& value)
{
    if (const auto link = DeviceBase(Device()).GetSerialPort())
        link->setTemperatureLoggingEnabled(value != "0");
    return 0;
}
