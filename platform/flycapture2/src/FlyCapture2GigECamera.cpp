/*
 * Rejects null GigE settings, then passes the region and pixel format to ConfigureImages, whose
 * result it returns unchanged.
 */
#include "FlyCapture2GigECamera.h"

namespace FlyCapture2 {

Error GigECamera::SetGigEImageSettings(const GigEImageSettings* settings)
{
    if (settings == nullptr)
        return Error(ERROR_INVALID_PARAMETER);
    return ConfigureImages(settings->offsetX, settings->offsetY, settings->width, settings->height,
                           settings->pixelFormat);
}

} // namespace FlyCapture2
