/*
 * Plays a sensor's network board on loopback, with one thread answering discovery datagrams and
 * another serving command connections one after the other. Each command line passes through the
 * fault queue and the observer, is answered from configured texts or stored bytes, and normally
 * ends with a status line. The public setters and the two threads share their state under one
 * mutex, and the threads copy what they need before they pause or call out. Both threads wait in
 * short slices, so the destructor's stop flag ends them soon. Replies collect in the session and
 * leave when they are flushed.
 */
#include "sim/FakeNetworkBoard.h"

#include "sim/LoopbackSocket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {
namespace {

// Every blocking call of the board's threads waits at most this long before it looks at the stop flag.
constexpr int kPollSliceMs = 20;
// ServeDiscovery compares the whole datagram with this text, so a request that differs in one byte
// is recorded and counted but gets no answer.
const std::string kScanRequest = "<KEXA DIR=\"Request\" CMD=\"Device_ScanVelkaro\" />";
// More than any transfer may announce.
const std::string kOversizedSize = "1099511627776";

std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

// Lowest byte first whatever the host's own byte order: 7 is written as 07 00 00 00.
void PutLittleEndian32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Commands whose value is a byte count and whose line is followed by that many raw bytes. A name
// missing here would have its bytes read as further command lines.
bool IsUpload(const std::string& name)
{
    return name == "SdbUpload" || name == "FPGAConfigurationSpiUpdate" || name == "WriteFactorySettings" ||
           name == "WriteSystemSettings" || name == "WriteUserSettings";
}

} // namespace

// One client connection: its socket, the bytes received but not yet taken and the reply being
// built. A reply goes out in one piece when the command is handled (or before a pause), so its
// lines arrive together as a real board's do.
struct FakeNetworkBoard::Session {
    // Closed by ServeCommands once Serve returns; the session itself only shuts it down.
    int fd = -1;
    // One receive may bring several commands, or a command with the start of its upload, so what
    // follows the current line waits here for the next read.
    std::string pending;
    std::string reply;
    std::string lineEnd = "\r";
    bool open = true;
    // Both pointers must be set before the first read, as Alive follows them without a check.
    const std::atomic<bool>* stopping = nullptr;
    std::atomic<bool>* dropRequested = nullptr;

    // Also carries out a drop request: the exchange takes the request exactly once and clears the
    // flag DropClient is waiting on.
    bool Alive()
    {
        if (open && dropRequested->exchange(false)) {
            ::shutdown(fd, SHUT_RDWR);
            open = false;
        }
        return open && !*stopping;
    }

    // Appends whatever has arrived, at least one byte, to the pending bytes. Waiting in slices
    // lets a stop or a drop end the wait; false means either of these, a peer that closed, or a
    // receive error.
    bool Fill()
    {
        while (Alive()) {
            if (!ReadableSoon(fd)) {
                continue;
            }
            std::array<char, 65536> chunk;
            const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (got <= 0) {
                open = false;
                return false;
            }
            pending.append(chunk.data(), static_cast<std::size_t>(got));
            return true;
        }
        return false;
    }

    // A line ended by a carriage return or a line feed; empty lines are skipped.
    bool ReadLine(std::string& line)
    {
        for (;;) {
            const auto end = pending.find_first_of("\r\n");
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // "SetLED=1\r\n" yields the command at the carriage return and then an empty line
                // at the line feed, which is dropped here. So clients may end lines with either
                // character or both.
                if (!line.empty()) {
                    return true;
                }
                continue;
            }
            if (!Fill()) {
                return false;
            }
        }
    }

    // Takes bytes that came along with the command line first and receives only the rest. On false
    // the output is left as it was.
    bool ReadExact(std::size_t count, std::string& out)
    {
        while (pending.size() < count) {
            if (!Fill()) {
                return false;
            }
        }
        out = pending.substr(0, count);
        pending.erase(0, count);
        return true;
    }

    // Only collects; nothing reaches the client before Flush.
    void Send(const std::string& bytes) { reply += bytes; }

    void SendLine(const std::string& line) { Send(line + lineEnd); }

    void Flush()
    {
        std::size_t sent = 0;
        while (open && sent < reply.size()) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client
            // that went away into an error here instead of a SIGPIPE for the process.
            const ssize_t done = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (done <= 0) {
                open = false;
                break;
            }
            sent += static_cast<std::size_t>(done);
        }
        reply.clear();
    }

    // Flushes first, so a deliberately cut transfer still delivers its first part before the
    // connection ends.
    void Close()
    {
        Flush();
        open = false;
    }
};

