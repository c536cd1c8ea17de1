/*
 * Runs text commands over one TCP connection to the board and finds the board by UDP when the set
 * address fails. Send and SendSpecial pass a command through SendCommand to Write, and the replies
 * return through ReadLine and Read. commandMutex_ keeps exchanges apart, because they share the
 * socket, rxBuffer_ and the time limit; each first joins a status read left running by the one
 * before. A watch thread queries the temperature of an idle link. Where locks nest,
 * lifecycleMutex_ comes first, then commandMutex_, then statusMutex_ or stateMutex_.
 */
#include "board/SerialPortSpin.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/ExceptionImpl.h"
#include "core/system_logger.h"

namespace qor {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

const std::string SerialPortSpin::deviceScanRequest_{BoardDiscovery::kScanRequest};
const std::string SerialPortSpin::heartbeatCmd_ = "Heartbeat=";

namespace {

const char* const kEngineError = "Error in SerialPortSpin::RunAsyncSocketCommand";
// The largest size_t value, which cannot be mistaken for a byte count; 0 would not do, since it is
// the valid result of an empty write.
constexpr std::size_t kWriteFailure = static_cast<std::size_t>(-1);
constexpr std::size_t kUploadChunk = 2048;
constexpr std::size_t kDownloadChunk = 65536;
constexpr std::size_t kUdpBufferSize = 65536;
// Bytes the stream buffer may hold: one download chunk and what came with it, or one line.
constexpr std::size_t kMaxBuffered = 256 * 1024;
constexpr std::uint32_t kFactorySettingsId = 0x031A0101;
constexpr std::uint32_t kUserSettingsId = 0x031A0102;

// The message is formatted here and handed on as an argument of "%s", so percent signs in board
// text are not read as format codes. Text beyond 2047 characters is cut off.
__attribute__((format(printf, 2, 3))) void SystemLog(SYSTEM_LOG_LEVEL level, const char* format, ...)
{
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    SystemLogger::getInstance().writeLogFormat(level, "%s", text);
}

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// The comparison is exact, and the empty line that a failed read leaves behind also counts as Bad.
SerialPort::BoardStatus StatusFromLine(const std::string& line)
{
    if (line == "OK") {
        return SerialPort::BoardStatus::Ok;
    }
    if (line == "HighTemperatureStatus") {
        return SerialPort::BoardStatus::HighTemperature;
    }
    return SerialPort::BoardStatus::Bad;
}

// The lowest byte comes first: 0x01, 0x01, 0x1A, 0x03 give 0x031A0101. The caller must make sure
// that four bytes exist from the offset on.
std::uint32_t LittleEndian32(const Bytes& bytes, std::size_t offset)
{
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

// Throws when the address is malformed or the port does not begin with a number, so callers treat
// bad text like a failed connect.
tcp::endpoint ParseEndpoint(const std::string& ip, const std::string& port)
{
    return tcp::endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(std::stoul(port)));
}

// The board answers these with a line of data ahead of the status line; Exchange has to read both,
// or the status would be left over.
bool IsAnswerCommand(SerialPort::Command command)
{
    using C = SerialPort::Command;
    return command == C::SensorSerialRead || command == C::SensorModelRead || command == C::GetFirmwareVersion ||
           command == C::GetFirmwareVersionFPGA || command == C::GetFirmwareVersionUB || command == C::GetTemperature;
}

bool IsUploadCommand(SerialPort::Command command)
{
    using C = SerialPort::Command;
    return command == C::SdbUpload || command == C::FPGAConfigurationSpiUpdate || command == C::WriteFactorySettings ||
           command == C::WriteSystemSettings || command == C::WriteUserSettings;
}

// Exchange does not wait for the status of these: a thread reads it while the caller goes on.
bool IsBackgroundStatusCommand(SerialPort::Command command)
{
    using C = SerialPort::Command;
    return command == C::SetTriggerSoftware || command == C::SetAcquisitionStart || command == C::SetAcquisitionStop;
}

} // namespace

// The link begins disconnected; Start or a successful CheckBoardAddress opens the socket.
SerialPortSpin::SerialPortSpin(const std::string& cameraSerial, const BoardNetworkConfig& config)
    : config_(config), socket_(ioService_), runner_(ioService_), discovery_(ioService_, config_, kUdpBufferSize),
      rxBuffer_(kMaxBuffered), cameraSerial_(cameraSerial)
{
}

SerialPortSpin::~SerialPortSpin()
{
    Stop();
}

// ---- engine -------------------------------------------------------------------------------------

std::size_t SerialPortSpin::RunAsyncSocketCommand(const SocketStarter& starter, bool check)
{
    try {
        // The time limit is read anew for each operation, so a change made by
        // PostSendingActionByCommand applies to the reads that follow the command.
        const auto outcome =
            runner_.Run(starter, std::chrono::microseconds(timeoutUs_.load()), [this] { CancelPending(); });
        timedOut_ = outcome.timedOut;
        if (check) {
            CheckSocketErrAndTimeout(outcome.error);
        }
        return outcome.bytes;
    } catch (const std::exception&) {
        // Whatever went wrong, the caller gets this one text; the particular cause of a socket
        // error is in the log, written by CheckSocketErrAndTimeout.
        Log(kEngineError);
        throw ExceptionImpl(kEngineError);
    }
}

void SerialPortSpin::CancelPending()
{
    error_code ignored;
    if (socket_.is_open()) {
        // Cancelling ends the pending operation with an error but leaves the socket open; closing
        // it is left to the callers.
        socket_.cancel(ignored);
    }
}

void SerialPortSpin::CheckSocketErrAndTimeout(const error_code& error)
{
    // Both conditions are needed: an operation that succeeded just as its time ran out is not a
    // failure.
    if (timedOut_ && error) {
        Log("Serial port timeout");
        SystemLog(LOG_DEBUG, "Timeout");
        throw ExceptionImpl(SerialPortTimeout);
    }
    if (error) {
        SystemLog(LOG_DEBUG, "Error %i!", error.value());
        Log(error.message());
        throw ExceptionImpl(error.message());
    }
}

bool SerialPortSpin::RunAsyncSocketCommandConnect(const SocketStarter& starter, unsigned int budgetMs)
{
    // A budget of 0 selects the configured default.
    const auto budget = budgetMs != 0 ? std::chrono::milliseconds(budgetMs) : config_.timeouts.connectCheck;
    // The end is fixed before the attempt: with a budget of 3000 ms and a refusal after 10 ms, the
    // method returns after about 3000 ms. A success returns at once.
    const auto end = Clock::now() + budget;
    const auto outcome = runner_.Run(starter, budget, [this] { CancelPending(); });
    if (!outcome.error) {
        SystemLog(LOG_DEBUG, "Connection established!");
        return true;
    }
    // A connect that failed early does not end the check: the budget is waited out.
    std::this_thread::sleep_until(end);
    SystemLog(LOG_DEBUG, "Connection error, error code : %d\n", outcome.error.value());
    error_code ignored;
    // The next attempt needs a socket without the remains of this one.
    socket_.close(ignored);
    return false;
}

void SerialPortSpin::CheckRunning()
{
    if (!running_) {
        Log("Serial port is not running");
        throw ExceptionImpl("Serial port is not running");
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Marks the link as busy, which postpones the watch's temperature query. The watch's own query
    // passes through here as well, so it does not repeat at once.
    lastActivity_ = config_.watchClock();
}

// ---- connection ---------------------------------------------------------------------------------

void SerialPortSpin::SetBoardAdress(const std::string& ip, const std::string& port)
{
    Log("Set " + ip + " " + port);
    // One empty part replaces both by the defaults, so an address is not combined with a port of
    // other origin. The new values take effect with the next connect.
    if (ip.empty() || port.empty()) {
        boardIp_ = config_.defaultBoardIp;
        boardPort_ = config_.defaultBoardPort;
    } else {
        boardIp_ = ip;
        boardPort_ = port;
    }
}

void SerialPortSpin::GetBoardAdress(std::string& ip, std::string& port) const
{
    ip = boardIp_;
    port = boardPort_;
}

// The caller holds commandMutex_. Setting running_ is left to the caller, and a failure leaves the
// socket closed.
void SerialPortSpin::Connect(const std::string& ip, const std::string& port)
{
    try {
        RunAsyncSocketCommand(
            [&](error_code& error, std::size_t&) {
                socket_.async_connect(ParseEndpoint(ip, port), [&error](const error_code& result) { error = result; });
            },
            true);
        // Bytes of an earlier connection must not be read as replies of the new one.
        rxBuffer_.consume(rxBuffer_.size());
    } catch (...) {
        error_code ignored;
        socket_.close(ignored);
        throw;
    }
}

void SerialPortSpin::Start()
{
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    // Has to precede the command lock: StopLocked joins the watch, which may itself be waiting for
    // commandMutex_, and then takes that mutex on its own.
    StopLocked();
    std::lock_guard<std::mutex> lock(commandMutex_);
    timeoutUs_ = config_.timeouts.command.count();
    Log("Try to connect to: " + boardIp_ + " " + boardPort_);
    if (!boardIp_.empty() && !boardPort_.empty()) {
        // The set address is tried first. If it fails it is cleared, so the test after the
        // discovery can tell whether an answer supplied a new one.
        try {
            Connect(boardIp_, boardPort_);
            running_ = true;
            return;
        } catch (const std::exception&) {
            boardIp_.clear();
            boardPort_.clear();
        }
    }
    GetBoardAddressWithUDP();
    if (boardIp_.empty() || boardPort_.empty()) {
        throw ExceptionImpl("Failed to receive board address via udp");
    }
    // A failure here goes to the caller, with running_ still false.
    Connect(boardIp_, boardPort_);
    running_ = true;
}

bool SerialPortSpin::CheckBoardAddress(const std::string& ip, const std::string& port, int timeoutMs)
{
    SystemLog(LOG_DEBUG, "CheckBoardAdress");
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    // The check replaces the current connection: it ends in any case, and the link runs afterwards
    // just when the new one succeeded.
    StopLocked();
    std::lock_guard<std::mutex> lock(commandMutex_);
    bool connected = false;
    if (!ip.empty() && !port.empty()) {
        try {
            // Parsed outside the connect, so malformed text gives false at once without waiting
            // out the budget.
            const tcp::endpoint endpoint = ParseEndpoint(ip, port);
            connected = RunAsyncSocketCommandConnect(
                [&](error_code& error, std::size_t&) {
                    // A negative time is raised to 0, which stands for the default budget.
                    socket_.async_connect(endpoint, [&error](const error_code& result) { error = result; });
                },
                static_cast<unsigned int>(std::max(timeoutMs, 0)));
        } catch (const std::exception&) {
            connected = false;
        }
    }
    if (connected) {
        rxBuffer_.consume(rxBuffer_.size());
        running_ = true;
    }
    SystemLog(LOG_DEBUG, "CheckBoardAdress Finished - ret: %i", connected ? 1 : 0);
    return connected;
}

void SerialPortSpin::Stop()
{
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    StopLocked();
}

// Ends the watch and a pending status read, then closes the connection. No lock of the link is
// held while a thread is joined, and neither thread ever joins the other.
void SerialPortSpin::StopLocked()
{
    // Cleared first, because the watch and its wait test it; the old value tells below whether the
    // link was up.
    const bool wasRunning = running_.exchange(false);
    {
        // The watch tests its condition under this mutex, so taking it once keeps the notification
        // from falling between that test and the wait.
        std::lock_guard<std::mutex> lock(stateMutex_);
    }
    watchWake_.notify_all();
    // A thread cannot join itself, hence the comparison of ids.
    if (temperatureThread_.joinable() && temperatureThread_.get_id() != std::this_thread::get_id()) {
        temperatureThread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        if (statusThread_.joinable() && statusThread_.get_id() != std::this_thread::get_id()) {
            if (wasRunning) {
                std::this_thread::sleep_for(config_.timeouts.stopPause);
            }
            // statusMutex_ is held during this join, so the work of the status thread must not
            // take that mutex; ReadBoardStatus and what it calls do not.
            statusThread_.join();
        }
    }
    CloseConnectionExclusive();
}

// Takes no lock: the caller must own the current exchange, as the holder of commandMutex_ or as
// the status thread. Calling it on a closed link does no harm, since the socket is tested first.
void SerialPortSpin::CloseConnection()
{
    error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    rxBuffer_.consume(rxBuffer_.size());
    running_ = false;
}

void SerialPortSpin::CloseConnectionExclusive()
{
    std::lock_guard<std::mutex> lock(commandMutex_);
    // A background read may still be using the socket and the buffer, so it has to end before they
    // are closed and emptied.
    WaitStatusThread();
    CloseConnection();
}

void SerialPortSpin::WaitStatusThread()
{
    // Each exchange calls this before it writes. Two readers on one socket would otherwise take
    // each other's lines, and assigning to a thread that is still joinable would end the program.
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (statusThread_.joinable() && statusThread_.get_id() != std::this_thread::get_id()) {
        statusThread_.join();
    }
}

// ---- discovery ----------------------------------------------------------------------------------

std::string SerialPortSpin::ParseKexaValue(const std::string& text, const std::string& key)
{
    // The key includes the opening quote, so the value runs to the next quote: with the key
    // TCP_PORT=" the text TCP_PORT="7000" gives 7000.
    const auto found = text.find(key);
    if (found == std::string::npos) {
        throw std::runtime_error("Can't find KEXA key: " + key);
    }
    const auto begin = found + key.size();
    const auto end = text.find('"', begin);
    if (end == std::string::npos) {
        throw std::runtime_error("Can't parse KEXA value");
    }
    return text.substr(begin, end - begin);
}

void SerialPortSpin::GetBoardAddressWithUDP()
{
    const auto accept = [this](const std::string& datagram) { return AcceptDiscoveryAnswer(datagram); };
    // The local addresses are tried in turn until one brings an accepted answer. Without any, the
    // board address stays empty, and Start reports that.
    for (const auto& local : discovery_.LocalAddresses()) {
        if (discovery_.SearchFrom(local, config_.timeouts.discovery, accept)) {
            return;
        }
    }
}

bool SerialPortSpin::AcceptDiscoveryAnswer(const std::string& text)
{
    Log("UdpReceive: " + text);
    // All three values are parsed before the address is stored, so an incomplete datagram leaves
    // boardIp_ and boardPort_ as they were.
    try {
        Log("ARTICLENUMBER = " + ParseKexaValue(text, "ARTICLENUMBER=\""));
        const std::string ip = ParseKexaValue(text, "IPADDR=\"");
        const std::string port = ParseKexaValue(text, "TCP_PORT=\"");
        Log("IPADDR = " + ip);
        Log("TCP_PORT = " + port);
        boardIp_ = ip;
        boardPort_ = port;
        return true;
    } catch (const std::exception& error) {
        Log(std::string("UdpReceiveHandler exception: ") + error.what());
        return false;
    }
}

// ---- byte level ---------------------------------------------------------------------------------

std::size_t SerialPortSpin::Write(const Bytes& bytes, std::size_t count, bool log)
{
    // The count may be smaller than the buffer, as with the last chunk of an upload, but it cannot
    // reach beyond it.
    const std::size_t size = std::min(count, bytes.size());
    try {
        RunAsyncSocketCommand(
            [&](error_code& error, std::size_t& written) {
                asio::async_write(socket_, asio::buffer(bytes.data(), size),
                                  [&error, &written](const error_code& result, std::size_t sent) {
                                      error = result;
                                      written = sent;
                                  });
            },
            true);
    } catch (const std::exception& error) {
        Log(std::string("Error! ") + error.what());
        // A failure becomes a return value, not an exception, and the connection stays open;
        // closing it is up to the caller.
        return kWriteFailure;
    }
    if (log) {
        Log("Write size: " + std::to_string(size) + " bytes");
        Log("Write buffer: " + std::string(bytes.begin(), bytes.begin() + size));
    }
    return size;
}

std::size_t SerialPortSpin::WriteText(const std::string& text)
{
    return Write(ToBytes(text), text.size(), true);
}

// A count of 0 reads one line up to a carriage return, any other count exactly that many bytes. A
// failure closes the connection and returns 0; an empty line returns 0 as well but leaves it open.
std::size_t SerialPortSpin::Read(Bytes& out, std::size_t count, bool log)
{
    out.clear();
    try {
        std::size_t take = count;
        if (count == 0) {
            take = RunAsyncSocketCommand(
                [&](error_code& error, std::size_t& bytes) {
                    // This may buffer more than the line. When "OK" and "BAD" arrive together,
                    // each with its carriage return, the first call takes 3 bytes and returns
                    // "OK", and the rest waits for the next call.
                    asio::async_read_until(socket_, rxBuffer_, '\r',
                                           [&error, &bytes](const error_code& result, std::size_t size) {
                                               error = result;
                                               bytes = size;
                                           });
                },
                true);
        } else if (rxBuffer_.size() < count) {
            // Bytes that came with an earlier line count towards the request: with 100 buffered
            // and 2048 wanted, 1948 are fetched.
            const std::size_t missing = count - rxBuffer_.size();
            RunAsyncSocketCommand(
                [&](error_code& error, std::size_t& bytes) {
                    asio::async_read(socket_, rxBuffer_, asio::transfer_exactly(missing),
                                     [&error, &bytes](const error_code& result, std::size_t size) {
                                         error = result;
                                         bytes = size;
                                     });
                },
                true);
        }
        if (take == 0 || rxBuffer_.size() < take) {
            throw std::runtime_error("Read error: received 0 bytes");
        }
        const auto begin = asio::buffers_begin(rxBuffer_.data());
        // A line is returned without its carriage return, which is still consumed with it. The
        // copy must come before consume, which invalidates the iterator.
        out.assign(begin, begin + static_cast<std::ptrdiff_t>(count == 0 ? take - 1 : take));
        rxBuffer_.consume(take);
    } catch (const std::exception& error) {
        Log(error.what());
        // A reply that arrives late would be taken for the next command's answer, so a failed read
        // gives the connection up.
        CloseConnection();
        out.clear();
        return 0;
    }
    if (log) {
        Log("Read size: " + std::to_string(out.size()) + " bytes");
        Log("Read buffer: " + Text(out));
    }
    return out.size();
}

std::string SerialPortSpin::ReadLine()
{
    // A failed read gives an empty string, so callers can treat a lost link like an unexpected
    // line.
    Bytes line;
    Read(line, 0, true);
    return Text(line);
}

// Drops what arrived beyond the replies of earlier exchanges, so that it cannot be taken for the
// answer of the next one.
void SerialPortSpin::DiscardStaleInput()
{
    std::size_t stale = rxBuffer_.size();
    rxBuffer_.consume(stale);
    error_code error;
    std::array<char, 4096> scratch;
    // Bytes still in the system's receive queue are stale too. Reading just while some are
    // available keeps this loop from blocking.
    while (socket_.is_open() && socket_.available(error) > 0 && !error) {
        stale += socket_.read_some(asio::buffer(scratch), error);
    }
    if (stale > 0) {
        Log("Discarded " + std::to_string(stale) + " stale bytes");
    }
}

// ---- commands -----------------------------------------------------------------------------------

namespace {

// Runs the part of an exchange that follows a written command line; if it fails, the board's
// remaining replies are unknown, so the connection is closed instead of being read out of step.
template <typename Step> auto AfterWrite(SerialPortSpin& link, void (SerialPortSpin::*close)(), Step&& step)
{
    try {
        return step();
    } catch (...) {
        (link.*close)();
        throw;
    }
}

} // namespace

bool SerialPortSpin::SendCommand(const Bytes& bytes)
{
    Bytes line = bytes;
    // The carriage return ends a command on the wire, so it goes out in the same write as the
    // text.
    line.push_back('\r');
    if (Write(line, line.size(), true) == kWriteFailure) {
        return false;
    }
    PostSendingActionByCommand(bytes);
    return true;
}

void SerialPortSpin::PostSendingActionByCommand(const Bytes& bytes)
{
    // The match is by substring, so a longer command that contains one of these names, or has a
    // value appended, is treated the same.
    const std::string text = Text(bytes);
    if (Contains(text, "FPGAConfigurationSpiFlashErase")) {
        ListenHeartbeat();
    } else if (Contains(text, "SetCalibrationStart") || Contains(text, "SetDLPShowTestPattern") ||
               Contains(text, "SetTriggerSource") || Contains(text, "FPGAConfigurationSpiVerify")) {
        // The longer limit serves the reads that follow. SendSpecial restores the normal one
        // afterwards, and the next Send sets it again at its start.
        timeoutUs_ = config_.timeouts.longCommand.count();
    }
}

void SerialPortSpin::ListenHeartbeat()
{
    // The lines must count up from 1 without a gap: "Heartbeat=1", "Heartbeat=2", then
    // "Heartbeat=done". A repeated or skipped number, another line or a failed read throws, and
    // the AfterWrite around the command then closes the connection.
    for (int expected = 1;; ++expected) {
        const std::string line = ReadLine();
        if (line.compare(0, heartbeatCmd_.size(), heartbeatCmd_) != 0) {
            throw ExceptionImpl("Heartbeat fail");
        }
        const std::string rest = line.substr(heartbeatCmd_.size());
        if (rest == "done") {
            return;
        }
        if (std::stoi(rest) != expected) {
            throw ExceptionImpl("Heartbeat fail");
        }
    }
}

SerialPort::BoardStatus SerialPortSpin::ReadBoardStatus(bool readTimestamp)
{
    if (readTimestamp) {
        Log("Read timestamp");
        const std::string stamp = ReadLine();
        // An overheated board sends this in place of the timestamp, and no status line is read
        // after it.
        if (stamp == "HighTemperatureStatus") {
            SetOverheated(true);
            return BoardStatus::HighTemperature;
        }
        SetLastReading(stamp);
        Log("Timestamp: " + stamp + "\n");
    }
    const std::string line = ReadLine();
    Log("Board status: " + line);
    // Any other line is a failed exchange at once; what the board sends after it is dropped
    // before the next exchange writes.
    return StatusFromLine(line);
}

SerialPort::BoardStatus SerialPortSpin::Send(const Bytes& bytes)
{
    const std::string text = Text(bytes);
    // These two are passed on before the lock is taken, because SendSpecial takes commandMutex_
    // itself and a std::mutex cannot be locked twice by one thread. There the trigger gets its
    // background status read.
    if (text == "SetTriggerSoftware") {
        return SendSpecial(Command::SetTriggerSoftware, "").status;
    }
    if (text == "SetCalibrationStart") {
        return SendSpecial(Command::SetCalibrationStart, "").status;
    }
    CheckRunning();
    std::lock_guard<std::mutex> lock(commandMutex_);
    timeoutUs_ = config_.timeouts.command.count();
    WaitStatusThread();
    DiscardStaleInput();
    // A failed write gives Disconnected without an exception, so AfterWrite closes the connection
    // just for failures that follow the written line.
    return AfterWrite(*this, &SerialPortSpin::CloseConnection,
                      [&] { return SendCommand(bytes) ? ReadBoardStatus(false) : BoardStatus::Disconnected; });
}

SerialPort::BoardStatus SerialPortSpin::Send(const std::string&)
{
    ThrowNotImplemented();
}

// Sends the bytes as they are, without adding a line end. The result is -1 when the write failed,
// 0 for empty input or a reply other than "OK", and otherwise the number of bytes written.
int SerialPortSpin::SendBuffer(const Bytes& bytes, bool readReply, int)
{
    std::lock_guard<std::mutex> lock(commandMutex_);
    WaitStatusThread();
    DiscardStaleInput();
    if (bytes.empty()) {
        return 0;
    }
    const std::size_t written = Write(bytes, bytes.size(), true);
    if (written == kWriteFailure) {
        return -1;
    }
    if (!readReply) {
        // The count is capped so that it fits the int result.
        return static_cast<int>(std::min<std::size_t>(written, INT32_MAX));
    }
    const std::string line = ReadLine();
    if (line.empty()) {
        SystemLog(LOG_DEBUG, "Error, no response");
        return 0;
    }
    if (line != "OK") {
        SystemLog(LOG_DEBUG, "Read Error: %s", line.c_str());
        return 0;
    }
    SystemLog(LOG_DEBUG, "Read finished: %s", line.c_str());
    return static_cast<int>(std::min<std::size_t>(written, INT32_MAX));
}

SerialPort::BoardReply SerialPortSpin::SendSpecial(Command command, const std::string& value)
{
    CheckRunning();
    // Tested before the lock, because the running download holds it until it ends. With no
    // download running, the cancel goes to the board as an ordinary command.
    if (command == Command::SdbDownloadCancel && CancelDatabaseDownload()) {
        return BoardReply{};
    }
    std::lock_guard<std::mutex> lock(commandMutex_);
    timeoutUs_ = config_.timeouts.command.count();
    BoardReply reply;
    try {
        reply = Exchange(command, value);
    } catch (...) {
        // The limit goes back to normal on failure too, or a long command that threw would leave
        // its long limit to later calls.
        timeoutUs_ = config_.timeouts.command.count();
        throw;
    }
    timeoutUs_ = config_.timeouts.command.count();
    return reply;
}

SerialPort::BoardReply SerialPortSpin::Exchange(Command command, const std::string& value)
{
    Bytes line = GetCommand(DeviceVendor::Spinnaker, command);
    BoardReply reply;
    WaitStatusThread();
    DiscardStaleInput();
    std::uint64_t uploadSize = 0;
    if (IsUploadCommand(command)) {
        // The file is looked up before anything is written, so a missing one throws with the board
        // untouched and the connection open.
        uploadSize = GetFileSize(value);
        // The board is told the length in the command line itself: a file of 5000 bytes appends
        // "=5000".
        const std::string size = "=" + std::to_string(uploadSize);
        line.insert(line.end(), size.begin(), size.end());
    } else if (command == Command::SetTemperatureLimit || command == Command::SetSocketConnectionTimeout) {
        line.push_back('=');
        line.insert(line.end(), value.begin(), value.end());
    }
    return AfterWrite(*this, &SerialPortSpin::CloseConnection, [&] {
        if (!SendCommand(line)) {
            reply.status = BoardStatus::Disconnected;
            return reply;
        }
        if (IsAnswerCommand(command)) {
            // The answer is also kept as the last reading, which GetTemperature returns without
            // asking the board.
            reply.answer = ReadLine();
            SetLastReading(reply.answer);
        } else if (IsUploadCommand(command)) {
            FileUpload(value, uploadSize);
        } else if (command == Command::SdbDownload && !SDBDownload(value)) {
            reply.status = AbandonCancelledDownload();
            return reply;
        } else if (command == Command::ReadSystemSettings) {
            FileDownload(value);
        } else if (command == Command::ReadFactorySettings || command == Command::ReadUserSettings) {
            SettingsDownload(value, command);
        } else if (command == Command::FPGAConfigurationSpiVerify) {
            SpiFlashVerify(value);
        }
        // A closed link has no status to wait for in the background; the direct read below then
        // yields Bad.
        if (running_ && IsBackgroundStatusCommand(command)) {
            std::lock_guard<std::mutex> status(statusMutex_);
            const bool readTimestamp = command == Command::SetTriggerSoftware;
            // The previous thread was joined by WaitStatusThread above, so this assignment meets
            // no joinable one. The thread outlives the command lock, and the next exchange waits
            // for it before using the socket.
            statusThread_ = std::thread([this, readTimestamp] {
                try {
                    ReadBoardStatus(readTimestamp);
                } catch (const std::exception& error) {
                    Log(error.what()); // its result is not awaited; a failed read has closed the link
                }
            });
            // Says that the command was sent; what the board makes of it goes to the log.
            reply.status = BoardStatus::Ok;
        } else {
            reply.status = ReadBoardStatus(false);
        }
        return reply;
    });
}

// Sends the given text and reads an answer line and a status line. The bytes parameter serves both
// ways: it ends up with the last line read, which is the status unless the answer was "BAD".
SerialPort::BoardReply SerialPortSpin::ReadSerialPort(Bytes& bytes, std::string& answer)
{
    std::lock_guard<std::mutex> lock(commandMutex_);
    WaitStatusThread();
    DiscardStaleInput();
    BoardReply reply;
    Bytes line = bytes;
    line.push_back('\r');
    if (Write(line, line.size(), true) == kWriteFailure) {
        reply.status = BoardStatus::Disconnected;
        return reply;
    }
    answer = ReadLine();
    bytes = ToBytes(answer);
    // A refusal is the whole reply, so waiting for a status line here would run into the time
    // limit.
    if (answer == "BAD") {
        Log("Board status: BAD");
        reply.status = BoardStatus::Bad;
        return reply;
    }
    reply.answer = answer;
    const std::string status = ReadLine();
    bytes = ToBytes(status);
    reply.status = StatusFromLine(status);
    if (reply.status == BoardStatus::Bad) {
        Log("Board status: BAD");
    }
    return reply;
}

// ---- transfers ----------------------------------------------------------------------------------

std::uint64_t SerialPortSpin::GetFileSize(const std::string& path)
{
    boost::system::error_code error;
    // Opened at its end, so the read position is the size. The separate test for a regular file
    // keeps out directories, which some systems let a stream open.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!boost::filesystem::is_regular_file(path, error) || !file) {
        Log("File not found: " + path);
        throw ExceptionImpl("File not found: " + path);
    }
    return static_cast<std::uint64_t>(file.tellg());
}

void SerialPortSpin::ReportProgress(std::uint64_t done, std::uint64_t total)
{
    // Integer division rounds down: 2048 of 5000 bytes give 40. An empty transfer counts as
    // complete and avoids a division by zero.
    UpdateProgress(static_cast<unsigned short>(total == 0 ? 100 : done * 100 / total));
}

void SerialPortSpin::FileUpload(const std::string& path, std::uint64_t size)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Log("File not found: " + path);
        throw ExceptionImpl("File not found: " + path);
    }
    Log("Uploading file: " + path);
    Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunk, size)));
    // The size is the one already announced to the board, not the current one: 5000 bytes go out
    // as 2048, 2048 and 904.
    std::uint64_t remaining = size;
    while (remaining > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunk, remaining));
        remaining -= count;
        // A file that has become shorter since then throws, because the board would go on waiting
        // for the promised bytes.
        if (!file.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(count))) {
            throw ExceptionImpl("Failed to read " + path);
        }
        // A chunk that does not go out leaves the board short of data: the upload ends there and
        // the connection is closed, so the board cannot take later bytes for the missing ones.
        if (Write(chunk, count, false) == kWriteFailure) {
            CloseConnection();
            // No exception is needed: the status read that follows fails on the closed connection,
            // and the caller reports that.
            return;
        }
        ReportProgress(size - remaining, size);
    }
    if (size == 0) {
        // The loop did not run, so completion is reported here.
        ReportProgress(0, 0);
    }
    Log("uploading complete");
}

