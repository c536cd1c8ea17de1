#include "kernel/FListener.h"

#include <mutex>

#include "Qor_c.h"
#include "kernel/CApiBoundary.h"
#include "kernel/ObjectRegistry.h"

using namespace qor::capi;

void FListener::OnFrameReady(const qor::IFramePtr& frame)
{
    std::unique_lock<std::mutex> frameFire(FrameFireMutex(), std::try_to_lock);
    if (!frameFire.owns_lock())
        return;
    void* handle = nullptr;
    try {
        std::unique_lock<std::mutex> api(ApiMutex(), std::try_to_lock);
        if (!api.owns_lock())
            return;
        handle = Objects().Register(frame);
    } catch (...) {
        return; // no frame to hand over
    }
    // Exports called from the callback see this thread as holding the frame-fire lock.
    FrameCallbackScope scope;
    try {
        callback_(handle);
    } catch (...) {
        // A callback written in C++ that throws must not unwind into the camera's thread.
    }
    DestroyObject(handle);
}