FakeNetworkBoard::FakeNetworkBoard(unsigned short commandPort, unsigned short discoveryPort)
    : commandPort_(commandPort), discoveryPort_(discoveryPort)
{
    commandSocket_ = BindLoopbackSocket(SOCK_STREAM, commandPort_);
    // The destructor does not run when a constructor throws, so the command socket already bound
    // has to be closed here.
    try {
        discoverySocket_ = BindLoopbackSocket(SOCK_DGRAM, discoveryPort_);
    } catch (...) {
        ::close(commandSocket_);
        throw;
    }
    discoveryAnswers_ = {DiscoveryAnswer("12345", "127.0.0.1", std::to_string(commandPort_))};
    answers_ = {{"SensorSerialRead", "20000001"},  {"SensorModelRead", "Mirelta3D-S"},
                {"GetFirmwareVersion", "1.4.2"},   {"GetFirmwareVersionFPGA", "2.0.7"},
                {"GetFirmwareVersionUB", "0.9.1"}, {"GetTemperature", "41.5"},
                {"SdbGetChecksum", "1A2B3C4D"}};
    settingsTexts_ = {{kFactorySettingsId, "<device><general/></device>"},
                      {kUserSettingsId, "<device><settings/></device>"}};
    // The threads start last, because they use the sockets and the answers set up above as soon as
    // they run.
    discoveryThread_ = std::thread(&FakeNetworkBoard::ServeDiscovery, this);
    commandThread_ = std::thread(&FakeNetworkBoard::ServeCommands, this);
}

FakeNetworkBoard::~FakeNetworkBoard()
{
    // Each thread notices the flag at its next wait. Joining before the sockets are closed keeps a
    // thread from using a descriptor that is gone.
    stopping_ = true;
    discoveryThread_.join();
    commandThread_.join();
    ::close(commandSocket_);
    ::close(discoverySocket_);
}

std::string FakeNetworkBoard::DiscoveryAnswer(const std::string& article, const std::string& ip,
                                              const std::string& port)
{
    return "<KEXA DIR=\"Answer\" CMD=\"Device_ScanVelkaro\" ARTICLENUMBER=\"" + article + "\" IPADDR=\"" + ip +
           "\" TCP_PORT=\"" + port + "\" />";
}

// Each string goes out as a datagram of its own; an empty list keeps the board silent.
void FakeNetworkBoard::SetDiscoveryAnswers(const std::vector<std::string>& datagrams)
{
    std::lock_guard<std::mutex> lock(mutex_);
    discoveryAnswers_ = datagrams;
}

// Only requests from this address are answered; an empty string admits every sender.
void FakeNetworkBoard::SetDiscoveryPeer(const std::string& senderAddress)
{
    std::lock_guard<std::mutex> lock(mutex_);
    discoveryPeer_ = senderAddress;
}

void FakeNetworkBoard::SetDiscoveryDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    discoveryDelay_ = delay;
}

// Counts every datagram received, including those that got no answer.
int FakeNetworkBoard::DiscoveryRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return discoveryRequests_;
}

std::string FakeNetworkBoard::LastDiscoveryRequest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastDiscoveryRequest_;
}

// For commands other than uploads, a text set here goes before the built-in behaviour: one for
// "SetTriggerSoftware" replaces the timestamp. The status line still follows it.
void FakeNetworkBoard::SetAnswer(const std::string& command, const std::string& answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[command] = answer;
}

void FakeNetworkBoard::SetHeartbeats(const std::vector<std::string>& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    heartbeats_ = values;
}

void FakeNetworkBoard::SetStored(const std::string& name, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stored_[name] = bytes;
}

// A name that was never stored gives the same empty string as one stored empty.
std::string FakeNetworkBoard::Stored(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = stored_.find(name);
    return found == stored_.end() ? std::string() : found->second;
}

void FakeNetworkBoard::SetSettingsText(std::uint32_t settingsId, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settingsTexts_[settingsId] = text;
}

