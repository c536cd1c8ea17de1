#include "core/FrameImpl.h"

#include <cstdio>

namespace qor {

ExceptionImpl FrameImpl::UnsupportedPixelFormat(std::uint32_t format)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", format);
    return ExceptionImpl(std::string("The pixel format ") + hex + " is not supported");
}

void FrameImpl::CheckDataSize(std::size_t byteCount, std::uint32_t dataSize)
{
    if (byteCount > dataSize)
        throw ExceptionImpl("Invalid data size");
}

} // namespace qor
