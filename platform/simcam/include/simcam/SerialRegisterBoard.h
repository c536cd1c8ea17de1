#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "simcam/RegisterDevice.h"

namespace simcam {

// The sensor's control board as it sits behind a FlyCapture-type camera's serial port, seen
// through the camera's serial I/O register block:
//   0x000 mode (serial parameters), 0x004 control (bit 31 receive enable, 30 transmit enable,
//   23 ready, 19..17 overrun, framing and parity errors; errors are cleared by writing 0),
//   0x008 receive status and control (bits 31..24 bytes waiting, 23..16 bytes to read),
//   0x00C transmit status and control (writing it sends what the data registers hold),
//   0x100 data quadlet (written: first character in bits 7..0; read: first character in 31..24),
//   0x104 data block (characters in memory order).
// The board decodes every byte command it receives, records it, acknowledges it with the word
// FF FF FF FF, triggers one stack of frames on the trigger commands (reporting the stack's number
// as a little-endian word after its last frame) and streams frames between acquisition start and
// stop.
class SerialRegisterBoard : public RegisterDevice {
public:
    enum Register : std::uint32_t {
        Mode = 0x000,
        Control = 0x004,
        ReceiveControl = 0x008,
        TransmitControl = 0x00C,
        Data = 0x100,
        DataBlock = 0x104,
    };
    static constexpr std::uint32_t kReceiveEnable = 0x80000000u;
    static constexpr std::uint32_t kTransmitEnable = 0x40000000u;
    static constexpr std::uint32_t kReady = 0x00800000u;
    static constexpr std::uint32_t kErrorBits = 0x000E0000u;
    static constexpr std::uint32_t kAcknowledge = 0xFFFFFFFFu;
    // 115200 bit/s (index 9), 8 data bits, no parity, 1 stop bit, buffer of 255 characters.
    static constexpr std::uint32_t kDefaultMode = 0x090800FFu;

    // How the board answers commands: at once, held until ReleaseAcknowledges, or never.
    enum class AckMode { Immediate, Held, Never };

    explicit SerialRegisterBoard(std::weak_ptr<FrameTrigger> camera);

    bool Read(std::uint32_t offset, std::uint32_t& value) override;
    bool Write(std::uint32_t offset, std::uint32_t value) override;
    bool ReadBlock(std::uint32_t offset, std::uint8_t* bytes, std::size_t byteCount) override;
    bool WriteBlock(std::uint32_t offset, const std::uint8_t* bytes, std::size_t byteCount) override;

    // Every command received, in order, as its bytes.
    std::vector<std::vector<std::uint8_t>> Commands() const;
    void ClearCommands();

    void SetAckMode(AckMode mode);
    // Sends the acknowledges held back so far.
    void ReleaseAcknowledges();
    // Frames of one stack (the board's sensor mode decides this on the real board).
    void SetStackImages(unsigned images);
    // Characters the board sends on its own.
    void SendBytes(const std::vector<std::uint8_t>& bytes);
    void SendWord(std::uint32_t word);
    // At the next read of the control register, receive error bits (overrun, framing, parity)
    // rise, staying until the link clears them, and the corrupt characters arrive with them.
    void RaiseErrors(std::uint32_t bits, const std::vector<std::uint8_t>& corrupt = {});
    // The ready bit stays clear for the next `reads` reads of the control register.
    void DelayReady(unsigned reads);
    // Reads of the control register so far.
    unsigned ControlReads() const;
    void SetModeRegister(std::uint32_t value);
    std::size_t BytesWaiting() const;

private:
    enum class Action { TriggerStack, StreamOn, StreamOff };

    // Splits the sent characters into commands, records and acknowledges each.
    std::vector<Action> DecodeLocked();
    void AcknowledgeLocked();
    void PushWordLocked(std::uint32_t word);
    void Perform(Action action);
    std::uint32_t TakeByteLocked();

    const std::weak_ptr<FrameTrigger> camera_;
    mutable std::mutex mutex_;
    std::uint32_t mode_ = kDefaultMode;
    std::uint32_t control_ = 0;
    std::uint32_t bytesToRead_ = 0;
    std::uint32_t transmitControl_ = 0;
    unsigned readyDelay_ = 0;
    unsigned controlReads_ = 0;
    std::uint32_t pendingErrors_ = 0;
    std::vector<std::uint8_t> pendingCorrupt_;
    std::deque<std::uint8_t> received_; // board to camera, waiting to be read
    std::vector<std::uint8_t> sent_;    // camera to board, not yet transmitted
    std::vector<std::vector<std::uint8_t>> commands_;
    AckMode ackMode_ = AckMode::Immediate;
    unsigned heldAcknowledges_ = 0;
    unsigned stackImages_ = 16;
    std::uint32_t stacksFinished_ = 0;
};

} // namespace simcam
