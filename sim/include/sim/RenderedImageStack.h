#pragma once

#include <cstdint>
#include <memory>

#include "core/ImageStackImpl.h"
#include "sim/StackRenderer.h"

namespace sim {

// The rendered frames as the stack grabber would fill a stack with them: OpenCV-matrix frames
// for 8 and 16 bits, FlyCapture2 frames over the packed bytes for 12 bits, in recording order.
std::shared_ptr<qor::ImageStackImpl> MakeImageStack(const RenderedStack& rendered, const RenderOptions& options,
                                                    std::uint32_t serial);

} // namespace sim