// Holds until it is switched off again, unlike an injected fault, which is used up by one command.
void FakeNetworkBoard::SetOverheated(bool overheated)
{
    std::lock_guard<std::mutex> lock(mutex_);
    overheated_ = overheated;
}

// Sets the wait of a LateReply fault and also the wait before each piece of a SlowTransfer.
void FakeNetworkBoard::SetLateReplyDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lateReplyDelay_ = delay;
}

void FakeNetworkBoard::SetOddStatusLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    oddStatusLine_ = line;
}

// Read when a connection is accepted, so a client already connected keeps its old line end.
void FakeNetworkBoard::SetLineEnd(const std::string& end)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lineEnd_ = end;
}

// Each fault plays once. An empty command name matches whichever command comes next.
void FakeNetworkBoard::InjectFault(const std::string& command, BoardFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.emplace_back(command, fault);
}

// Applies to connections served from now on, in place of all command handling.
void FakeNetworkBoard::PlayScript(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_ = true;
    script_ = bytes;
}

// The observer runs on the command thread before the reply is built and without the mutex held, so
// it may call the board's setters.
void FakeNetworkBoard::SetCommandObserver(CommandObserver observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<std::string> FakeNetworkBoard::Received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int FakeNetworkBoard::Connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Waits up to a second for the command thread to take the request. With no client connected nobody
// takes it, and ServeCommands discards it at the next accept.
void FakeNetworkBoard::DropClient()
{
    dropRequested_ = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (dropRequested_ && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool FakeNetworkBoard::TakeFault(const std::string& name, BoardFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The oldest match wins: with NoReply queued for any command and then Bad for GetTemperature,
    // the first GetTemperature gets NoReply and the second Bad.
    const auto found = std::find_if(faults_.begin(), faults_.end(), [&](const std::pair<std::string, BoardFault>& f) {
        return f.first.empty() || f.first == name;
    });
    if (found == faults_.end()) {
        return false;
    }
    fault = found->second;
    faults_.erase(found);
    return true;
}

void FakeNetworkBoard::Pause(std::chrono::milliseconds delay)
{
    const auto end = std::chrono::steady_clock::now() + delay;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        // A delay shorter than the slice is slept in its own length. A longer one may overrun by
        // part of a slice: 50 ms takes three sleeps of 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(kPollSliceMs, delay.count())));
    }
}

void FakeNetworkBoard::ServeDiscovery()
{
    while (!stopping_) {
        if (!ReadableSoon(discoverySocket_)) {
            continue;
        }
        std::array<char, 65536> datagram;
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t got = ::recvfrom(discoverySocket_, datagram.data(), datagram.size(), 0,
                                       reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 0) {
            continue;
        }
        std::vector<std::string> answers;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastDiscoveryRequest_.assign(datagram.data(), static_cast<std::size_t>(got));
            ++discoveryRequests_;
            const bool heard = discoveryPeer_.empty() || discoveryPeer_ == AddressText(sender);
            if (heard && lastDiscoveryRequest_ == kScanRequest) {
                // Copied so that the pause and the sends below run without the lock; the setters
                // would otherwise block for the whole delay.
                answers = discoveryAnswers_;
                delay = discoveryDelay_;
            }
        }
        if (!answers.empty()) {
            Pause(delay);
        }
        for (const auto& answer : answers) {
            ::sendto(discoverySocket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
        }
    }
}

// Serves one client to its end before accepting the next, so a second client can connect but gets
// no reply until the first has gone.
void FakeNetworkBoard::ServeCommands()
{
    while (!stopping_) {
        if (!ReadableSoon(commandSocket_)) {
            continue;
        }
        Session session;
        session.fd = ::accept(commandSocket_, nullptr, nullptr);
        if (session.fd < 0) {
            continue;
        }
        session.stopping = &stopping_;
        session.dropRequested = &dropRequested_;
        // Discards a request left from before this connection, which would otherwise close the new
        // client at its first read.
        dropRequested_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
            session.lineEnd = lineEnd_;
        }
        Serve(session);
        ::close(session.fd);
    }
}

void FakeNetworkBoard::Serve(Session& session)
{
    std::string script;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scripted = scripted_;
        script = script_;
    }
    if (scripted) {
        session.Send(script);
        session.Flush();
        ::shutdown(session.fd, SHUT_WR);
        // With the sending side shut, the client sees the end of the script. Its own bytes are
        // read and thrown away until it closes, because closing a socket with unread input can
        // reset the connection and lose script bytes still under way.
        while (session.Fill()) {
            session.pending.clear();
        }
        return;
    }
    std::string line;
    while (session.ReadLine(line)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before it is handled, so commands that a fault leaves unanswered are listed
            // too.
            received_.push_back(line);
        }
        HandleCommand(session, line);
        session.Flush();
    }
}

