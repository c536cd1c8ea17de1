#pragma once

#include <memory>

#include "FlyCapture2Defs.h"
#include "FlyCapture2Error.h"
#include "simcam/Camera.h"

// How the SDK stand-in maps its calls onto the simulated camera bus.
namespace FlyCapture2 {
namespace bridge {

Error ErrorOf(simcam::Status status, simcam::Operation operation);
PGRGuid GuidOf(const simcam::Camera& camera);
// The camera a guid names, when it is on the bus and this SDK sees it; null otherwise.
std::shared_ptr<simcam::Camera> CameraOf(const PGRGuid& guid);
InterfaceType InterfaceOf(const simcam::Camera& camera);

// The simulated layer of a pixel format; false for a format no simulated sensor delivers.
bool LayerOf(PixelFormat format, simcam::PixelFormat& layer);
// The formats that carry a layer, or-ed.
unsigned int FormatBitsOf(simcam::PixelFormat layer);
// An image of a frame in the given format (which carries the frame's layer).
Image ImageOf(const simcam::Frame& frame, PixelFormat format, bool embedFrameCounter);
// The same over the frame's own pixels, without a copy, as a camera hands its image callback the
// buffer it captured into: valid while the frame lives.
Image ImageOver(const simcam::Frame& frame, PixelFormat format, bool embedFrameCounter);

// Whether a region and format suit the camera: inside the sensor on the step grid below, in a
// format it delivers.
constexpr unsigned int kHorizontalStep = 4;
constexpr unsigned int kVerticalStep = 2;
bool Fits(const simcam::Camera& camera, unsigned int offsetX, unsigned int offsetY, unsigned int width,
          unsigned int height, PixelFormat format);

} // namespace bridge
} // namespace FlyCapture2
