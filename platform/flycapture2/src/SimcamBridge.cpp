/*
 * Translates between the SDK's types and the simulated cameras: statuses to errors, guids to
 * cameras, pixel formats to layers and frames to images. A guid made by GuidOf leads back to its
 * camera through CameraOf while the camera is present on the bus. LayerOf and FormatBitsOf are
 * opposite directions of one mapping and must change together. ImageOf copies a frame's pixels,
 * whereas ImageOver points into them.
 */
#include "SimcamBridge.h"

#include <algorithm>
#include <string>

#include "simcam/Bus.h"
#include "simcam/PixelPacking.h"

namespace FlyCapture2 {
namespace bridge {

namespace {

// Marks the guids of simulated cameras ("simc").
constexpr unsigned int kGuidMark = 0x73696D63u;

ImageMetadata MetadataOf(const simcam::Frame& frame, bool embedFrameCounter)
{
    ImageMetadata metadata;
    // The cast keeps the low 32 bits, so a counter past 4294967295 starts again from 0. With
    // embedding off, the metadata keeps its default.
    if (embedFrameCounter)
        metadata.embeddedFrameCounter = static_cast<std::uint32_t>(frame.counter);
    return metadata;
}

} // namespace

Error ErrorOf(simcam::Status status, simcam::Operation operation)
{
    const std::string name = simcam::OperationName(operation);
    switch (status) {
    case simcam::Status::Ok:
        return Error();
    case simcam::Status::NotConnected:
        return Error(ERROR_NOT_CONNECTED);
    case simcam::Status::Failed:
        return Error(ERROR_FAILED, "Simulated failure of " + name);
    case simcam::Status::InvalidArgument:
        return Error(ERROR_INVALID_PARAMETER, "Invalid parameter for " + name);
    case simcam::Status::AlreadyCapturing:
        return Error(ERROR_CAPTURE_ALREADY_STARTED);
    case simcam::Status::NotCapturing:
        return Error(ERROR_CAPTURE_NOT_STARTED);
    case simcam::Status::Timeout:
        return Error(ERROR_TIMEOUT, "Timeout waiting for an image");
    case simcam::Status::Incomplete:
        return Error(ERROR_IMAGE_INCOMPLETE);
    }
    // Catches a status value that matches no case, so it is reported as a failure and not as
    // success.
    return Error(ERROR_FAILED);
}

PGRGuid GuidOf(const simcam::Camera& camera)
{
    PGRGuid guid;
    guid.value[0] = camera.Spec().serial;
    guid.value[1] = kGuidMark;
    return guid;
}

std::shared_ptr<simcam::Camera> CameraOf(const PGRGuid& guid)
{
    // Only guids carrying the mark are looked up, so a foreign guid whose first word happens to
    // equal a serial does not match a camera.
    if (guid.value[1] != kGuidMark)
        return nullptr;
    auto camera = simcam::Bus::Instance().Find(guid.value[0]);
    if (!camera || !camera->Present() || !simcam::SeenBy(camera->Spec().sdk, simcam::Sdk::FlyCapture2))
        return nullptr;
    return camera;
}

InterfaceType InterfaceOf(const simcam::Camera& camera)
{
    // Every interface other than GigE is reported as USB3.
    return camera.Spec().interfaceType == simcam::InterfaceType::GigE ? INTERFACE_GIGE : INTERFACE_USB3;
}

// Several SDK formats share a layer, so the way back through FormatBitsOf gives a set: Raw8 maps
// to Mono8, which yields Mono8 and Raw8. On false, layer is left unwritten.
bool LayerOf(PixelFormat format, simcam::PixelFormat& layer)
{
    switch (format) {
    case PIXEL_FORMAT_MONO8:
    case PIXEL_FORMAT_RAW8:
        layer = simcam::PixelFormat::Mono8;
        return true;
    case PIXEL_FORMAT_RAW12:
        layer = simcam::PixelFormat::Mono12Packed;
        return true;
    case PIXEL_FORMAT_RAW16:
    case PIXEL_FORMAT_MONO16:
        layer = simcam::PixelFormat::Mono16;
        return true;
    default:
        return false;
    }
}

unsigned int FormatBitsOf(simcam::PixelFormat layer)
{
    switch (layer) {
    case simcam::PixelFormat::Mono8:
        return PIXEL_FORMAT_MONO8 | PIXEL_FORMAT_RAW8;
    case simcam::PixelFormat::Mono12Packed:
        return PIXEL_FORMAT_RAW12;
    case simcam::PixelFormat::Mono16:
        return PIXEL_FORMAT_RAW16 | PIXEL_FORMAT_MONO16;
    }
    return 0;
}

Image ImageOf(const simcam::Frame& frame, PixelFormat format, bool embedFrameCounter)
{
    Image image(frame.region.height, frame.region.width, format);
    // The smaller size bounds the copy on both sides; a frame with too few pixels leaves the rest
    // of the image at the zeros it was allocated with.
    std::copy_n(frame.pixels.begin(), std::min<std::size_t>(frame.pixels.size(), image.GetDataSize()), image.GetData());
    image.SetMetadata(MetadataOf(frame, embedFrameCounter));
    return image;
}

Image ImageOver(const simcam::Frame& frame, PixelFormat format, bool embedFrameCounter)
{
    const auto stride = static_cast<unsigned int>(simcam::RowBytes(frame.region.width, Image::BitsPerPixel(format)));
    // The size never claims more bytes than the frame holds. For a short frame it falls below
    // stride times height, and Image::Convert then refuses the image unless the format is
    // unchanged, while the zero-padded image from ImageOf passes.
    const auto dataSize = static_cast<unsigned int>(
        std::min<std::size_t>(frame.pixels.size(), std::size_t(stride) * frame.region.height));
    // The image takes a mutable pointer, hence the cast; writing through it would change the frame
    // itself.
    Image image(frame.region.height, frame.region.width, stride, const_cast<unsigned char*>(frame.pixels.data()),
                dataSize, format, NONE);
    image.SetMetadata(MetadataOf(frame, embedFrameCounter));
    return image;
}

// The order of the tests matters. LayerOf must succeed before layer is read, and the size must be
// within the sensor before it is subtracted, because unsigned subtraction wraps: 1280 - 1284 would
// give 4294967292 and let almost any offset pass. On a sensor 1280 wide, a width of 640 allows
// offsets from 0 to 640 in steps of 4, so 638 fails.
bool Fits(const simcam::Camera& camera, unsigned int offsetX, unsigned int offsetY, unsigned int width,
          unsigned int height, PixelFormat format)
{
    simcam::PixelFormat layer;
    const auto& spec = camera.Spec();
    return LayerOf(format, layer) && camera.SupportsFormat(layer) && width > 0 && height > 0 &&
           width <= spec.sensorWidth && height <= spec.sensorHeight && offsetX <= spec.sensorWidth - width &&
           offsetY <= spec.sensorHeight - height && offsetX % kHorizontalStep == 0 && width % kHorizontalStep == 0 &&
           offsetY % kVerticalStep == 0 && height % kVerticalStep == 0;
}

} // namespace bridge
} // namespace FlyCapture2
