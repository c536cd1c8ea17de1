#pragma once

#include "qor/Export.h"

namespace qor {

// Root of every object the kernel creates and the object C API hands out; a handle is the
// address of this base.
class QOR_API Instance {
public:
    virtual ~Instance() = default;
};

} // namespace qor
