#pragma once

#include "settings/SensorSection.h"

namespace qor {

// The built-in settings trees of a sensor.

// Internal tree, root "SensorSettings": CameraSettings, Processing (15 sub-sections),
// StackAcquisition, CommandAddress, Test.
SensorSection::Ptr MakeInternalDefaults();
// Appends the user sections "network" and "settings" with their parameter sections to root.
void AddUserDefaults(const SensorSection::Ptr& root);
// User tree, root "device".
SensorSection::Ptr MakeUserDefaults();
// Factory tree, root "factory": factory (calib, camera, stack acquisition modes), general, and the
// user sections.
SensorSection::Ptr MakeFactoryDefaults();

} // namespace qor
