/*
 * Holds the shared state of the C API boundary and turns exceptions into codes. Fail throws an
 * ApiError; the catch in Guarded calls ExceptionHandler, which rethrows to sort by type, and
 * Record copies the text into LastError.
 */
#include "kernel/CApiBoundary.h"

#include <exception>
#include <string>

#include "qor/IException.h"

namespace qor {
namespace capi {

namespace {

// Kept per thread, so a callback on the camera's thread does not mark the application's other
// threads.
thread_local bool inFrameCallback = false;

int Record(int code, const char* text) noexcept
{
    try {
        if (text)
            LastError() = text;
    } catch (...) {
        // Out of memory for the text: the code still tells what failed.
    }
    return code;
}

} // namespace

void Fail(int code, const char* text)
{
    throw ApiError{code, text};
}

std::mutex& ApiMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex& FrameFireMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& LastError()
{
    static std::string text;
    return text;
}

bool InFrameCallback()
{
    return inFrameCallback;
}

FrameCallbackScope::FrameCallbackScope()
{
    inFrameCallback = true;
}

FrameCallbackScope::~FrameCallbackScope()
{
    inFrameCallback = false;
}

void RefuseInFrameCallback(const char* function)
{
    // ApiError carries only a pointer, so the text must outlive this call until Record copies it.
    static thread_local std::string text;
    if (inFrameCallback) {
        text = std::string(function) + " cannot be called from a frame callback";
        Fail(3, text.c_str());
    }
}

int ExceptionHandler() noexcept
{
    try {
        throw;
    } catch (const ApiError& error) {
        return Record(error.code, error.text);
    } catch (const IException& error) {
        return Record(error.type(), error.description());
    } catch (const std::exception& error) {
        return Record(3, error.what());
    } catch (...) {
        return Record(3, "Unspecified exception");
    }
}

} // namespace capi
} // namespace qor
