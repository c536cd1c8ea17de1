/*
 * Encodes, sends and parses the length-prefixed little-endian messages exchanged with the
 * simulator over TCP. Writer appends fields to a body, and Reader takes them back in the same
 * order, throwing Error when the body runs out. Connection owns the socket and moves whole
 * messages; its send and receive calls report failure as false, while Connect and Greet throw.
 * Greet comes first on a new connection, because it checks that both sides speak the same version.
 */
#include "simcam/Wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simcam::wire {

namespace {

// A peer that takes no bytes for this long is given up.
constexpr int kSendTimeoutSeconds = 5;
constexpr std::size_t kHeaderSize = 5; // u32 size, u8 type

std::uint32_t LittleEndian32(const std::uint8_t* bytes)
{
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would not
    // fit when shifted by 24.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

} // namespace

Writer& Writer::U8(std::uint8_t value)
{
    message_.body.push_back(value);
    return *this;
}

Writer& Writer::U16(std::uint16_t value)
{
    for (int shift = 0; shift < 16; shift += 8)
        message_.body.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
}

Writer& Writer::U32(std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        message_.body.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
}

Writer& Writer::F64(double value)
{
    std::uint64_t bits = 0;
    // Copies the bit pattern, low half first, so 1.0 is sent as 00 00 00 00 00 00 F0 3F. Both
    // sides need the same 64-bit floating point format.
    std::memcpy(&bits, &value, sizeof bits);
    U32(static_cast<std::uint32_t>(bits));
    return U32(static_cast<std::uint32_t>(bits >> 32));
}

Writer& Writer::Text(const std::string& text)
{
    // The length prefix has 16 bits, so text beyond 65535 bytes is cut off without an error.
    const std::size_t length = std::min<std::size_t>(text.size(), 0xFFFF);
    U16(static_cast<std::uint16_t>(length));
    return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), length);
}

Writer& Writer::Bytes(const std::uint8_t* bytes, std::size_t count)
{
    message_.body.insert(message_.body.end(), bytes, bytes + count);
    return *this;
}

const std::uint8_t* Reader::Take(std::size_t count)
{
    // Compares with what is left instead of adding count to at_, which could overflow. at_ never
    // passes the end, so the subtraction cannot wrap. The returned pointer leads into the body and
    // is good only while that stays unchanged.
    if (body_.size() - at_ < count)
        throw Error("simsensor message ends early");
    const std::uint8_t* bytes = body_.data() + at_;
    at_ += count;
    return bytes;
}

std::uint8_t Reader::U8()
{
    return *Take(1);
}

std::uint16_t Reader::U16()
{
    const std::uint8_t* bytes = Take(2);
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t Reader::U32()
{
    return LittleEndian32(Take(4));
}

double Reader::F64()
{
    // Read in a statement of its own: two U32 calls in one expression could run in either order
    // and swap the halves.
    const std::uint64_t low = U32();
    const std::uint64_t bits = low | static_cast<std::uint64_t>(U32()) << 32;
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string Reader::Text()
{
    const std::uint16_t length = U16();
    const std::uint8_t* bytes = Take(length);
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

const std::uint8_t* Reader::Rest(std::size_t& count)
{
    // Takes exactly what is left, so this cannot throw. With nothing left count is 0 and the
    // pointer must not be read.
    count = body_.size() - at_;
    return Take(count);
}

// Only messages that carry pixels or blocks may be large; a type byte that matches no known type
// gets the small limit.
std::size_t MaxMessage(Type type)
{
    return type == Type::FrameReply || type == Type::BlockReply || type == Type::WriteBlock ? kMaxFrameMessage
                                                                                            : kMaxSmallMessage;
}

Endpoint ParseLoopbackEndpoint(const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("simsensor endpoint is not host:port: " + text);
    Endpoint endpoint;
    endpoint.host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    in_addr address{};
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        throw std::invalid_argument("simsensor endpoint is not a loopback address: " + text);
    // The length and digit checks come first, so that std::stoul cannot throw: five digits give at
    // most 99999. Ports 0 and 65536 are refused.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535)
        throw std::invalid_argument("simsensor endpoint has no valid port: " + text);
    endpoint.port = static_cast<unsigned short>(std::stoul(port));
    return endpoint;
}

std::vector<std::uint8_t> Encode(const Message& message)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kHeaderSize + message.body.size());
    // The size counts the type byte but not itself: a body of 4 bytes is announced as 05 00 00 00.
    const auto size = static_cast<std::uint32_t>(message.body.size() + 1);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(size >> shift));
    bytes.push_back(static_cast<std::uint8_t>(message.type));
    bytes.insert(bytes.end(), message.body.begin(), message.body.end());
    return bytes;
}