// Splits at the first '=': "SetLEDPower=16" gives the name "SetLEDPower" and the value "16", and a
// line without one has an empty value. The matching fault is taken from the queue at once, even if
// this command has no step that plays it.
void FakeNetworkBoard::HandleCommand(Session& session, const std::string& line)
{
    const auto separator = line.find('=');
    const std::string name = line.substr(0, separator);
    const std::string value = separator == std::string::npos ? std::string() : line.substr(separator + 1);
    BoardFault taken{};
    BoardFault* fault = TakeFault(name, taken) ? &taken : nullptr;
    CommandObserver observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer) {
        observer(name, value);
    }

    // Only the reply is late: the observer has already run, so a trigger takes effect at once.
    // Clearing the fault lets the command then run as usual.
    if (fault != nullptr && *fault == BoardFault::LateReply) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delay = lateReplyDelay_;
        }
        Pause(delay);
        fault = nullptr;
    }
    // Comes before the faults that answer early, since the announced bytes must be read from the
    // connection before the next command line can be.
    if (IsUpload(name)) {
        Upload(session, name, value, fault);
        return;
    }
    if (fault != nullptr && *fault == BoardFault::NoReply) {
        return;
    }
    if (fault != nullptr && *fault == BoardFault::Garbage) {
        session.SendLine(std::string("\x01\x7F#garbage ") + name);
        return;
    }
    std::string answer;
    std::vector<std::string> heartbeats;
    bool hasAnswer = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = answers_.find(name);
        hasAnswer = found != answers_.end();
        if (hasAnswer) {
            answer = found->second;
        }
        heartbeats = heartbeats_;
    }
    if (hasAnswer) {
        session.SendLine(answer);
    } else if (name == "SetTriggerSoftware") {
        if (fault != nullptr && *fault == BoardFault::HighTemperature) {
            // The fault replaces both the timestamp and the status with this single line.
            session.SendLine("HighTemperatureStatus");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        session.SendLine(std::to_string(++timestamp_));
    } else if (name == "FPGAConfigurationSpiFlashErase") {
        for (const auto& beat : heartbeats) {
            session.SendLine("Heartbeat=" + beat);
        }
    } else if (name == "SdbDownload" || name == "ReadSystemSettings") {
        Download(session, Stored(name == "SdbDownload" ? "Sdb" : "SystemSettings"), fault);
    } else if (name == "FPGAConfigurationSpiVerify") {
        Download(session, Stored("FPGA"), fault);
    } else if (name == "ReadFactorySettings" || name == "ReadUserSettings") {
        Download(session, Container(name, fault), fault);
    } else if (name.compare(0, 3, "Set") != 0 && name != "SpiFlashEraseAll" && name != "TestBulbTrigger" &&
               name != "SdbSpiFlashErase" && name != "SdbDownloadCancel" && name != "SensorSerialWrite" &&
               name != "SensorModelWrite") {
        // Reached by names that have no answer or branch above, do not start with "Set" and are
        // not in the list of plain commands. Returning here keeps a status line from following.
        session.SendLine("BAD");
        return;
    }
    // A transfer that was cut off has closed the session, and then no status follows.
    if (session.open) {
        SendStatus(session, fault);
    }
}

// Bad wins over overheating, and overheating wins over the extra or odd status lines. Without any
// of these the status is a single OK.
void FakeNetworkBoard::SendStatus(Session& session, BoardFault* fault)
{
    bool overheated = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        overheated = overheated_;
    }
    if (fault != nullptr && *fault == BoardFault::Bad) {
        session.SendLine("BAD");
    } else if (overheated || (fault != nullptr && *fault == BoardFault::HighTemperature)) {
        session.SendLine("HighTemperatureStatus");
    } else if (fault != nullptr && *fault == BoardFault::ExtraLines) {
        session.SendLine("OK");
        session.SendLine("OK");
    } else if (fault != nullptr && *fault == BoardFault::OddStatusLine) {
        std::lock_guard<std::mutex> lock(mutex_);
        session.SendLine(oddStatusLine_);
    } else {
        session.SendLine("OK");
    }
}

