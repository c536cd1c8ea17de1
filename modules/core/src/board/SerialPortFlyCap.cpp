/*
 * Carries byte commands to the board through the camera's serial registers and turns the bytes
 * that come back into 32-bit words. Start locates the register block, resets the receive buffer
 * and launches the receive thread. Send waits for the gate readyToSend_, closes it behind itself,
 * writes the command and returns before the board has answered. The receive thread polls the
 * registers, and the acknowledge word it finds there reopens the gate. registerMutex_ guards
 * register sequences and sendMutex_ the gate; the receive thread takes sendMutex_ while holding
 * registerMutex_, so the opposite nesting would risk a deadlock.
 */
#include "board/SerialPortFlyCap.h"

#include <algorithm>
#include <cstring>

#include "FlyCapture2.h"
#include "core/ExceptionImpl.h"
#include "core/system_logger.h"

namespace qor {

namespace {

// Bit numbers count from the least significant end, as in std::bitset: 31 is the mask 0x80000000
// and 23 is 0x00800000.
constexpr std::size_t kReceiveEnableBit = 31;
constexpr std::size_t kTransmitEnableBit = 30;
constexpr std::size_t kReadyBit = 23;
// Receive error bits of the control register, with the log text of each.
constexpr std::pair<std::size_t, const char*> kErrorBits[] = {
    {19, "Buffer overrun error"}, {18, "Data framing error"}, {17, "Data parity error"}};
bool HasErrorBits(const std::bitset<32>& control)
{
    return std::any_of(std::begin(kErrorBits), std::end(kErrorBits),
                       [&control](const auto& bit) { return control[bit.first]; });
}

// Reads of the control register for the ready bit before a command is written anyway.
constexpr int kReadyReads = 3;

} // namespace

SerialPortFlyCap::SerialPortFlyCap(std::shared_ptr<FlyCapture2::CameraBase> camera)
    : SerialPortFlyCap(std::move(camera), Timing())
{
}

SerialPortFlyCap::SerialPortFlyCap(std::shared_ptr<FlyCapture2::CameraBase> camera, Timing timing)
    : camera_(std::move(camera)), timing_(timing)
{
}

SerialPortFlyCap::~SerialPortFlyCap()
{
    // The receive thread uses the members, so it has to be joined before they are destroyed.
    try {
        Stop();
    } catch (const std::exception&) {
        // Only a destruction on the receive thread itself can fail here; nobody could be told.
    }
}

void SerialPortFlyCap::Start()
{
    if (!camera_)
        throw ExceptionImpl("Camera object not initialized at Serial Port");
    // The old receive thread has to be gone before sioBase_ changes and a new thread is assigned.
    Stop();
    GetCameraInfo();
    std::uint32_t pointer = 0;
    CHECK_FC_ERROR(camera_->ReadRegister(kBlockPointerRegister, &pointer));
    // The pointer counts quadlets, so it is multiplied by 4 for a byte offset and cut to its low
    // 20 bits: 0x3C0800 becomes 0xF02000 and then 0x02000.
    sioBase_ = (pointer * 4u) & 0xFFFFFu;
    GetConnectionParameters();
    ClearBuffer();
    LaunchReceiveLoop();
}

void SerialPortFlyCap::Stop()
{
    // The exchange lets one of several concurrent callers go on to the join; a link that was not
    // started returns here.
    if (!running_.exchange(false))
        return;
    {
        // Taking the lock for a moment puts the receive thread either before its test of running_
        // or inside the wait, so the notification cannot fall between the two and be lost.
        std::lock_guard<std::mutex> lock(stopMutex_);
    }
    stopCondition_.notify_all();
    receiveThread_.join();
}

void SerialPortFlyCap::LaunchReceiveLoop()
{
    // Set before the thread exists, because ReceiveLoop would otherwise see false and end at once.
    running_ = true;
    rxBuffer_.clear();
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // A command left unacknowledged by an earlier run must not hold up the first Send of this
        // one.
        readyToSend_ = true;
    }
    started_ = true;
    receiveThread_ = std::thread(&SerialPortFlyCap::ReceiveLoop, this);
}

