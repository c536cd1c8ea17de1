#pragma once

#include <exception>
#include <string>

namespace Spinnaker {

// Error codes of the camera SDK's exceptions.
enum Error {
    SPINNAKER_ERR_SUCCESS = 0,
    SPINNAKER_ERR_ERROR = -1001,
    SPINNAKER_ERR_NOT_INITIALIZED = -1002,
    SPINNAKER_ERR_NOT_IMPLEMENTED = -1003,
    SPINNAKER_ERR_RESOURCE_IN_USE = -1004,
    SPINNAKER_ERR_ACCESS_DENIED = -1005,
    SPINNAKER_ERR_INVALID_HANDLE = -1006,
    SPINNAKER_ERR_INVALID_PARAMETER = -1009,
    SPINNAKER_ERR_IO = -1010,
    SPINNAKER_ERR_TIMEOUT = -1011,
    SPINNAKER_ERR_ABORT = -1012,
    SPINNAKER_ERR_NOT_AVAILABLE = -1014,
    SPINNAKER_ERR_INVALID_ADDRESS = -1015, // a null or wrongly typed node pointer
    SPINNAKER_ERR_OUT_OF_RANGE = -2002,    // a node value outside its range
    SPINNAKER_ERR_ACCESS = -2006,          // a node that is not readable or writable now
};

// The one exception type of the camera SDK: a code and a message.
class Exception : public std::exception {
public:
    Exception(Error error, std::string message) : error_(error), message_(std::move(message)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const char* GetErrorMessage() const { return message_.c_str(); }
    Error GetError() const { return error_; }

private:
    Error error_;
    std::string message_;
};

} // namespace Spinnaker
