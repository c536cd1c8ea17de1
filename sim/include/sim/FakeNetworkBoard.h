#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// A fault the fake board plays on the next command whose name matches.
enum class BoardFault {
    NoReply,          // swallows the command and sends nothing
    LateReply,        // replies after the late-reply delay
    Garbage,          // one line of garbage in place of the whole reply
    Bad,              // "BAD" as the status line
    HighTemperature,  // "HighTemperatureStatus" as the status (after a trigger: in place of the time stamp)
    CloseMidTransfer, // closes the connection halfway through the data of a transfer
    WrongContainerId, // a settings container with the other container's id
    OversizedSize,    // a size line announcing far more bytes than any transfer may hold
    ExtraLines,       // one more status line than the command asks for
    OddStatusLine,    // the line set with SetOddStatusLine in place of the status line
    SlowTransfer,     // the data of a download in 64 KiB pieces, the late-reply delay before each
};

// A sensor control board on loopback that speaks the network board protocol: UDP discovery answers,
// carriage-return terminated commands with status, answer, time-stamp and heartbeat lines, uploads,
// downloads, settings containers and flash verification. Both ports are on 127.0.0.1, chosen by
// the operating system unless given. One TCP client is served at a time. Every wait of its threads
// is bounded, and the destructor ends and joins them.
class FakeNetworkBoard {
public:
    static constexpr std::uint32_t kFactorySettingsId = 0x031A0101;
    static constexpr std::uint32_t kUserSettingsId = 0x031A0102;
    // Sees each command (name and the value after '=') before the board answers it.
    using CommandObserver = std::function<void(const std::string& name, const std::string& value)>;

    // Port 0: chosen by the operating system; std::runtime_error when a port cannot be bound.
    explicit FakeNetworkBoard(unsigned short commandPort = 0, unsigned short discoveryPort = 0);
    ~FakeNetworkBoard();
    FakeNetworkBoard(const FakeNetworkBoard&) = delete;
    FakeNetworkBoard& operator=(const FakeNetworkBoard&) = delete;

    unsigned short CommandPort() const { return commandPort_; }
    unsigned short DiscoveryPort() const { return discoveryPort_; }

    // The answer a board on 127.0.0.1 with this article number and command port sends.
    static std::string DiscoveryAnswer(const std::string& article, const std::string& ip, const std::string& port);
    // The datagrams sent, in order, to every discovery request; by default the valid answer with
    // this board's command port; empty: the board stays silent.
    void SetDiscoveryAnswers(const std::vector<std::string>& datagrams);
    // Answers only requests sent from this address, as a board on the network of one local address
    // does; empty (the default): answers every sender.
    void SetDiscoveryPeer(const std::string& senderAddress);
    // The board answers a discovery request after this delay (none by default).
    void SetDiscoveryDelay(std::chrono::milliseconds delay);
    int DiscoveryRequests() const;
    std::string LastDiscoveryRequest() const;

    // Answer lines of the queries ("SensorSerialRead", "GetTemperature", "SdbGetChecksum", ...).
    void SetAnswer(const std::string& command, const std::string& answer);
    // The values of the heartbeat lines of a flash erase, "done" included.
    void SetHeartbeats(const std::vector<std::string>& values);
    // Stored contents: "Sdb", "SystemSettings" and "FPGA" (read back by the verification) for the
    // downloads, and whatever an upload command (without "=size") stored under its name.
    void SetStored(const std::string& name, const std::string& bytes);
    std::string Stored(const std::string& name) const;
    void SetSettingsText(std::uint32_t settingsId, const std::string& text);
    // The status line of every command is "HighTemperatureStatus" while set.
    void SetOverheated(bool overheated);
    void SetLateReplyDelay(std::chrono::milliseconds delay);
    // The status line that the fault OddStatusLine sends ("ok", "OK ", garbage, ...).
    void SetOddStatusLine(const std::string& line);
    // What ends every line the board sends: a carriage return by default; "\r\n" plays a board
    // that ends its lines with a line feed too. Takes effect at the next connection.
    void SetLineEnd(const std::string& end);

    // The fault applies once, to the next command whose name (text before '=') is command; an
    // empty command matches any.
    void InjectFault(const std::string& command, BoardFault fault);

    // Instead of answering, every new connection gets these bytes, then the board stops sending
    // and discards what the host sends until it closes.
    void PlayScript(const std::string& bytes);

    // Set before the first client connects.
    void SetCommandObserver(CommandObserver observer);

    // Command lines received, without their line ends.
    std::vector<std::string> Received() const;
    int Connections() const;
    // Closes the connection of the current client; returns once it is closed (at most 1 s).
    void DropClient();

private:
    struct Session;

    void ServeDiscovery();
    void ServeCommands();
    void Serve(Session& session);
    void HandleCommand(Session& session, const std::string& line);
    void SendStatus(Session& session, BoardFault* fault);
    void Upload(Session& session, const std::string& name, const std::string& sizeText, BoardFault* fault);
    void Download(Session& session, const std::string& bytes, BoardFault* fault);
    void SendSlowly(Session& session, const std::string& bytes);
    std::string Container(const std::string& command, BoardFault* fault);
    bool TakeFault(const std::string& name, BoardFault& fault);
    void Pause(std::chrono::milliseconds delay);

    int commandSocket_ = -1;
    int discoverySocket_ = -1;
    unsigned short commandPort_ = 0;
    unsigned short discoveryPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dropRequested_{false};

    mutable std::mutex mutex_;
    std::vector<std::string> discoveryAnswers_;
    int discoveryRequests_ = 0;
    std::string lastDiscoveryRequest_;
    std::string discoveryPeer_;
    std::chrono::milliseconds discoveryDelay_{0};
    std::map<std::string, std::string> answers_;
    std::vector<std::string> heartbeats_{"1", "2", "3", "done"};
    std::map<std::string, std::string> stored_;
    std::map<std::uint32_t, std::string> settingsTexts_;
    bool overheated_ = false;
    std::chrono::milliseconds lateReplyDelay_{100};
    std::string oddStatusLine_ = "ok";
    std::string lineEnd_ = "\r";
    std::vector<std::pair<std::string, BoardFault>> faults_;
    bool scripted_ = false;
    std::string script_;
    std::vector<std::string> received_;
    int connections_ = 0;
    unsigned timestamp_ = 1000;
    CommandObserver observer_;

    std::thread discoveryThread_;
    std::thread commandThread_;
};

} // namespace sim
