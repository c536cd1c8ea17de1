#pragma once

#include <cstddef>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "board/BoardDiscovery.h"
#include "board/BoardNetworkConfig.h"
#include "board/SocketOperationRunner.h"

// Lists the sensor boards that answer the discovery request, without connecting to any of them:
// for each local IPv4 address, the first non-empty datagram it receives, as raw text. Each address
// searched is written to the output (standard output unless another stream is given). No device,
// settings or log is involved; everything runs on the caller's thread inside the object's own
// calls, and one object serves one listing.
class SimpleNetworking {
public:
    // Longer answers are cut to this many bytes.
    static constexpr std::size_t kMaxAnswerBytes = 5000;

    explicit SimpleNetworking(const qor::BoardNetworkConfig& config = qor::BoardNetworkConfig::FromEnvironment(),
                              std::ostream& out = std::cout);
    SimpleNetworking(const SimpleNetworking&) = delete;
    SimpleNetworking& operator=(const SimpleNetworking&) = delete;

    // One answer per local address that got one within timeoutMs, in the order of the addresses.
    // An empty filter searches every local IPv4 address, else only the one with this dotted text.
    // Failures to resolve the host's name or to use a discovery socket leave as system errors.
    std::vector<std::string> GetKexaAnswers(const std::string& filter, int timeoutMs);
    // The same with the configured listing time-out per address.
    std::vector<std::string> GetKexaAnswers(const std::string& filter);

    // Whether a TCP connection to the numeric address and port is established within timeoutMs;
    // it is closed again at once.
    bool CheckBoardAddress(const std::string& ip, const std::string& port, int timeoutMs);

private:
    const qor::BoardNetworkConfig config_;
    std::ostream& out_;
    boost::asio::io_context ioService_;
    boost::asio::ip::tcp::socket socket_;
    qor::SocketOperationRunner runner_;
    qor::BoardDiscovery discovery_;
};