SerialPort::BoardStatus SerialPortFlyCap::Send(const std::vector<std::uint8_t>& bytes)
{
    // Checked before anything is sent, because WriteCommand copies the bytes into a block of
    // exactly this size.
    if (bytes.size() > kMaxCommandBytes)
        throw ExceptionImpl("Board command of " + std::to_string(bytes.size()) + " bytes is longer than the " +
                            std::to_string(kMaxCommandBytes) + " bytes the serial registers carry");
    if (!started_)
        throw ExceptionImpl("Serial port is not started");
    WaitForSendGate();
    WriteCommand(bytes);
    // Ok means that the command was written; its acknowledge is awaited by the next Send.
    return BoardStatus::Ok;
}

// Waits for the acknowledge of the command in flight, then closes the gate behind this one. Each
// wake-up without the gate open starts a new wait; a wait that runs out opens the gate for the
// next command and fails this one.
void SerialPortFlyCap::WaitForSendGate()
{
    std::unique_lock<std::mutex> lock(sendMutex_);
    while (!readyToSend_) {
        const auto deadline = std::chrono::steady_clock::now() + timing_.acknowledgeTimeout;
        // The wait can run out just as the acknowledge arrives; the second test of the gate then
        // lets this command go out instead of failing it.
        if (sendCondition_.wait_until(lock, deadline) == std::cv_status::timeout && !readyToSend_) {
            readyToSend_ = true;
            Log("Serial port timeout");
            throw ExceptionImpl(SerialPortTimeout);
        }
    }
    // The lock is still held, so of several senders woken together one gets the gate and the
    // others wait again.
    readyToSend_ = false;
}

void SerialPortFlyCap::WriteCommand(const std::vector<std::uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> registers(registerMutex_);
        std::bitset<32> control = GetSerialControlBS();
        control[kTransmitEnableBit] = true;
        if (!SetSerialControlBS(control))
            Log("Error enabling transmit");
    }
    // The register lock is released first, since the pauses in here would otherwise keep the
    // receive thread from the registers.
    WaitForReady();
    std::lock_guard<std::mutex> registers(registerMutex_);
    if (bytes.size() <= 4) {
        // Up to four bytes are packed with the first one lowest: 0x11, 0x22, 0x33 give 0x00332211.
        std::uint32_t quadlet = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            quadlet |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
        CHECK_FC_ERROR(camera_->WriteRegister(sioBase_ + DataRegister, quadlet, false));
    } else {
        std::vector<std::uint32_t> block(kMaxCommandBytes / 4, 0u);
        std::memcpy(block.data(), bytes.data(), bytes.size());
        // The byte count is rounded up to words: 5 bytes give (5 + 3) / 4 = 2, and the zero-filled
        // block supplies the three padding bytes.
        const auto words = static_cast<unsigned int>((bytes.size() + 3) / 4);
        CHECK_FC_ERROR(camera_->WriteRegisterBlock(FlyCapture2::CameraBase::kRegisterBlockHigh, BlockAddressLow(),
                                                   block.data(), words));
    }
    // Comes after the data is in place: the transmit register is written back with the value just
    // read from it.
    std::uint32_t transmit = 0;
    CHECK_FC_ERROR(camera_->ReadRegister(sioBase_ + TransmitRegister, &transmit));
    CHECK_FC_ERROR(camera_->WriteRegister(sioBase_ + TransmitRegister, transmit, false));
}

void SerialPortFlyCap::WaitForReady()
{
    // Three reads have two pauses between them, 200 ms with the default readyPoll. A register that
    // does not become ready is no error here; the method just returns.
    for (int read = 1; read <= kReadyReads; ++read) {
        {
            std::lock_guard<std::mutex> registers(registerMutex_);
            if (GetSerialControlBS()[kReadyBit]) {
                Log("Ready to send");
                return;
            }
        }
        if (read < kReadyReads)
            std::this_thread::sleep_for(timing_.readyPoll);
    }
}

