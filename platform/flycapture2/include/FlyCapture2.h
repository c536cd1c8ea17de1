#pragma once

// Our own stand-in for the FlyCapture2 camera SDK, over the simulated camera bus.
#include "FlyCapture2BusManager.h"
#include "FlyCapture2Camera.h"
#include "FlyCapture2CameraBase.h"
#include "FlyCapture2Defs.h"
#include "FlyCapture2Error.h"
#include "FlyCapture2GigECamera.h"
#include "FlyCapture2Image.h"
