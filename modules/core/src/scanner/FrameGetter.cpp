#include "scanner/FrameGetter.h"

#include "core/FrameFlyCapImpl.h"

namespace {

// IIDC cycle time as the camera embeds it: 7 bits of seconds, 13 bits of 125 us cycles, 12 bits
// of cycle offset.
std::uint64_t CycleTimeMs(std::uint32_t stamp)
{
    const std::uint32_t seconds = (stamp >> 25) & 0x7Fu;
    const std::uint32_t cycles = (stamp >> 12) & 0x1FFFu;
    return std::uint64_t(seconds) * 1000u + cycles / 8u;
}

} // namespace

void FrameGetter::OnFrameReady(const qor::IFramePtr& frame)
{
    if (!frame)
        return;
    const std::lock_guard<std::mutex> lock(mutex_);
    frame_ = frame;
}

bool FrameGetter::getData(qor::IFramePtr& out)
{
    qor::IFramePtr taken;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(frame_);
    }
    if (!taken)
        return false;
    // The pixels are copied outside the lock, so the camera thread never waits for the copy.
    out = taken->Clone();
    return true;
}

void FrameGetter::resetFrame()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    frame_.reset();
}

qor::IFramePtr FrameGetter::waiting() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}

std::uint64_t FrameGetter::getLastFrameTimestamp() const
{
    const auto frame = waiting();
    return frame ? frame->GetTimeStamp() : 0;
}

std::uint64_t FrameGetter::getLastFrameTimeMs() const
{
    const auto frame = waiting();
    return frame ? FrameTimeMs(*frame) : 0;
}

std::uint64_t FrameGetter::FrameTimeMs(const qor::IFrame& frame)
{
    if (const auto* flyCap = dynamic_cast<const qor::FrameFlyCapImpl*>(&frame))
        return CycleTimeMs(flyCap->GetImage().GetMetadata().embeddedTimeStamp);
    return frame.GetTimeStamp() / 1000000u;
}