std::uint64_t SerialPortSpin::GetDownloadDataSize(std::uint64_t limit)
{
    Log("Read file size");
    const std::string line = ReadLine();
    const auto separator = line.find('=');
    // Both "name=123" and "123" are accepted. An empty or non-numeric line makes stoull throw.
    const std::uint64_t size = std::stoull(separator == std::string::npos ? line : line.substr(separator + 1));
    // The limit is checked before the caller reserves memory or opens its file for this size.
    if (size > limit) {
        throw ExceptionImpl("The board announced " + std::to_string(size) + " bytes, more than the " +
                            std::to_string(limit) + " allowed");
    }
    return size;
}

// A cancel does not wait for the command lock that the running download holds: it raises a flag
// that the download reads between its chunks.
bool SerialPortSpin::CancelDatabaseDownload()
{
    if (!databaseDownloadRunning_) {
        return false;
    }
    downloadCancelled_ = true;
    Log("Sdb download cancel requested");
    return true;
}

bool SerialPortSpin::SDBDownload(const std::string& path)
{
    Log("Starting Sdb download");
    // Cleared before the download is marked as running: the other order could wipe out a cancel
    // that arrives in between.
    downloadCancelled_ = false;
    databaseDownloadRunning_ = true;
    try {
        // The size is read first as an argument, so a refused announcement leaves an existing file
        // at the path untouched.
        const bool completed = FileDataDownload(path, GetDownloadDataSize(kMaxTransferBytes), &downloadCancelled_);
        databaseDownloadRunning_ = false;
        return completed;
    } catch (...) {
        databaseDownloadRunning_ = false;
        throw;
    }
}

