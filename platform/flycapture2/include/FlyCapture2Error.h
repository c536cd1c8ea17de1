#pragma once

#include <string>

namespace FlyCapture2 {

// Result codes of the camera SDK's calls; 0 is success.
enum ErrorType {
    ERROR_OK = 0,
    ERROR_FAILED,
    ERROR_NOT_IMPLEMENTED,
    ERROR_NOT_CONNECTED,
    ERROR_INVALID_PARAMETER,
    ERROR_TIMEOUT,
    ERROR_IO,
    ERROR_NOT_FOUND,
    ERROR_CAPTURE_ALREADY_STARTED = 31,
    ERROR_CAPTURE_NOT_STARTED = 32,
    ERROR_IMAGE_INCOMPLETE = 33,
};

// Result of one camera SDK call: a code and a description.
class Error {
public:
    Error() = default;
    Error(ErrorType type, std::string description = std::string());

    ErrorType GetType() const { return type_; }
    const char* GetDescription() const { return description_.c_str(); }

    bool operator==(ErrorType type) const { return type_ == type; }
    bool operator!=(ErrorType type) const { return type_ != type; }
    bool operator==(const Error& other) const { return type_ == other.type_; }
    bool operator!=(const Error& other) const { return type_ != other.type_; }

private:
    ErrorType type_ = ERROR_OK;
    std::string description_ = "Ok";
};

} // namespace FlyCapture2
