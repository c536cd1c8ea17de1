#pragma once

#include "device/TickCount.h"

// The scanner interface's millisecond clock for its processing-time logs: the grabbers' clock,
// unsigned 32-bit and wrapping.
using qor::GetTickCount;
