/*
 * Pairs an error type with readable text: the constructor keeps the caller's description when
 * there is one and otherwise takes a fixed text chosen from the type.
 */
#include "FlyCapture2Error.h"

namespace FlyCapture2 {

namespace {

const char* DefaultDescription(ErrorType type)
{
    switch (type) {
    case ERROR_OK:
        return "Ok";
    case ERROR_FAILED:
        return "Undefined failure";
    case ERROR_NOT_IMPLEMENTED:
        return "Function not implemented";
    case ERROR_NOT_CONNECTED:
        return "Camera not connected";
    case ERROR_INVALID_PARAMETER:
        return "Invalid parameter";
    case ERROR_TIMEOUT:
        return "Timeout";
    case ERROR_IO:
        return "Input/output error";
    case ERROR_NOT_FOUND:
        return "Not found";
    case ERROR_CAPTURE_ALREADY_STARTED:
        return "Capture already started";
    case ERROR_CAPTURE_NOT_STARTED:
        return "Capture not started";
    case ERROR_IMAGE_INCOMPLETE:
        return "Image incomplete";
    }
    // Reached by a type without a case above, so an Error built from it still has text.
    return "Unknown error";
}

} // namespace

// An empty description counts as none, so ERROR_TIMEOUT with "" reads "Timeout".
Error::Error(ErrorType type, std::string description)
    : type_(type), description_(description.empty() ? DefaultDescription(type) : std::move(description))
{
}

} // namespace FlyCapture2