// The board goes on sending the rest of a cancelled download: the connection is replaced by a new
// one to the same board, which then hears the cancel. The download answers as failed.
SerialPort::BoardStatus SerialPortSpin::AbandonCancelledDownload()
{
    Log("Sdb download cancelled");
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Connect also empties the buffer, which drops download bytes already received. If it fails,
    // the AfterWrite in Exchange closes the link.
    Connect(boardIp_, boardPort_);
    if (SendCommand(GetCommand(DeviceVendor::Spinnaker, Command::SdbDownloadCancel))) {
        ReadBoardStatus(false);
    }
    return BoardStatus::Bad;
}

void SerialPortSpin::FileDownload(const std::string& path)
{
    // No cancel flag is passed, so this download runs until its end or a failure.
    FileDataDownload(path, GetDownloadDataSize(kMaxTransferBytes), nullptr);
}

bool SerialPortSpin::FileDataDownload(const std::string& path, std::uint64_t size, const std::atomic<bool>* cancel)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        Log("Failed to write to " + path);
        throw ExceptionImpl("Failed to write to " + path);
    }
    Log("Downloading to file: " + path);
    Bytes chunk;
    std::uint64_t remaining = size;
    while (remaining > 0) {
        if (cancel != nullptr && *cancel) {
            // Closed before the removal, since some systems refuse to delete an open file.
            file.close();
            boost::system::error_code ignored;
            boost::filesystem::remove(path, ignored);
            return false;
        }
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadChunk, remaining));
        if (Read(chunk, count, false) == 0) {
            break; // the connection is gone; the file keeps what arrived
        }
        if (!file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(count))) {
            throw ExceptionImpl("Failed to write to " + path);
        }
        remaining -= count;
        ReportProgress(size - remaining, size);
    }
    Log("Downloading complete");
    // True means not cancelled. After a lost connection it is returned as well, and the status
    // read in Exchange then gives Bad.
    return true;
}

