#pragma once

#include <exception>
#include <string>

namespace Spinnaker {

// Error codes of the camera SDK's exceptions.
enum Error {
    SPINNAKER_ERR_SUCCESS = 0,
    SPINNAKER_ERR_ERROR = -1001,
    SPINNAKER_ERR_NOT_IMPLEMENTED = -1003,
    SPINNAKER_ERR_INVALID_PARAMETER = -1009,
    SPINNAKER_ERR_IO = -1010,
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
