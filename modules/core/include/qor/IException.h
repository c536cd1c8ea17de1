#pragma once

#include "qor/Export.h"
#include "qor/Types.h"

namespace qor {

// The one error interface of the library: a code and its text.
class QOR_API IException {
public:
    virtual ~IException() = default;
    virtual ErrorType type() const = 0;
    virtual const char* description() const = 0;
    virtual const char* what() const noexcept = 0;
};

} // namespace qor