SerialPort::BoardStatus SerialPortFlyCap::Send(const std::string&)
{
    ThrowNotImplemented();
}

int SerialPortFlyCap::SendBuffer(const std::vector<std::uint8_t>&, bool, int)
{
    return 0;
}

void SerialPortFlyCap::UnlockReceive(bool notify)
{
    // The gate changes under the lock with or without notify. Without it, a sender already waiting
    // finds the gate open at its deadline at the latest.
    std::lock_guard<std::mutex> lock(sendMutex_);
    readyToSend_ = true;
    if (notify)
        sendCondition_.notify_all();
}

void SerialPortFlyCap::ReceiveLoop()
{
    while (running_) {
        {
            std::unique_lock<std::mutex> lock(stopMutex_);
            // The predicate is tested before waiting too, so a stop that came first is not slept
            // through.
            if (stopCondition_.wait_for(lock, timing_.receivePoll, [this] { return !running_; }))
                break;
        }
        std::vector<std::uint32_t> words;
        {
            std::lock_guard<std::mutex> registers(registerMutex_);
            // The result can be ignored: a pass that read nothing adds no bytes, and TakeWords
            // then returns no new words.
            ReceivePass();
            words = TakeWords();
        }
        // Outside the register lock: a stack-finished callback may send the next command.
        ProcessWords(words);
    }
}

bool SerialPortFlyCap::ReceivePass()
{
    std::uint32_t value = 0;
    if (!ReadSio(ControlRegister, value)) {
        Log("Error reading control register");
        return false;
    }
    std::bitset<32> control(value);
    if (!control[kReceiveEnableBit]) {
        control[kReceiveEnableBit] = true;
        if (!SetSerialControlBS(control)) {
            Log("Error enabling receive");
            return false;
        }
        Log("Receive is enabled");
    }
    std::string errors;
    // Each set bit is logged, joined into one warning and cleared in the copy. That copy is
    // written back before the second read below, so error bits found there have risen since.
    for (const auto& bit : kErrorBits) {
        if (control[bit.first]) {
            Log(bit.second);
            errors += errors.empty() ? bit.second : std::string(", ") + bit.second;
        }
        control[bit.first] = false;
    }
    if (!SetSerialControlBS(control)) {
        Log("Error clearing error bits");
        return false;
    }
    if (!errors.empty()) {
        // What waits in the buffer may be corrupt: it is dropped, never taken as the board's words,
        // and a command in flight is given up.
        SystemLogger::getInstance().writeLogFormat(LOG_WARN, "Board serial port: %s; receive buffer cleared",
                                                   errors.c_str());
        DropReceived();
        return false;
    }
    // Errors that rose since the first read are handled by the next pass, before anything is read.
    const std::bitset<32> again = GetSerialControlBS();
    // A failed read yields an empty bit set, which lacks the ready bit and therefore ends the pass
    // here as well.
    if (!again[kReadyBit] || HasErrorBits(again))
        return false;
    return ReadWaiting();
}

