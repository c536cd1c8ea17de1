#pragma once

#include "qor/Export.h"
#include "qor/Instance.h"

namespace qor {

// A camera with its sensor board.
class QOR_API IDevice : public Instance {
public:
    // True while the device is connected.
    virtual bool Connected() const = 0;
};

} // namespace qor
