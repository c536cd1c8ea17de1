#pragma once

// The umbrella header an application includes: every public interface and shared type.
#include "qor/Export.h"
#include "qor/IDevice.h"
#include "qor/IException.h"
#include "qor/IFrame.h"
#include "qor/IFrameReadyEventListener.h"
#include "qor/IImageStack.h"
#include "qor/IImageStackAverage.h"
#include "qor/IKernel.h"
#include "qor/IPointCloud.h"
#include "qor/IPointCloudProcessor.h"
#include "qor/ISensorDB.h"
#include "qor/ISettings.h"
#include "qor/Instance.h"
#include "qor/RefPlaneSubstructor.h"
#include "qor/Types.h"
