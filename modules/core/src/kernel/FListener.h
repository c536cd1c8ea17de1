#pragma once

#include "qor/IFrameReadyEventListener.h"

// The object C API's frame listener: hands each camera frame to an application's C callback as
// a frame handle that is valid during the call. Runs on the camera's delivery thread; a frame
// that arrives while any export runs or another frame is being delivered is dropped.
class FListener : public qor::IFrameReadyEventListener {
public:
    using Callback = void (*)(void* frame);

    explicit FListener(Callback callback) : callback_(callback) {}

    void OnFrameReady(const qor::IFramePtr& frame) override;

private:
    const Callback callback_;
};