// Reads the characters waiting in the camera's receive buffer, whole 32-bit words only.
bool SerialPortFlyCap::ReadWaiting()
{
    std::uint32_t status = 0;
    if (!ReadSio(ReceiveRegister, status)) {
        Log("Error reading receive buffer status");
        return false;
    }
    // The count sits in the top byte, so one pass moves at most 252 characters, the largest
    // multiple of four that fits.
    const std::uint32_t waiting = status >> 24;
    if (StalePartialWord(waiting)) {
        SystemLogger::getInstance().writeLogFormat(
            LOG_WARN, "Board serial port: %u characters are no whole words; receive buffer cleared", waiting);
        DropReceived();
        return false;
    }
    if (waiting == 0 || waiting % 4 != 0)
        return false;
    // The wanted count goes into bits 16 to 23 and must read back the same: for 8 characters
    // 0x00080000 is written, and that byte has to come back as 8.
    if (!WriteSio(ReceiveRegister, waiting << 16) || !ReadSio(ReceiveRegister, status) ||
        ((status >> 16) & 0xFFu) != waiting) {
        Log("Error writing receive buffer register");
        return false;
    }
    if (waiting == 4) {
        std::uint32_t word = 0;
        if (!ReadSio(DataRegister, word)) {
            Log("Error reading SIO data");
            return false;
        }
        // The highest byte is stored first: 0x11223344 becomes 0x11, 0x22, 0x33, 0x44.
        for (int shift = 24; shift >= 0; shift -= 8)
            rxBuffer_.push_back(static_cast<std::uint8_t>(word >> shift));
    } else {
        std::vector<std::uint32_t> words(waiting / 4);
        if (camera_->ReadRegisterBlock(FlyCapture2::CameraBase::kRegisterBlockHigh, BlockAddressLow(), words.data(),
                                       static_cast<unsigned int>(words.size())) != FlyCapture2::ERROR_OK) {
            Log("Error block reading SIO data");
            return false;
        }
        // A block is appended in memory order, without the shifts of the single-word case.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
        rxBuffer_.insert(rxBuffer_.end(), bytes, bytes + waiting);
    }
    return true;
}

