#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/StackRenderer.h"

namespace sim {

// The camera's exposure and the board's LED as they set a frame's light: brightness in
// proportion to exposure time and to the gain's amplitude ratio, projector light in proportion to
// the LED power. A stack is projected whatever the LED switch (the board lights the projector for
// its sequence); a free-running frame is lit only while the LED is switched on, and ambient light
// is there either way.
class SensorLight {
public:
    static constexpr double kReferenceExposureUs = 10000.0; // the camera's own default exposure time
    static constexpr double kReferenceLedPower = 16.0;      // the library's default LED power

    // Board commands: "SetLED" with "0" or "1", "SetLEDPower" with the power in decimal.
    void OnBoardCommand(const std::string& name, const std::string& value);
    // Register-board commands: 10 FF 01 (LED on), 10 FF 02 (LED off), A0 00 and the power byte.
    void OnRegisterCommand(const std::vector<std::uint8_t>& command);
    // The light of a frame taken with this exposure time (0: the reference) and gain.
    FrameLight For(bool triggered, double exposureUs, double gainDb) const;

private:
    bool ledOn_ = true;
    double ledPower_ = kReferenceLedPower;
};

} // namespace sim
