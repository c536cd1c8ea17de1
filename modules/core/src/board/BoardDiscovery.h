#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "board/BoardNetworkConfig.h"
#include "board/SocketOperationRunner.h"

namespace qor {

// The UDP discovery of the network boards, shared by the board link and the sensor listing: the
// request, the local addresses it is sent from, the targets it goes to, and the search from one
// local address. Runs on the owner's I/O context, only inside its own calls; the configuration
// must outlive it.
class BoardDiscovery {
public:
    // Decides whether a received (non-empty) datagram is the answer the search looks for.
    using AnswerCheck = std::function<bool(const std::string& datagram)>;

    // The request datagram, without any terminator.
    static constexpr std::string_view kScanRequest = "<KEXA DIR=\"Request\" CMD=\"Device_ScanVelkaro\" />";

    // Datagrams longer than bufferSize are cut to it.
    BoardDiscovery(boost::asio::io_context& io, const BoardNetworkConfig& config, std::size_t bufferSize);

    // The local IPv4 addresses to search from: the configured ones, else those the host's name
    // resolves to, in the resolver's order. Failures leave as system errors.
    std::vector<boost::asio::ip::address_v4> LocalAddresses();

    // Sends the request from the local address to every discovery target and listens there until
    // a datagram passes check, or timeout passes without any datagram; true when one passed.
    // Failures to open, configure, bind or close the socket leave as system errors naming the step.
    bool SearchFrom(const boost::asio::ip::address_v4& local, std::chrono::microseconds timeout,
                    const AnswerCheck& check);

private:
    std::vector<boost::asio::ip::udp::endpoint> Targets() const;
    bool Listen(std::chrono::microseconds timeout, const AnswerCheck& check);
    void CancelPending();

    boost::asio::io_context& io_;
    const BoardNetworkConfig& config_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint sender_;
    std::vector<std::uint8_t> buffer_;
    SocketOperationRunner runner_;
};

} // namespace qor
