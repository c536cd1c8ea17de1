#pragma once

#include "qor/Export.h"
#include "qor/IFrame.h"
#include "qor/Instance.h"

namespace qor {

// Receives every camera frame of a device, on the camera SDK's delivery thread. A device holds
// its listener as a plain pointer and does not own it: whoever registers a listener clears it on
// the device before the listener dies.
class QOR_API IFrameReadyEventListener : public Instance {
public:
    virtual void OnFrameReady(const IFramePtr& frame) = 0;
};

} // namespace qor
