/*
 * Turns an asynchronous operation into a blocking call by racing it against a timer on the
 * caller's thread, then draining both handlers.
 */
#include "board/SocketOperationRunner.h"

#include <boost/asio/error.hpp>

namespace qor {

SocketOperationRunner::SocketOperationRunner(boost::asio::io_context& io) : io_(io), deadline_(io) {}

SocketOperationRunner::Outcome SocketOperationRunner::Run(const Starter& starter, std::chrono::microseconds timeout,
                                                          const Canceller& cancel)
{
    Outcome outcome;
    // Marks the operation as still pending; the loop ends once a completion overwrites it or the
    // timer fires.
    outcome.error = boost::asio::error::would_block;
    io_.restart();
    deadline_.expires_after(timeout);
    deadline_.async_wait([&outcome](const boost::system::error_code& expiry) {
        if (!expiry) {
            outcome.timedOut = true;
        }
    });
    try {
        starter(outcome.error, outcome.bytes);
        while (!outcome.timedOut && outcome.error == boost::asio::error::would_block && io_.run_one() != 0) {
        }
    } catch (...) {
        Finish(cancel);
        throw;
    }
    Finish(cancel);
    return outcome;
}

void SocketOperationRunner::Finish(const Canceller& cancel)
{
    deadline_.cancel();
    cancel();
    io_.restart();
    // The cancelled handlers still refer to Run's local outcome, so they must run before it
    // returns.
    io_.run();
}

} // namespace qor