void FakeNetworkBoard::Upload(Session& session, const std::string& name, const std::string& sizeText, BoardFault* fault)
{
    std::size_t size = 0;
    try {
        // A missing or non-numeric size throws and is answered with BAD; no upload bytes are read
        // in that case.
        size = std::stoul(sizeText);
    } catch (const std::exception&) {
        session.SendLine("BAD");
        return;
    }
    const bool closeHalfway = fault != nullptr && *fault == BoardFault::CloseMidTransfer;
    std::string data;
    // For the cut transfer only half is awaited, 500 of 1000 announced bytes, and the connection
    // closes without storing anything.
    if (!session.ReadExact(closeHalfway ? size / 2 : size, data)) {
        return;
    }
    if (closeHalfway) {
        session.Close();
        return;
    }
    // Stored under the command's own name, such as "SdbUpload", while downloads read "Sdb",
    // "SystemSettings" and "FPGA", so an upload does not change what a download returns. Storing
    // comes before the NoReply check: the data has arrived even if the host hears nothing.
    SetStored(name, data);
    if (fault != nullptr && *fault == BoardFault::NoReply) {
        return;
    }
    SendStatus(session, fault);
}

void FakeNetworkBoard::Download(Session& session, const std::string& bytes, BoardFault* fault)
{
    if (fault != nullptr && *fault == BoardFault::OversizedSize) {
        session.SendLine("Size=" + kOversizedSize);
        session.Close();
        return;
    }
    // Raw bytes follow this line with no line end after them, so the host has to count them to
    // find the status line behind.
    session.SendLine("Size=" + std::to_string(bytes.size()));
    if (fault != nullptr && *fault == BoardFault::CloseMidTransfer) {
        // The full size has been announced, but only half is sent: 500 bytes of 1001.
        session.Send(bytes.substr(0, bytes.size() / 2));
        session.Close();
        return;
    }
    if (fault != nullptr && *fault == BoardFault::SlowTransfer) {
        SendSlowly(session, bytes);
        return;
    }
    session.Send(bytes);
}

void FakeNetworkBoard::SendSlowly(Session& session, const std::string& bytes)
{
    constexpr std::size_t kPiece = 65536;
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay = lateReplyDelay_;
    }
    for (std::size_t at = 0; at < bytes.size() && session.Alive(); at += kPiece) {
        // Sends the previous piece, or the size line on the first round, before the pause. The
        // last piece leaves with the status line: 150000 bytes make pieces of 65536, 65536 and
        // 18928, each after its own pause.
        session.Flush();
        Pause(delay);
        session.Send(bytes.substr(at, kPiece));
    }
}

std::string FakeNetworkBoard::Container(const std::string& command, BoardFault* fault)
{
    std::uint32_t id = command == "ReadUserSettings" ? kUserSettingsId : kFactorySettingsId;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text = settingsTexts_[id];
    }
    if (fault != nullptr && *fault == BoardFault::WrongContainerId) {
        // Swapped after the text was looked up, so the container holds the right settings under
        // the other id.
        id = id == kUserSettingsId ? kFactorySettingsId : kUserSettingsId;
    }
    std::string body = text;
    body.push_back('\0');
    std::string container;
    PutLittleEndian32(container, 7);                                                // containerId
    // 16 for the four header fields and 4 for the closing value. A text of 27 characters has a
    // body of 28 with its terminating zero, which makes 48.
    PutLittleEndian32(container, static_cast<std::uint32_t>(16 + body.size() + 4)); // containerFileSize
    PutLittleEndian32(container, id);
    // The length of the text alone, without the terminating zero that the file size above
    // includes.
    PutLittleEndian32(container, static_cast<std::uint32_t>(text.size()));
    container += body;
    PutLittleEndian32(container, 0xC0FFEE11); // CRC, logged only by the host
    return container;
}

} // namespace sim
