#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace qor {

// Runs one asynchronous socket operation on the calling thread until it completes or its time-out
// passes. Whatever is still pending then is cancelled and its completion consumed before Run
// returns, so that no completion ever runs after the operation that started it has ended.
class SocketOperationRunner {
public:
    // Starts exactly one operation whose completion stores its error and byte count in the two
    // variables it is given.
    using Starter = std::function<void(boost::system::error_code&, std::size_t&)>;
    // Cancels what is pending on the owner's sockets.
    using Canceller = std::function<void()>;

    struct Outcome {
        boost::system::error_code error;
        std::size_t bytes = 0;
        bool timedOut = false; // the deadline passed before the operation completed
    };

    explicit SocketOperationRunner(boost::asio::io_context& io);

    Outcome Run(const Starter& starter, std::chrono::microseconds timeout, const Canceller& cancel);

private:
    void Finish(const Canceller& cancel);

    boost::asio::io_context& io_;
    boost::asio::steady_timer deadline_;
};

} // namespace qor
