/*
 * Models a camera's serial port registers in memory. Written data collects in sent_ until a write
 * to TransmitControl decodes it into commands; these are recorded, acknowledged according to
 * ackMode_, and some of them trigger frames or switch streaming on the camera. received_ holds the
 * bytes that register reads take out, and the setters script what such a read sees next, such as
 * errors or a late ready bit. One mutex guards this state: methods ending in Locked expect it
 * held, and the camera is called only after it is released.
 */
#include "simcam/SerialRegisterBoard.h"

#include <algorithm>

namespace simcam {

namespace {

constexpr std::uint8_t kActionGroup = 0x10;
constexpr std::uint8_t kLedPower = 0xA0;
constexpr std::uint8_t kActions = 0xFF;
constexpr std::size_t kCommandLength = 3;

} // namespace

SerialRegisterBoard::SerialRegisterBoard(std::weak_ptr<FrameTrigger> camera) : camera_(std::move(camera)) {}

// Reads change state: Control counts the read, takes in pending errors and uses up one step of the
// ready delay, and Data removes up to four bytes from the queue.
bool SerialRegisterBoard::Read(std::uint32_t offset, std::uint32_t& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    switch (offset) {
    case Mode:
        value = mode_;
        return true;
    case Control:
        ++controlReads_;
        // Errors and corrupt bytes from RaiseErrors become visible together, on the first Control
        // read after it. The error bits then stay in control_ until a write clears them.
        control_ |= pendingErrors_;
        received_.insert(received_.end(), pendingCorrupt_.begin(), pendingCorrupt_.end());
        pendingErrors_ = 0;
        pendingCorrupt_.clear();
        // The delay is tested before it is lowered: after DelayReady(2) two reads lack kReady and
        // the third shows it.
        value = control_ | (readyDelay_ > 0 ? 0u : kReady);
        readyDelay_ -= readyDelay_ > 0 ? 1 : 0;
        return true;
    case ReceiveControl:
        // The top byte is the number of waiting bytes, capped at 255 to fit; below it is the
        // requested count. With 300 bytes waiting and 16 requested the value is 0xFF100000.
        value = (static_cast<std::uint32_t>(std::min<std::size_t>(received_.size(), 255)) << 24) | (bytesToRead_ << 16);
        return true;
    case TransmitControl:
        value = transmitControl_;
        return true;
    case Data:
        value = 0;
        // The oldest byte lands on top: 01 02 03 04 reads as 0x01020304. Missing bytes read as
        // zero, so 01 02 alone gives 0x01020000.
        for (int shift = 24; shift >= 0; shift -= 8)
            value |= TakeByteLocked() << shift;
        return true;
    default:
        return false;
    }
}

std::uint32_t SerialRegisterBoard::TakeByteLocked()
{
    if (received_.empty())
        return 0;
    const std::uint8_t byte = received_.front();
    received_.pop_front();
    return byte;
}

bool SerialRegisterBoard::Write(std::uint32_t offset, std::uint32_t value)
{
    std::vector<Action> actions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (offset) {
        case Control:
            // Switching the receiver off discards what was waiting.
            if (!(value & kReceiveEnable))
                received_.clear();
            // The enable bits follow the written value. An error bit survives only if it was set
            // and is written as 1, so writing 0 clears it and no write can raise one.
            control_ = (value & (kReceiveEnable | kTransmitEnable)) | (control_ & value & kErrorBits);
            break;
        case ReceiveControl:
            bytesToRead_ = (value >> 16) & 0xFFu;
            break;
        case TransmitControl:
            transmitControl_ = value;
            // Any write here, whatever its value, ends the transmission and consumes all of sent_.
            actions = DecodeLocked();
            break;
        case Data:
            // The low byte goes first: 0x00FEFF10 is sent as 10 FF FE 00, the software trigger and
            // one padding byte.
            for (int shift = 0; shift < 32; shift += 8)
                sent_.push_back(static_cast<std::uint8_t>(value >> shift));
            break;
        default:
            return false;
        }
    }
    // Runs after the lock's scope, because Perform and the completion it passes on lock mutex_
    // themselves.
    for (Action action : actions)
        Perform(action);
    return true;
}

bool SerialRegisterBoard::ReadBlock(std::uint32_t offset, std::uint8_t* bytes, std::size_t byteCount)
{
    if (offset != DataBlock)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // No more than the count last written to ReceiveControl is taken from the queue; the rest of
    // the buffer is zeroed. With 4 requested and a buffer of 8, the last four bytes are 0 and
    // further queued bytes stay for later.
    const std::size_t available = std::min<std::size_t>(bytesToRead_, byteCount);
    for (std::size_t i = 0; i < byteCount; ++i)
        bytes[i] = static_cast<std::uint8_t>(i < available ? TakeByteLocked() : 0u);
    return true;
}

bool SerialRegisterBoard::WriteBlock(std::uint32_t offset, const std::uint8_t* bytes, std::size_t byteCount)
{
    if (offset != DataBlock)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only collects the bytes, in the order given; nothing is decoded until TransmitControl is
    // written.
    sent_.insert(sent_.end(), bytes, bytes + byteCount);
    return true;
}

