/*
 * Stateless helpers that give a format's pixel size, an operation's name and a predictable test
 * image.
 */
#include "simcam/Types.h"

#include "simcam/PixelPacking.h"

namespace simcam {

unsigned BitsPerPixel(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Mono8:
        return 8;
    case PixelFormat::Mono12Packed:
        return 12;
    case PixelFormat::Mono16:
        return 16;
    }
    return 0;
}

const char* OperationName(Operation operation)
{
    // Indexed by the enumerator's value, so the entries must keep the order of Operation.
    static const char* const names[] = {
        "Connect",    "Disconnect", "CameraInfo", "ReadRegister",   "WriteRegister", "ReadBlock",   "WriteBlock",
        "GetFeature", "SetFeature", "SetTrigger", "SetImageFormat", "StartCapture",  "StopCapture", "Retrieve"};
    return names[static_cast<int>(operation)];
}

std::vector<std::uint8_t> RampFrame(const FrameRequest& request)
{
    const std::size_t rowBytes = RowBytes(request.region.width, BitsPerPixel(request.format));
    std::vector<std::uint8_t> pixels(rowBytes * request.region.height);
    // Values run from 1 to 251 and repeat, so no byte is 0. Frame 0 starts 1, 2, 3 and frame 1
    // starts 2, 3, 4, which tells neighbouring frames apart.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(1 + (i + request.index) % 251);
    return pixels;
}

} // namespace simcam
