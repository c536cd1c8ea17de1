#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qor {

// Where the network board link looks for and talks to the board, and how long it waits. Every
// address and port has its production default and can be replaced by the caller or by the
// environment (FromEnvironment), so that tests and the demo keep all traffic on loopback.
struct BoardNetworkConfig {
    // Target of the discovery request and the board's discovery port.
    std::string broadcastAddress = "255.255.255.255";
    unsigned short discoveryPort = 32003;
    // The host's discovery port, on every local address the request is sent from.
    unsigned short localDiscoveryPort = 32004;
    // Further targets the request also goes to (none in production), so that boards listening on
    // different ports of one loopback address can all be reached.
    struct DiscoveryTarget {
        std::string address;
        unsigned short port = 0;
    };
    std::vector<DiscoveryTarget> moreDiscoveryTargets;
    // Local IPv4 addresses to send the request from; empty: every IPv4 address of the host's name.
    std::vector<std::string> localAddresses;
    // The board address used when the device gives none.
    std::string defaultBoardIp = "192.168.0.100"; // as the built-in user settings' "network:ip"
    std::string defaultBoardPort = "32001";
    // The file the temperature watch appends its readings to.
    std::string temperatureLogPath = "temperatureLog.txt";

    struct Timeouts {
        std::chrono::microseconds command{10500000};     // each command and reply operation
        std::chrono::microseconds longCommand{30500000}; // replies of calibration, test pattern, trigger source, verify
        std::chrono::microseconds discovery{1000000};    // each discovery receive
        std::chrono::milliseconds listing{500};          // each local address of a sensor listing
        std::chrono::milliseconds connectCheck{500};     // connect check when the caller gives 0
        std::chrono::milliseconds idleBeforeQuery{2999}; // the watch queries after more than this
        std::chrono::milliseconds watchPeriod{1000};
        std::chrono::milliseconds temperatureLogInterval{30000}; // appends after more than this
        std::chrono::milliseconds stopPause{1000};               // pause in Stop before a pending status read is joined
    };
    Timeouts timeouts;
    // The clock of the temperature watch: command stamps, idle times and log intervals.
    std::function<std::chrono::steady_clock::time_point()> watchClock = std::chrono::steady_clock::now;

    // The defaults, with these environment variables replacing them when set: QOR_BOARD_BROADCAST,
    // QOR_BOARD_DISCOVERY_PORT, QOR_BOARD_MORE_DISCOVERY_TARGETS (comma separated "address:port"),
    // QOR_BOARD_LOCAL_DISCOVERY_PORT, QOR_BOARD_LOCAL_ADDRESSES (comma separated),
    // QOR_BOARD_DEFAULT_IP, QOR_BOARD_DEFAULT_PORT, and in milliseconds (up to an hour)
    // QOR_BOARD_LISTING_TIMEOUT_MS (listing), QOR_BOARD_COMMAND_TIMEOUT_MS (command),
    // QOR_BOARD_STOP_PAUSE_MS (stopPause), QOR_BOARD_WATCH_IDLE_MS (idleBeforeQuery) and
    // QOR_BOARD_WATCH_PERIOD_MS (watchPeriod).
    static BoardNetworkConfig FromEnvironment();
};

} // namespace qor