// Commands of the byte set are three bytes (group 0x10 or the LED power 0xA0 0x00 with its value);
// anything else up to the transmission's end is one raw command. Zero bytes pad quadlets.
std::vector<SerialRegisterBoard::Action> SerialRegisterBoard::DecodeLocked()
{
    std::vector<Action> actions;
    std::size_t at = 0;
    while (at < sent_.size()) {
        if (sent_[at] == 0) {
            ++at;
            continue;
        }
        // A known command is taken as three whole bytes, so a zero inside it is no padding: 10 FF
        // FE 00 A0 00 40 00 gives 10 FF FE and A0 00 40. A known first byte with fewer than three
        // bytes left is treated as raw.
        const bool known = (sent_[at] == kActionGroup || sent_[at] == kLedPower) && sent_.size() - at >= kCommandLength;
        std::size_t end = sent_.size();
        if (known) {
            end = at + kCommandLength;
        } else {
            // Cuts the padding off a raw command: 41 42 00 00 is recorded as 41 42. The byte at
            // `at` is not zero here, so at least one byte remains and the outer loop moves on.
            while (end > at && sent_[end - 1] == 0)
                --end;
        }
        const std::vector<std::uint8_t> command(sent_.begin() + at, sent_.begin() + end);
        // Each command is recorded and acknowledged, also those that cause no action below.
        commands_.push_back(command);
        AcknowledgeLocked();
        if (known && command[0] == kActionGroup && command[1] == kActions) {
            switch (command[2]) {
            case 0xFE: // software trigger
            case 0x05: // calibration start
            case 0x10: // external trigger on: the simulated signal arrives at once
                actions.push_back(Action::TriggerStack);
                break;
            case 0x03:
                actions.push_back(Action::StreamOn);
                break;
            case 0x04:
                actions.push_back(Action::StreamOff);
                break;
            default:
                break;
            }
        }
        at = end;
    }
    sent_.clear();
    return actions;
}

void SerialRegisterBoard::AcknowledgeLocked()
{
    // In any other mode the command gets no acknowledgement at all.
    if (ackMode_ == AckMode::Immediate)
        PushWordLocked(kAcknowledge);
    else if (ackMode_ == AckMode::Held)
        ++heldAcknowledges_;
}

void SerialRegisterBoard::PushWordLocked(std::uint32_t word)
{
    for (int shift = 0; shift < 32; shift += 8)
        received_.push_back(static_cast<std::uint8_t>(word >> shift));
}

void SerialRegisterBoard::Perform(Action action)
{
    auto camera = camera_.lock();
    // Without a camera the action is dropped, although its command was already recorded and
    // acknowledged.
    if (!camera)
        return;
    switch (action) {
    case Action::TriggerStack: {
        unsigned images = 0;
        {
            // The count is copied and the lock released before TriggerFrames; its completion takes
            // the same mutex and would deadlock if it ran within the call.
            std::lock_guard<std::mutex> lock(mutex_);
            images = stackImages_;
        }
        camera->TriggerFrames(images, [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each finished stack queues a number one higher than the one before.
            PushWordLocked(++stacksFinished_);
        });
        break;
    }
    case Action::StreamOn:
    case Action::StreamOff:
        camera->SetStreaming(action == Action::StreamOn);
        break;
    }
}

std::vector<std::vector<std::uint8_t>> SerialRegisterBoard::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void SerialRegisterBoard::ClearCommands()
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

void SerialRegisterBoard::SetAckMode(AckMode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ackMode_ = mode;
}

void SerialRegisterBoard::ReleaseAcknowledges()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Queues one word per held command and counts down to zero, so a second release adds nothing.
    for (; heldAcknowledges_ > 0; --heldAcknowledges_)
        PushWordLocked(kAcknowledge);
}

void SerialRegisterBoard::SetStackImages(unsigned images)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stackImages_ = images;
}

void SerialRegisterBoard::SendBytes(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.insert(received_.end(), bytes.begin(), bytes.end());
}

void SerialRegisterBoard::SendWord(std::uint32_t word)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PushWordLocked(word);
}

void SerialRegisterBoard::RaiseErrors(std::uint32_t bits, const std::vector<std::uint8_t>& corrupt)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Bits outside kErrorBits are ignored. Several calls add up until the next Control read
    // delivers them.
    pendingErrors_ |= bits & kErrorBits;
    pendingCorrupt_.insert(pendingCorrupt_.end(), corrupt.begin(), corrupt.end());
}

void SerialRegisterBoard::DelayReady(unsigned reads)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what is left of an earlier delay instead of adding to it.
    readyDelay_ = reads;
}

unsigned SerialRegisterBoard::ControlReads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controlReads_;
}

void SerialRegisterBoard::SetModeRegister(std::uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Write has no case for Mode, so a register write cannot change this value.
    mode_ = value;
}

std::size_t SerialRegisterBoard::BytesWaiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Corrupt bytes still pending from RaiseErrors are not counted before a Control read moves
    // them over.
    return received_.size();
}

} // namespace simcam
