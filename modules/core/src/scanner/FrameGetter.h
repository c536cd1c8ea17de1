#pragma once

#include <cstdint>
#include <mutex>

#include "qor/IFrameReadyEventListener.h"

// The scanner's frame keeper: the continuous grabber's listener. It keeps only the newest camera
// frame and hands each one out at most once, as a copy, so the camera thread never copies pixels
// and never waits for a consumer.
class FrameGetter : public qor::IFrameReadyEventListener {
public:
    // Camera thread: the frame replaces an unread older one; an empty frame is ignored.
    void OnFrameReady(const qor::IFramePtr& frame) override;
    // A copy of the waiting frame, which is given up; false (out unchanged) when none waits.
    bool getData(qor::IFramePtr& out);
    // Drops the waiting frame.
    void resetFrame();
    // The waiting frame's own time stamp, 0 when none waits; the frame stays.
    std::uint64_t getLastFrameTimestamp() const;
    // The waiting frame's time in milliseconds (FrameTimeMs), 0 when none waits; the frame stays.
    std::uint64_t getLastFrameTimeMs() const;

    // A frame's time in milliseconds by its own clock: FlyCapture2 frames carry the camera's
    // embedded cycle time (seconds and 125 us cycles, wrapping every 128 s), every other frame a
    // time stamp in nanoseconds.
    static std::uint64_t FrameTimeMs(const qor::IFrame& frame);

private:
    qor::IFramePtr waiting() const;

    mutable std::mutex mutex_;
    qor::IFramePtr frame_;
};