Connection::Connection(int fd) : fd_(fd)
{
    // Makes a send that is stuck for this long fail, which SendPart reports as false.
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    // Small requests go out at once instead of waiting to be joined with later data.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

Connection::~Connection()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_)
{
    // Leaves the source without a descriptor, so its destructor does not close the one that moved
    // here.
    other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Connection Connection::Connect(const Endpoint& endpoint)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Error("simsensor: no socket");
    // Owns the descriptor from here on, so the throw below closes it.
    Connection connection(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    ::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw Error("simsensor: cannot connect to " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " +
                    std::strerror(errno));
    return connection;
}

bool Connection::Send(const Message& message)
{
    return SendPart(message, kHeaderSize + message.body.size());
}

// Sends only the first count bytes of the encoded message, capped at its size; true then means
// that this part went out. After false the peer may hold a fragment, so the connection cannot
// carry further messages.
bool Connection::SendPart(const Message& message, std::size_t count)
{
    const std::vector<std::uint8_t> bytes = Encode(message);
    count = std::min(count, bytes.size());
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < count) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        const ssize_t done = ::send(fd_, bytes.data() + sent, count - sent, MSG_NOSIGNAL);
        if (done <= 0) {
            if (done < 0 && errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(done);
    }
    return sent == count;
}

bool Connection::ReadExact(std::uint8_t* bytes, std::size_t count, std::chrono::steady_clock::time_point deadline,
                           bool forever)
{
    std::size_t got = 0;
    while (got < count) {
        int wait = -1;
        if (!forever) {
            // Recomputed on each round, so a peer that trickles single bytes cannot stretch the
            // deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(std::min<long long>(left.count(), 1000 * 1000));
        }
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t done = ::recv(fd_, bytes + got, count - got, 0);
        if (done < 0 && errno == EINTR)
            continue;
        // Zero means that the peer closed the connection, here before all the bytes arrived.
        if (done <= 0)
            return false;
        got += static_cast<std::size_t>(done);
    }
    return true;
}

bool Connection::Receive(Message& message, std::chrono::milliseconds timeout, std::size_t limit)
{
    if (fd_ < 0)
        return false;
    // A negative timeout waits without end. Otherwise one deadline covers header and body
    // together.
    const bool forever = timeout.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    std::uint8_t header[kHeaderSize];
    if (!ReadExact(header, kHeaderSize, deadline, forever))
        return false;
    const std::uint32_t size = LittleEndian32(header);
    message.type = static_cast<Type>(header[4]);
    // Size 0 would lack even the type byte. The smaller of the type's and the caller's limit is
    // enforced before the resize, so a wrong length cannot cause a huge allocation.
    if (size == 0 || size > std::min(MaxMessage(message.type), limit))
        return false;
    message.body.resize(size - 1);
    return ReadExact(message.body.data(), message.body.size(), deadline, forever);
}

void Connection::Shutdown()
{
    // Ends the traffic but keeps the descriptor open, which wakes a thread waiting in Receive
    // without freeing the number under it. Closing is left to the destructor.
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// Throws when the peer is silent, refuses or has another version; the local connection then closes
// by itself. The version in the error text is the simulator's.
Connection Greet(const Endpoint& endpoint, Role role, std::uint32_t serial, std::chrono::milliseconds timeout)
{
    Connection connection = Connection::Connect(endpoint);
    const Message hello =
        Writer(Type::Hello).U32(kMagic).U16(kVersion).U8(static_cast<std::uint8_t>(role)).U32(serial).Take();
    Message reply;
    if (!connection.Send(hello) || !connection.Receive(reply, timeout, kMaxSmallMessage) ||
        reply.type != Type::HelloReply)
        throw Error("simsensor does not answer the greeting");
    Reader reader(reply);
    const std::uint16_t version = reader.U16();
    const bool accepted = reader.U8() != 0;
    const std::string reason = reader.Text();
    if (!accepted || version != kVersion)
        throw Error("simsensor refuses the connection (version " + std::to_string(version) + "): " + reason);
    return connection;
}

} // namespace simcam::wire
