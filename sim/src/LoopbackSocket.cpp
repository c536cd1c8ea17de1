/*
 * Binds sockets to the loopback address for a caller, which gets the actual port back through the
 * reference, owns the returned descriptor and can then poll it for input in short slices.
 */
#include "sim/LoopbackSocket.h"

#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {
constexpr int kPollSliceMs = 20;
} // namespace

int BindLoopbackSocket(int type, unsigned short& port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("simulator: socket failed");
    }
    const int on = 1;
    if (type == SOCK_STREAM) { // a given port is bound again at once after a restart
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    // Only a stream socket listens. getsockname reads back the port the kernel picked, so a given
    // 0 turns into the real number.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("simulator: cannot bind 127.0.0.1:" + std::to_string(port));
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool ReadableSoon(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    // Also true on a hang-up or socket error; a timeout or a failed poll gives false.
    return ::poll(&entry, 1, kPollSliceMs) > 0;
}

} // namespace sim