std::vector<std::uint32_t> SerialPortFlyCap::TakeWords()
{
    std::vector<std::uint32_t> words(rxBuffer_.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint8_t* b = rxBuffer_.data() + 4 * i;
        // The first byte received is the lowest: 0x05, 0x00, 0x00, 0x00 is the word 5. The last
        // byte is widened before the shift so that it cannot reach the sign bit of an int.
        words[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    rxBuffer_.erase(rxBuffer_.begin(), rxBuffer_.begin() + static_cast<std::ptrdiff_t>(4 * words.size()));
    return words;
}

void SerialPortFlyCap::ProcessWords(const std::vector<std::uint32_t>& words)
{
    for (const std::uint32_t word : words) {
        if (word == kAcknowledge) {
            UnlockReceive(true);
            continue;
        }
        // A failing callback must not end the receive thread: later acknowledges still open the gate.
        try {
            // The callback runs on the receive thread, so acknowledges behind this word are not
            // handled until it returns.
            NotifyStackFinished(word);
        } catch (const std::exception& error) {
            LogCallbackFailure(error.what());
        } catch (...) {
            LogCallbackFailure("unknown exception");
        }
    }
}

void SerialPortFlyCap::LogCallbackFailure(const std::string& what)
{
    Log("Stack-finished callback failed: " + what);
    SystemLogger::getInstance().writeLogFormat(LOG_ERROR, "Board serial port: stack-finished callback failed: %s",
                                               what.c_str());
}

void SerialPortFlyCap::DropReceived()
{
    // The caller holds registerMutex_, which covers the register writes in ClearBuffer. Bytes
    // already taken over go too, since they could otherwise be joined with later ones into a wrong
    // word.
    ClearBuffer();
    rxBuffer_.clear();
    partialCount_ = 0;
    UnlockReceive(true);
}

bool SerialPortFlyCap::StalePartialWord(std::uint32_t waiting)
{
    const auto now = std::chrono::steady_clock::now();
    if (waiting % 4 == 0) {
        partialCount_ = 0;
        return false;
    }
    // A changed count restarts the watch: 5 characters growing to 6 get the full wait again, while
    // 5 that stay 5 for more than partialWordWait are reported as stale.
    if (waiting != partialCount_) {
        partialCount_ = waiting;
        partialSince_ = now;
        return false;
    }
    return now - partialSince_ > timing_.partialWordWait;
}

void SerialPortFlyCap::ClearBuffer()
{
    // The reset consists of switching receive off and on. The second write is tried even if the
    // first failed, so that receive is not left disabled.
    std::bitset<32> control = GetSerialControlBS();
    control[kReceiveEnableBit] = false;
    const bool disabled = SetSerialControlBS(control);
    control[kReceiveEnableBit] = true;
    const bool enabled = SetSerialControlBS(control);
    Log(disabled && enabled ? "Clear the buffer" : "Failed to reset the buffer");
}

void SerialPortFlyCap::GetConnectionParameters()
{
    std::uint32_t mode = 0;
    CHECK_FC_ERROR(camera_->ReadRegister(sioBase_ + ModeRegister, &mode));
    Log("Baud rate: " + std::to_string(GetBaudRate(mode)) + ", character length: " +
        std::to_string(GetCharacterLength(mode)) + ", parity: " + std::to_string(GetParity(mode)) +
        ", stop bits: " + std::to_string(GetStopBit(mode)) + ", buffer size: " + std::to_string(GetBufferSize(mode)));
}

void SerialPortFlyCap::GetCameraInfo()
{
    FlyCapture2::CameraInfo info;
    // The information is wanted for the log alone, so a failure here does not keep Start from
    // going on.
    if (camera_->GetCameraInfo(&info) != FlyCapture2::ERROR_OK) {
        Log("Error reading camera information");
        return;
    }
    Log("Camera serial " + std::to_string(info.serialNumber) + ", model " + info.modelName + ", interface " +
        std::to_string(info.interfaceType));
}

std::bitset<32> SerialPortFlyCap::GetSerialControlBS()
{
    std::uint32_t value = 0;
    // A failed read looks like a register with no bit set; callers that need to tell the two apart
    // use ReadSio.
    return ReadSio(ControlRegister, value) ? std::bitset<32>(value) : std::bitset<32>();
}

bool SerialPortFlyCap::SetSerialControlBS(std::bitset<32> bits)
{
    return WriteSio(ControlRegister, static_cast<std::uint32_t>(bits.to_ulong()));
}

bool SerialPortFlyCap::ReadSio(std::uint32_t offset, std::uint32_t& value)
{
    return camera_->ReadRegister(sioBase_ + offset, &value) == FlyCapture2::ERROR_OK;
}

bool SerialPortFlyCap::WriteSio(std::uint32_t offset, std::uint32_t value)
{
    return camera_->WriteRegister(sioBase_ + offset, value, false) == FlyCapture2::ERROR_OK;
}

std::uint32_t SerialPortFlyCap::BlockAddressLow() const
{
    return FlyCapture2::CameraBase::kRegisterBlockLow + sioBase_ + DataBlockRegister;
}

unsigned int SerialPortFlyCap::GetBaudRate(std::uint32_t mode)
{
    static const unsigned int rates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    // The top byte is an index into the table: 9 gives 115200, and 11 or more gives 0 for an
    // unknown rate.
    const std::uint32_t index = mode >> 24;
    return index < std::size(rates) ? rates[index] : 0;
}

unsigned int SerialPortFlyCap::GetCharacterLength(std::uint32_t mode)
{
    // Bits 16 to 23 hold the length; values other than 7 and 8 are reported as 0.
    const unsigned int length = (mode >> 16) & 0xFFu;
    return length == 7 || length == 8 ? length : 0;
}

unsigned int SerialPortFlyCap::GetParity(std::uint32_t mode)
{
    // Two bits can also hold 3, which is reported as 0 like no parity.
    const unsigned int parity = (mode >> 14) & 3u;
    return parity == 1 || parity == 2 ? parity : 0;
}

float SerialPortFlyCap::GetStopBit(std::uint32_t mode)
{
    static const float stopBits[] = {1.0f, 1.5f, 2.0f, 0.0f};
    // The mask keeps the index within 0 to 3, so the four entries cover it: 1 means 1.5 stop bits,
    // and 3 gives 0.
    return stopBits[(mode >> 12) & 3u];
}

unsigned int SerialPortFlyCap::GetBufferSize(std::uint32_t mode)
{
    return mode & 0xFFu;
}

} // namespace qor
