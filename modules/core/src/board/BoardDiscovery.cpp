/*
 * Finds boards by UDP broadcast from one local address at a time. LocalAddresses gives the
 * addresses a caller passes to SearchFrom, which opens and binds the shared socket, sends the
 * request to each of Targets and leaves the waiting to Listen. The socket, sender and buffer are
 * members reused from search to search, so two searches must not overlap on one object, and
 * SearchFrom has to leave the socket closed on every path.
 */
#include "board/BoardDiscovery.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qor {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;

namespace {

// The completion of a send or receive: stores its error and byte count for the runner.
auto StoreResult(error_code& error, std::size_t& bytes)
{
    // Both variables are captured by reference, so they must stay alive until the completion has
    // run.
    return [&error, &bytes](const error_code& result, std::size_t size) {
        error = result;
        bytes = size;
    };
}

} // namespace

BoardDiscovery::BoardDiscovery(asio::io_context& io, const BoardNetworkConfig& config, std::size_t bufferSize)
    : io_(io), config_(config), socket_(io), buffer_(bufferSize, 0), runner_(io)
{
}

std::vector<asio::ip::address_v4> BoardDiscovery::LocalAddresses()
{
    std::vector<asio::ip::address_v4> addresses;
    if (!config_.localAddresses.empty()) {
        for (const auto& text : config_.localAddresses) {
            addresses.push_back(asio::ip::make_address_v4(text));
        }
        return addresses;
    }
    // Only the address part of each result is used, so the service name is left empty; IPv6
    // results are dropped because the search socket is IPv4.
    asio::ip::tcp::resolver resolver(io_);
    for (const auto& entry : resolver.resolve(asio::ip::host_name(), "", asio::ip::tcp::resolver::address_configured)) {
        const auto address = entry.endpoint().address();
        if (address.is_v4()) {
            addresses.push_back(address.to_v4());
        }
    }
    return addresses;
}

std::vector<udp::endpoint> BoardDiscovery::Targets() const
{
    std::vector<udp::endpoint> targets{{asio::ip::make_address(config_.broadcastAddress), config_.discoveryPort}};
    for (const auto& target : config_.moreDiscoveryTargets) {
        targets.emplace_back(asio::ip::make_address(target.address), target.port);
    }
    return targets;
}

bool BoardDiscovery::SearchFrom(const asio::ip::address_v4& local, std::chrono::microseconds timeout,
                                const AnswerCheck& check)
{
    socket_.open(udp::v4());
    bool answered = false;
    try {
        socket_.set_option(asio::socket_base::broadcast(true));
        // Has to be set before bind, as address reuse has no effect on a socket already bound.
        socket_.set_option(asio::socket_base::reuse_address(true));
        socket_.bind(udp::endpoint(local, config_.localDiscoveryPort));
        // Runs inside the try because a malformed target address throws here, with the socket
        // already open.
        for (const auto& target : Targets()) {
            runner_.Run(
                [&](error_code& error, std::size_t& bytes) {
                    socket_.async_send_to(asio::buffer(kScanRequest.data(), kScanRequest.size()), target,
                                          StoreResult(error, bytes));
                },
                timeout, [this] { CancelPending(); });
        }
        answered = Listen(timeout, check);
    } catch (...) {
        // The non-throwing close keeps a second failure from replacing the exception being passed
        // on.
        error_code ignored;
        socket_.close(ignored);
        throw;
    }
    // Without this close the next search would fail at open, which refuses an open socket.
    socket_.close();
    return answered;
}

// Each datagram that does not pass the check (an empty one included) gives the boards another
// whole time-out.
bool BoardDiscovery::Listen(std::chrono::microseconds timeout, const AnswerCheck& check)
{
    while (true) {
        const auto received = runner_.Run(
            [&](error_code& error, std::size_t& bytes) {
                socket_.async_receive_from(asio::buffer(buffer_), sender_, StoreResult(error, bytes));
            },
            timeout, [this] { CancelPending(); });
        if (received.error) {
            return false;
        }
        // Only the bytes just received are passed on; the rest of the buffer may still hold an
        // earlier, longer datagram.
        if (received.bytes > 0 && check(std::string(buffer_.begin(), buffer_.begin() + received.bytes))) {
            return true;
        }
    }
}

void BoardDiscovery::CancelPending()
{
    // A cancelled operation still completes, with an aborted error, through its StoreResult
    // handler.
    error_code ignored;
    socket_.cancel(ignored);
}

} // namespace qor