void SerialPortSpin::SettingsDownload(const std::string& path, Command command)
{
    const std::uint64_t size = GetDownloadDataSize(kMaxContainerBytes);
    Log("File size is " + std::to_string(size) + "bytes");
    SettingDataDownload(path, size, command, true);
}

void SerialPortSpin::SettingDataDownload(const std::string& path, std::uint64_t size, Command command, bool save)
{
    // An empty container leaves the stored settings and the file as they are.
    if (size == 0) {
        return;
    }
    Log("Downloading to file: " + path);
    Bytes container;
    container.reserve(static_cast<std::size_t>(size));
    Bytes chunk;
    // The container is collected in memory first, so the header can be checked before the stored
    // text or the file is replaced.
    while (container.size() < size) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadChunk, size - container.size()));
        if (Read(chunk, count, false) == 0) {
            break;
        }
        container.insert(container.end(), chunk.begin(), chunk.end());
    }
    const std::uint32_t expectedId = command == Command::ReadUserSettings ? kUserSettingsId : kFactorySettingsId;
    // The header is four 32-bit words, and the third, at offset 8, must match the kind asked for:
    // a factory container in reply to ReadUserSettings is refused. The size test comes first
    // because LittleEndian32 does not check its range.
    if (container.size() < 16 || LittleEndian32(container, 8) != expectedId) {
        Log("Faulty settings.");
        throw ExceptionImpl("Faulty settings.");
    }
    Log("\n" + path + "\n containerId:       " + std::to_string(LittleEndian32(container, 0)) +
        "\n containerFileSize: " + std::to_string(LittleEndian32(container, 4)) +
        "\n settings id:       " + std::to_string(LittleEndian32(container, 8)) +
        "\n settigns size:     " + std::to_string(LittleEndian32(container, 12)));
    const auto textBegin = container.begin() + 16;
    // The text starts after the 16-byte header and ends before the first zero byte; with no zero
    // byte it is taken as empty.
    const auto nul = std::find(textBegin, container.end(), std::uint8_t(0));
    const std::string text = nul == container.end() ? std::string() : std::string(textBegin, nul);
    {
        // The getters may be called from other threads while this runs, so the text is replaced
        // under the lock.
        std::lock_guard<std::mutex> lock(stateMutex_);
        (command == Command::ReadUserSettings ? userSettingsText_ : factorySettingsText_) = text;
    }
    if (save && !path.empty()) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        // A file that cannot be opened is no error here; the text is still available through the
        // getters.
        if (file) {
            file << text;
        }
    }
    Log("crc = " + std::to_string(LittleEndian32(container, container.size() - 4)) + "\n");
    Log("Downloading complete");
}

