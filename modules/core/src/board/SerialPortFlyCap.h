#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/SerialPort.h"

namespace FlyCapture2 {
class CameraBase;
}

namespace qor {

// The board link of sensors whose control board sits on the camera's serial port: byte commands
// go out through the camera's serial I/O registers, one at a time, each held until the board
// acknowledges it with the word 0xFFFFFFFF; a receive thread polls the registers for the board's
// words and passes every other word to the stack-finished callback.
class SerialPortFlyCap : public SerialPort {
public:
    // Offsets inside the serial I/O register block.
    enum Register : std::uint32_t {
        ModeRegister = 0x000,
        ControlRegister = 0x004,
        ReceiveRegister = 0x008,
        TransmitRegister = 0x00C,
        DataRegister = 0x100,
        DataBlockRegister = 0x104,
    };
    // Camera register holding the block's offset in quadlets.
    static constexpr std::uint32_t kBlockPointerRegister = 0x488;
    static constexpr std::uint32_t kAcknowledge = 0xFFFFFFFFu;
    // The most a block write carries; longer commands are refused.
    static constexpr std::size_t kMaxCommandBytes = 4096;

    // How long the link waits; tests shorten them.
    struct Timing {
        std::chrono::milliseconds acknowledgeTimeout{10500};
        std::chrono::milliseconds receivePoll{10};
        std::chrono::milliseconds readyPoll{100};
        // Characters that stay short of a whole word this long are no board words (line noise):
        // they are dropped, or they would keep every later word from being read.
        std::chrono::milliseconds partialWordWait{500};
    };

    explicit SerialPortFlyCap(std::shared_ptr<FlyCapture2::CameraBase> camera);
    SerialPortFlyCap(std::shared_ptr<FlyCapture2::CameraBase> camera, Timing timing);
    ~SerialPortFlyCap() override;

    void Start() override;
    void Stop() override;
    bool Running() const override { return true; }
    BoardStatus Send(const std::vector<std::uint8_t>& bytes) override;
    BoardStatus Send(const std::string& text) override;
    int SendBuffer(const std::vector<std::uint8_t>& bytes, bool readReply, int unused) override;
    void setTemperatureLoggingEnabled(bool) override {}

    // Opens the send gate; with notify, under the lock and waking every waiting sender.
    void UnlockReceive(bool notify);

    // Decoders of the mode register.
    static unsigned int GetBaudRate(std::uint32_t mode);
    static unsigned int GetCharacterLength(std::uint32_t mode);
    static unsigned int GetParity(std::uint32_t mode);
    static float GetStopBit(std::uint32_t mode);
    static unsigned int GetBufferSize(std::uint32_t mode);

private:
    void LaunchReceiveLoop();
    void ReceiveLoop();
    // One pass of the receive loop; false ends it early (a register failed or nothing to read).
    bool ReceivePass();
    bool ReadWaiting();
    // Takes the whole words received; the rest of a word stays for the next pass.
    std::vector<std::uint32_t> TakeWords();
    // Acknowledges open the send gate, other words go to the stack-finished callback, in order.
    void ProcessWords(const std::vector<std::uint32_t>& words);
    void LogCallbackFailure(const std::string& what);
    // Drops what waits and gives a command in flight up, as after a receive error.
    void DropReceived();
    // True when `waiting` characters, not a whole number of words, have waited longer than the
    // partial-word wait without changing; a whole number of words starts the watch afresh.
    bool StalePartialWord(std::uint32_t waiting);
    void ClearBuffer();
    void GetConnectionParameters();
    void GetCameraInfo();
    void WaitForSendGate();
    void WriteCommand(const std::vector<std::uint8_t>& bytes);
    void WaitForReady();

    std::bitset<32> GetSerialControlBS();
    bool SetSerialControlBS(std::bitset<32> bits);
    bool ReadSio(std::uint32_t offset, std::uint32_t& value);
    bool WriteSio(std::uint32_t offset, std::uint32_t value);
    std::uint32_t BlockAddressLow() const;

    const std::shared_ptr<FlyCapture2::CameraBase> camera_;
    const Timing timing_;
    std::atomic<std::uint32_t> sioBase_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> started_{false};
    std::thread receiveThread_;
    std::vector<std::uint8_t> rxBuffer_;
    // The receive thread's view of a partial word: its character count and since when.
    std::uint32_t partialCount_ = 0;
    std::chrono::steady_clock::time_point partialSince_;
    bool readyToSend_ = true;
    std::mutex sendMutex_;
    std::condition_variable sendCondition_;
    // Serialises the register sequences of senders and of the receive thread (a sender's
    // read-modify-write of the control register would otherwise undo the receive thread's).
    std::mutex registerMutex_;
    // Wakes the receive thread's pause when the link stops.
    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
};

} // namespace qor
