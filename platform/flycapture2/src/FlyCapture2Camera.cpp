/*
 * Offers Format7 configuration on top of the simulated camera: a caller asks what a mode supports,
 * has settings validated, then applies them. Applying runs the same validation and hands the
 * region and format to CameraBase::ConfigureImages, which changes the camera. Unsupported modes or
 * settings are reported through the bool outputs of the two query calls, and become an error only
 * when applied.
 */
#include "FlyCapture2Camera.h"

#include "SimcamBridge.h"
#include "simcam/Camera.h"

namespace FlyCapture2 {

Error Camera::GetFormat7Info(Format7Info* info, bool* supported)
{
    std::shared_ptr<simcam::Camera> camera;
    // The null test comes first, so a bad pointer is reported even when no camera is connected.
    const Error error = info == nullptr || supported == nullptr ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    if (error != ERROR_OK)
        return error;
    *supported = info->mode >= MODE_0 && info->mode < NUM_MODES;
    // An unsupported mode is a successful answer: supported is false and info keeps what the
    // caller put in.
    if (!*supported)
        return Error();
    const auto& spec = camera->Spec();
    info->maxWidth = spec.sensorWidth;
    info->maxHeight = spec.sensorHeight;
    // The same limits are reported for every mode, because only the range of info->mode is
    // examined.
    info->offsetHStepSize = info->imageHStepSize = bridge::kHorizontalStep;
    info->offsetVStepSize = info->imageVStepSize = bridge::kVerticalStep;
    // Cleared first because the loop ors into it, and the caller's record may hold old bits. RAW8
    // (0x00400000) with RAW12 (0x00080000), for example, gives 0x00480000.
    info->pixelFormatBitField = 0;
    for (simcam::PixelFormat format : spec.pixelFormats)
        info->pixelFormatBitField |= bridge::FormatBitsOf(format);
    info->packetSize = kRecommendedPacketBytes;
    info->minPacketSize = kPacketUnitBytes;
    info->maxPacketSize = kMaxPacketBytes;
    return Error();
}

Error Camera::ValidateFormat7Settings(const Format7ImageSettings* settings, bool* valid, Format7PacketInfo* packetInfo)
{
    std::shared_ptr<simcam::Camera> camera;
    const Error error = settings == nullptr || valid == nullptr || packetInfo == nullptr
                            ? Error(ERROR_INVALID_PARAMETER)
                            : Connected(camera);
    if (error != ERROR_OK)
        return error;
    *valid = settings->mode >= MODE_0 && settings->mode < NUM_MODES &&
             bridge::Fits(*camera, settings->offsetX, settings->offsetY, settings->width, settings->height,
                          settings->pixelFormat);
    *packetInfo = Format7PacketInfo{kRecommendedPacketBytes, kMaxPacketBytes, kPacketUnitBytes};
    return Error();
}

Error Camera::SetFormat7Configuration(const Format7ImageSettings* settings, unsigned int packetSize)
{
    bool valid = false;
    Format7PacketInfo packetInfo;
    // Null settings are caught in here as well, so settings can be dereferenced once this
    // succeeds.
    const Error error = ValidateFormat7Settings(settings, &valid, &packetInfo);
    if (error != ERROR_OK)
        return error;
    // Zero needs its own test, since 0 leaves no remainder and would pass as a multiple of the
    // packet unit. The packet size is checked only; ConfigureImages does not receive it.
    if (!valid || packetSize == 0 || packetSize > kMaxPacketBytes || packetSize % kPacketUnitBytes != 0)
        return Error(ERROR_INVALID_PARAMETER, "Invalid Format7 configuration");
    return ConfigureImages(settings->offsetX, settings->offsetY, settings->width, settings->height,
                           settings->pixelFormat);
}

} // namespace FlyCapture2