void SerialPortSpin::SpiFlashVerify(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Log("File not found: " + path);
        throw ExceptionImpl("File not found: " + path);
    }
    const std::uint64_t pcSize = GetFileSize(path);
    Log("File size from pc is " + std::to_string(pcSize) + " bytes");
    Log("Read file size from host");
    const std::uint64_t hostSize = GetDownloadDataSize(kMaxTransferBytes);
    Log("File size from host is " + std::to_string(hostSize) + " bytes");
    // Compared before any content: with unequal sizes the chunks would not line up. The exception
    // leaves the board's data unread, and AfterWrite closes the connection.
    if (hostSize != pcSize) {
        throw ExceptionImpl("Files sizes are not equal");
    }
    Bytes board;
    Bytes local;
    std::uint64_t remaining = pcSize;
    while (remaining > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadChunk, remaining));
        local.resize(count);
        file.read(reinterpret_cast<char*>(local.data()), static_cast<std::streamsize>(count));
        // A lost connection, a local file that ends early and differing bytes all end the check
        // the same way.
        if (Read(board, count, false) == 0 || !file || board != local) {
            throw ExceptionImpl("\nFiles are not equal");
        }
        remaining -= count;
        ReportProgress(pcSize - remaining, pcSize);
    }
    Log("Congratulations! The files are equal.");
}

