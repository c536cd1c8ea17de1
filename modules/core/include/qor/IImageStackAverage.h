#pragma once

#include <memory>

#include "qor/Export.h"
#include "qor/IImageStack.h"

namespace qor {

// Averages plain image stacks of one geometry frame by frame into 16-bit OpenCV-matrix frames.
class QOR_API IImageStackAverage {
public:
    virtual ~IImageStackAverage() = default;
    // Adds a stack to the sums; one that does not match the first stack throws.
    virtual void Add(const IImageStackPtr& stack) = 0;
    // Forgets every stack added.
    virtual void Clear() = 0;
    // A new ready stack of the averages; more stacks may be added afterwards.
    virtual IImageStackPtr Get() const = 0;
};

using IImageStackAveragePtr = std::shared_ptr<IImageStackAverage>;

} // namespace qor
