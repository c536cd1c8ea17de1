#pragma once

// Our own stand-in for the FlyCapture2 camera SDK: the types the library uses.
#include "FlyCapture2Error.h"
#include "FlyCapture2Image.h"