bool SerialPortSpin::UploadDatabaseToSensor(const std::string& path)
{
    SystemLog(LOG_DEBUG, "UploadDatabaseToSensor STARTING... ");
    std::lock_guard<std::mutex> lock(commandMutex_);
    WaitStatusThread();
    DiscardStaleInput();
    // The file is checked before the flash is erased: a missing database must not cost the board its own.
    const std::uint64_t size = GetFileSize(path);
    SystemLog(LOG_DEBUG, "Erase spi flash");
    // The lines here carry their own ends and go out through WriteText, so SendCommand adds
    // nothing and starts no follow-up action.
    if (WriteText("SpiFlashEraseAll\n") == kWriteFailure) {
        SystemLog(LOG_DEBUG, "Could not flash device");
        return false;
    }
    SystemLog(LOG_DEBUG, "Waiting for response");
    const std::string erased = ReadLine();
    if (erased.empty()) {
        SystemLog(LOG_DEBUG, "Could not read data from device");
        return false;
    }
    // Another line that is not empty counts as a successful erase.
    if (erased == "BAD" || erased == "HighTemperatureStatus") {
        SystemLog(LOG_DEBUG, "Erase refused: %s", erased.c_str());
        return false;
    }
    SystemLog(LOG_DEBUG, "Response OK");
    if (WriteText("SdbUpload=" + std::to_string(size) + "\r") == kWriteFailure) {
        SystemLog(LOG_DEBUG, "Could not write data to device");
        return false;
    }
    SystemLog(LOG_DEBUG, "Beginning upload...");
    // After the announcement the board counts bytes, so an upload that throws must close the
    // connection; otherwise the next command would be taken for file content.
    AfterWrite(*this, &SerialPortSpin::CloseConnection, [&] { FileUpload(path, size); });
    SystemLog(LOG_DEBUG, "Upload is finished, waiting for result...");
    const std::string result = ReadLine();
    // An upload cut short by a failed write also ends here, since the connection is closed and the
    // read returns nothing.
    if (result.empty()) {
        SystemLog(LOG_DEBUG, "Error, no response");
        return false;
    }
    if (result != "OK") {
        SystemLog(LOG_DEBUG, "Read ERROR : %s", result.c_str());
        return false;
    }
    SystemLog(LOG_DEBUG, "Read finished: %s", result.c_str());
    return true;
}

