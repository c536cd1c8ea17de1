/*
 * Collects raw discovery answers by searching the local IPv4 addresses one after another, and
 * separately tests whether a TCP address accepts a connection. Both run on one I/O context inside
 * the call that starts them, so the caller blocks until the search or the connect ends. One socket
 * serves every connection test, so each attempt closes it before returning.
 */
#include "board/SimpleNetworking.h"

#include <chrono>

#include <boost/asio/connect.hpp>

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

SimpleNetworking::SimpleNetworking(const qor::BoardNetworkConfig& config, std::ostream& out)
    : config_(config), out_(out), socket_(ioService_), runner_(ioService_),
      discovery_(ioService_, config_, kMaxAnswerBytes)
{
}

// The time-out is spent per address, not per call: three silent addresses at 500 ms can take about
// 1.5 s.
std::vector<std::string> SimpleNetworking::GetKexaAnswers(const std::string& filter, int timeoutMs)
{
    std::vector<std::string> answers;
    const std::chrono::milliseconds timeout(timeoutMs);
    for (const auto& local : discovery_.LocalAddresses()) {
        const std::string text = local.to_string();
        if (!filter.empty() && filter != text) {
            continue;
        }
        out_ << text << '\n' << std::flush;
        std::string answer;
        const auto takeFirst = [&answer](const std::string& datagram) {
            answer = datagram;
            return true;
        };
        if (discovery_.SearchFrom(local, timeout, takeFirst)) {
            answers.push_back(answer);
        }
    }
    return answers;
}

std::vector<std::string> SimpleNetworking::GetKexaAnswers(const std::string& filter)
{
    return GetKexaAnswers(filter, static_cast<int>(config_.timeouts.listing.count()));
}

bool SimpleNetworking::CheckBoardAddress(const std::string& ip, const std::string& port, int timeoutMs)
{
    if (ip.empty() || port.empty()) {
        return false;
    }
    bool connected = false;
    try {
        // Numeric only: a name lookup could wait without bound.
        tcp::resolver resolver(ioService_);
        const auto endpoints = resolver.resolve(ip, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service);
        const auto outcome = runner_.Run(
            [&](error_code& error, std::size_t&) {
                asio::async_connect(socket_, endpoints,
                                    [&error](const error_code& result, const tcp::endpoint&) { error = result; });
            },
            std::chrono::milliseconds(timeoutMs),
            [this] {
                error_code ignored;
                socket_.close(ignored);
            });
        // Run calls the canceller after a successful connect too, so the socket is already closed
        // here and only the stored error tells the result. A connect cut off by the deadline
        // completes with an abort error and counts as not connected.
        connected = !outcome.error;
    } catch (const std::exception&) {
        connected = false;
    }
    error_code ignored;
    socket_.close(ignored);
    return connected;
}
