#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "qor/IFrameReadyEventListener.h"

namespace qortest {

// Collects the frames a device or grabber hands on, on the delivering thread.
class FrameRecorder : public qor::IFrameReadyEventListener {
public:
    void OnFrameReady(const qor::IFramePtr& frame) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
    }
    std::vector<qor::IFramePtr> Frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::size_t Count() const { return Frames().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<qor::IFramePtr> frames_;
};

} // namespace qortest