// ---- shared state -------------------------------------------------------------------------------

std::string SerialPortSpin::GetSensorSettingsBuffer() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return userSettingsText_;
}

std::string SerialPortSpin::GetFactorySettingsBuffer() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return factorySettingsText_;
}

void SerialPortSpin::SetProgressCallback(ProgressCallback callback)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    progressCallback_ = std::move(callback);
}

void SerialPortSpin::UpdateProgress(unsigned short percent)
{
    ProgressCallback callback;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The callback is copied and called without stateMutex_, so it may replace itself or use
        // the getters. During a transfer the calling thread holds commandMutex_, so the callback
        // must not send commands, except for a cancel of a running database download.
        callback = progressCallback_;
    }
    if (callback) {
        callback(percent);
    }
}

void SerialPortSpin::SetLastReading(const std::string& reading)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    // One slot serves trigger timestamps and the answers of query commands alike; the newest
    // replaces the one before.
    lastReading_ = reading;
}

void SerialPortSpin::SetOverheated(bool overheated)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    overheated_ = overheated;
}

// Sends nothing: the value is whatever was stored last, whether by the watch, another query or a
// trigger.
std::string SerialPortSpin::GetTemperature()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return lastReading_;
}

bool SerialPortSpin::GetOverheated() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return overheated_;
}

