#pragma once

// The umbrella header an application includes.
#include "qor/Export.h"
#include "qor/IException.h"
#include "qor/Instance.h"
#include "qor/Types.h"
