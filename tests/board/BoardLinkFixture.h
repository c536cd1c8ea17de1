#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "board/SerialPortSpin.h"
#include "sim/FakeNetworkBoard.h"
#include "support/TempDir.h"

namespace boardtest {

using namespace std::chrono_literals;
using Command = qor::SerialPort::Command;
using Status = qor::SerialPort::BoardStatus;
using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Everything on loopback, with short time-outs so that no test waits long for one.
inline qor::BoardNetworkConfig LoopbackConfig(const sim::FakeNetworkBoard& board)
{
    qor::BoardNetworkConfig config;
    config.broadcastAddress = "127.0.0.1";
    config.discoveryPort = board.DiscoveryPort();
    config.localDiscoveryPort = 0;
    config.localAddresses = {"127.0.0.1"};
    config.defaultBoardIp = "127.0.0.1";
    config.defaultBoardPort = std::to_string(board.CommandPort());
    config.timeouts.command = 300ms;
    config.timeouts.longCommand = 900ms;
    config.timeouts.discovery = 150ms;
    config.timeouts.connectCheck = 100ms;
    config.timeouts.idleBeforeQuery = 10s;
    config.timeouts.watchPeriod = 10ms;
    config.timeouts.temperatureLogInterval = 30ms;
    config.timeouts.stopPause = 0ms;
    return config;
}

// A loopback port on which nothing listens: bound by the OS, then released.
inline std::string ClosedPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(acceptor.local_endpoint().port());
}

// Waits up to the bound for a condition another thread brings about.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 3s)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

template <typename Call> std::string ErrorOf(Call&& call)
{
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class BoardLinkTest : public ::testing::Test {
protected:
    std::unique_ptr<qor::SerialPortSpin> MakeLink()
    {
        return std::make_unique<qor::SerialPortSpin>("20000001", config);
    }

    // A link connected to the fake board by its stored address, once the board has taken the connection.
    qor::SerialPortSpin& Connected()
    {
        if (!link) {
            link = MakeLink();
        }
        const int before = board.Connections();
        link->SetBoardAdress("127.0.0.1", std::to_string(board.CommandPort()));
        link->Start();
        EXPECT_TRUE(Eventually([&] { return board.Connections() > before; }));
        return *link;
    }

    // Command lines the board received, from the index given on.
    std::vector<std::string> ReceivedFrom(std::size_t first) const
    {
        const auto all = board.Received();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())),
                                        all.end());
    }

    sim::FakeNetworkBoard board;
    qor::BoardNetworkConfig config = LoopbackConfig(board);
    std::unique_ptr<qor::SerialPortSpin> link;
    qortest::TempDir dir;
};

} // namespace boardtest
