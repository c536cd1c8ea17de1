#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace simcam {

// A block of a camera's register space served by an attached device (offsets relative to the
// block). Each access answers false when the device refuses it.
class RegisterDevice {
public:
    virtual ~RegisterDevice() = default;
    virtual bool Read(std::uint32_t offset, std::uint32_t& value) = 0;
    virtual bool Write(std::uint32_t offset, std::uint32_t value) = 0;
    // Blocks carry bytes in memory order; byteCount is a multiple of four.
    virtual bool ReadBlock(std::uint32_t offset, std::uint8_t* bytes, std::size_t byteCount) = 0;
    virtual bool WriteBlock(std::uint32_t offset, const std::uint8_t* bytes, std::size_t byteCount) = 0;
};

// What a board asks of the camera it triggers: a number of frames (`done` runs after the last),
// or frames at the frame period while streaming.
class FrameTrigger {
public:
    virtual ~FrameTrigger() = default;
    virtual void TriggerFrames(unsigned count, std::function<void()> done) = 0;
    virtual void SetStreaming(bool streaming) = 0;
};

} // namespace simcam
