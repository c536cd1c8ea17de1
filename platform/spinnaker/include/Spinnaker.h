#pragma once

// Our own stand-in for the Spinnaker camera SDK: the types the library uses.
#include "SpinnakerException.h"
#include "SpinnakerImage.h"
