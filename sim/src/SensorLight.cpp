/*
 * Keeps the LED state set by two kinds of board command, text pairs or raw bytes, and turns it
 * into the brightness and projector factors of one frame. Commands it does not know leave the
 * state alone.
 */
#include "sim/SensorLight.h"

#include <cmath>
#include <cstdlib>

namespace sim {

void SensorLight::OnBoardCommand(const std::string& name, const std::string& value)
{
    if (name == "SetLED")
        ledOn_ = value != "0";
    else if (name == "SetLEDPower")
        ledPower_ = std::strtod(value.c_str(), nullptr);
}

void SensorLight::OnRegisterCommand(const std::vector<std::uint8_t>& command)
{
    if (command.size() != 3)
        return;
    if (command[0] == 0x10 && command[1] == 0xFF && (command[2] == 0x01 || command[2] == 0x02))
        ledOn_ = command[2] == 0x01;
    else if (command[0] == 0xA0 && command[1] == 0x00)
        ledPower_ = command[2];
}

FrameLight SensorLight::For(bool triggered, double exposureUs, double gainDb) const
{
    FrameLight light;
    // 20 dB of gain multiplies the brightness by 10; an exposure of zero or less counts as the
    // reference exposure.
    const double exposure = exposureUs > 0.0 ? exposureUs / kReferenceExposureUs : 1.0;
    light.brightness = exposure * std::pow(10.0, gainDb / 20.0);
    light.projector = triggered || ledOn_ ? ledPower_ / kReferenceLedPower : 0.0;
    return light;
}

} // namespace sim
