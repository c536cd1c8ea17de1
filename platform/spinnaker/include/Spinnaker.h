#pragma once

// Our own stand-in for the Spinnaker camera SDK over the simulated camera bus: the system and its
// camera list, cameras with their node maps, images, image events and the SDK's exception.
#include "SpinnakerCamera.h"
#include "SpinnakerException.h"
#include "SpinnakerGenApi.h"
#include "SpinnakerImage.h"
#include "SpinnakerSystem.h"
#include "simcam/SpinnakerFeatures.h"

namespace Spinnaker {
// The node name of each camera feature role.
namespace feature = simcam::feature;
} // namespace Spinnaker
