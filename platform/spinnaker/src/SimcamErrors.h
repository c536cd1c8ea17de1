#pragma once

#include <string>

#include "simcam/NodeStore.h"
#include "simcam/Types.h"

namespace Spinnaker::detail {

// Turns a failing simulated camera result into the SDK's exception; Ok and Incomplete return.
void Check(simcam::Status status, const std::string& operation);
void Check(simcam::NodeStatus status, const std::string& node);

} // namespace Spinnaker::detail
