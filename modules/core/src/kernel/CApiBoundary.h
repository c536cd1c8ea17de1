#pragma once

#include <mutex>
#include <string>
#include <type_traits>

namespace qor {
namespace capi {

constexpr int SUCCESS = -1;
constexpr int NULL_POINTER = 101;
constexpr int NOT_FOUND = 102;
constexpr int RECORD_TOO_SMALL = 103;
constexpr int NO_DEVICE = 2;
// A lock that cannot be taken; the last-error text cannot be set safely then.
constexpr int LOCK_FAILED = 3;

// A failure the object C API detects itself; text null keeps the last-error text as it was.
struct ApiError {
    int code;
    const char* text;
};

[[noreturn]] void Fail(int code, const char* text = nullptr);

// The API lock around every export, and the frame-fire lock around an application's frame
// callback; frame-fire is always taken first.
std::mutex& ApiMutex();
std::mutex& FrameFireMutex();

// Last-error text; touched only under the API lock.
std::string& LastError();

// Marks the calling thread while it runs an application's frame callback, during which it holds
// the frame-fire lock.
bool InFrameCallback();
class FrameCallbackScope {
public:
    FrameCallbackScope();
    ~FrameCallbackScope();
    FrameCallbackScope(const FrameCallbackScope&) = delete;
    FrameCallbackScope& operator=(const FrameCallbackScope&) = delete;
};
// Fails for a call that a frame callback must not make: it would wait for its own callback.
void RefuseInFrameCallback(const char* function);

// Classifies the exception in flight: an ApiError its own code and text, a library exception
// its type and description, a standard exception 3 and its text, anything else 3
// "Unspecified exception". Call only inside a catch handler.
int ExceptionHandler() noexcept;

// Fails with 101 "Null pointer arg" when any argument is null.
template <class... Pointers> void Require(const Pointers*... pointers)
{
    if ((... || (pointers == nullptr)))
        Fail(NULL_POINTER, "Null pointer arg");
}

template <class Body> int RunBody(Body& body)
{
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        return SUCCESS;
    } else {
        return body();
    }
}

// The frame of every export: under the API lock, the body's answer (-1 for a body without one)
// or the code of whatever it threw. No exception leaves it.
template <class Body> int Guarded(Body&& body) noexcept
{
    try {
        std::lock_guard<std::mutex> api(ApiMutex());
        try {
            return RunBody(body);
        } catch (...) {
            return ExceptionHandler();
        }
    } catch (...) {
        return LOCK_FAILED;
    }
}

// The same, with the frame-fire lock taken first, so that no frame callback runs meanwhile;
// a frame callback's own thread already holds it.
template <class Body> int GuardedWithFrameFire(Body&& body) noexcept
{
    try {
        std::unique_lock<std::mutex> frameFire(FrameFireMutex(), std::defer_lock);
        if (!InFrameCallback())
            frameFire.lock();
        return Guarded(body);
    } catch (...) {
        return LOCK_FAILED;
    }
}

} // namespace capi
} // namespace qor