// ---- temperature watch --------------------------------------------------------------------------

void SerialPortSpin::setTemperatureLoggingEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    temperatureLoggingEnabled_ = enabled;
}

void SerialPortSpin::SetTemperatureThreadEnabled(bool enabled)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Clearing the flag ends a running watch through the wake-up below. Setting it does not
        // start one; StartTemperatureThread does that.
        temperatureThreadEnabled_ = enabled;
    }
    watchWake_.notify_all();
}

void SerialPortSpin::StartTemperatureThread()
{
    // Shared with Stop, so that the thread is not replaced while it is being joined there.
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (watchRunning_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!temperatureThreadEnabled_) {
            return;
        }
        // The log interval counts from here, so the first entry comes one interval after the
        // start.
        lastTemperatureLog_ = config_.watchClock();
    }
    if (temperatureThread_.joinable()) {
        // A watch that ended by itself is still joinable and has to be joined before the
        // assignment below. It has finished its loop, so the wait is short.
        temperatureThread_.join();
    }
    // Set before the thread exists, so a second call returns above instead of starting another
    // watch.
    watchRunning_ = true;
    temperatureThread_ = std::thread(&SerialPortSpin::getTemperatureThreadFunc, this);
}

bool SerialPortSpin::WatchShouldRun() const
{
    // The caller holds stateMutex_, which guards the enabled flag.
    return running_ && temperatureThreadEnabled_;
}

void SerialPortSpin::getTemperatureThreadFunc()
{
    std::unique_lock<std::mutex> lock(stateMutex_);
    while (WatchShouldRun()) {
        if (config_.watchClock() - lastActivity_ > config_.timeouts.idleBeforeQuery) {
            // Released for the query, because SendSpecial locks stateMutex_ itself when it marks
            // the activity and stores the reading.
            lock.unlock();
            // Stays in place if SendSpecial throws, so an exception is handled like a lost
            // connection.
            BoardStatus status = BoardStatus::Disconnected;
            try {
                status = SendSpecial(Command::GetTemperature, "").status;
            } catch (const std::exception&) {
            }
            if (status == BoardStatus::Disconnected) {
                SystemLog(LOG_DEBUG, "DISCONNECTED");
                // Stop cannot be used here: another thread may hold lifecycleMutex_ there while it
                // waits to join this one.
                CloseConnectionExclusive();
                lock.lock();
                break;
            }
            if (status == BoardStatus::HighTemperature) {
                SystemLog(LOG_ERROR, "OVERHEATED");
            }
            lock.lock();
            // The query's result decides in both directions, so a reply without the heat report
            // clears an earlier overheated mark.
            overheated_ = status == BoardStatus::HighTemperature;
            // The query has just renewed lastActivity_, so the next round normally goes on to the
            // log and the wait.
            continue;
        }
        AppendTemperatureLog();
        // Stop and SetTemperatureThreadEnabled end this wait early; otherwise the idle time is
        // tested again after one watch period.
        watchWake_.wait_for(lock, config_.timeouts.watchPeriod, [this] { return !WatchShouldRun(); });
    }
    // Set with the lock held again on both ways out of the loop; from here on
    // StartTemperatureThread may start a new watch.
    watchRunning_ = false;
}

// Called by the watch with stateMutex_ held.
void SerialPortSpin::AppendTemperatureLog()
{
    const auto now = config_.watchClock();
    if (!temperatureLoggingEnabled_ || now - lastTemperatureLog_ <= config_.timeouts.temperatureLogInterval) {
        return;
    }
    // Opened for each entry and closed again, so the file is not held between entries.
    std::ofstream file(config_.temperatureLogPath, std::ios::app);
    if (file) {
        file << lastReading_ << '\n';
    }
    // Moves on even if the file could not be opened, so the next attempt comes after a full
    // interval and not with each watch period.
    lastTemperatureLog_ = now;
}

} // namespace qor
