#pragma once

#include <exception>
#include <map>
#include <string>

#include "qor/IException.h"

namespace FlyCapture2 {
class Error;
}

namespace qor {

// The one exception type of the library: a code and its full text.
class QOR_API ExceptionImpl : public IException, public std::exception {
public:
    explicit ExceptionImpl(const std::string& text);
    explicit ExceptionImpl(ErrorType code);
    ExceptionImpl(ErrorType code, const std::string& detail);
    explicit ExceptionImpl(const FlyCapture2::Error& error);

    ErrorType type() const override { return code_; }
    const char* description() const override { return text_.c_str(); }
    const char* what() const noexcept override { return text_.c_str(); }

    // The fixed text of a code; empty for a code without one.
    static std::string FindDescription(ErrorType code);

    static const std::map<ErrorType, std::string> EXCEPTION_DESCRIPTIONS;

private:
    ErrorType code_;
    std::string text_;
};

// Throws code 2 with the SDK's description when a FlyCapture2 call did not succeed.
QOR_API void CHECK_FC_ERROR(const FlyCapture2::Error& error);
// The same, with "; " and the context after the SDK's description.
QOR_API void CHECK_FC_ERROR(const FlyCapture2::Error& error, const std::string& context);

} // namespace qor
