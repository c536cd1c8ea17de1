#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The messages between simcam's remote backend and the simulator process (sim/README.md): each is
// a little-endian u32 size of what follows, a type byte and the type's fields, over TCP on
// loopback. Readers bound every size by the message type before they allocate.
namespace simcam::wire {

constexpr std::uint32_t kMagic = 0x4D495351; // "QSIM"
constexpr std::uint16_t kVersion = 2;
// Small messages (everything but frames) and frames; a frame of 8192 x 8192 16-bit pixels fits.
constexpr std::size_t kMaxSmallMessage = 64 * 1024;
constexpr std::size_t kMaxFrameMessage = 8192u * 8192u * 2u + 64u;

enum class Type : std::uint8_t {
    Hello = 1,      // u32 magic, u16 version, u8 role (0 control, 1 camera), u32 serial (camera)
    HelloReply = 2, // u16 version, u8 accepted, string reason
    List = 3,
    ListReply = 4,      // u32 count, then per camera: u32 serial, u8 sdk, u8 interface, u32 width,
                        // u32 height, u8 format count, formats (u8 each), string model, string vendor
    Command = 5,        // string text
    CommandReply = 6,   // u8 ok, string text
    ReadRegister = 10,  // u32 id, u32 offset
    WriteRegister = 11, // u32 id, u32 offset, u32 value
    ReadBlock = 12,     // u32 id, u32 offset, u32 byte count
    WriteBlock = 13,    // u32 id, u32 offset, bytes
    FrameRequest = 14,  // u32 id, u32 offsetX, offsetY, width, height, u8 format
    Written = 15,       // string line of the camera's write log (no reply)
    StackDone = 16,     // the frames of the oldest trigger are delivered (no reply)
    RegisterReply = 20, // u32 id, u8 status, u32 value
    BlockReply = 21,    // u32 id, u8 status, bytes
    FrameReply = 22,    // u32 id, u8 status, raw pixel bytes
    Trigger = 30,       // u32 frame count
    Streaming = 31,     // u8 on
};

enum class Role : std::uint8_t { Control = 0, Camera = 1 };
enum class ReplyStatus : std::uint8_t { Ok = 0, Refused = 1, Lost = 2 };

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Message {
    Type type = Type::Hello;
    std::vector<std::uint8_t> body;
};

// Builds a message body field by field.
class Writer {
public:
    explicit Writer(Type type) { message_.type = type; }
    Writer& U8(std::uint8_t value);
    Writer& U16(std::uint16_t value);
    Writer& U32(std::uint32_t value);
    Writer& F64(double value);             // IEEE 754 binary64
    Writer& Text(const std::string& text); // u16 length, bytes
    Writer& Bytes(const std::uint8_t* bytes, std::size_t count);
    Message Take() { return std::move(message_); }

private:
    Message message_;
};

// Takes a body apart; throws Error when a field runs past its end.
class Reader {
public:
    explicit Reader(const Message& message) : body_(message.body) {}
    std::uint8_t U8();
    std::uint16_t U16();
    std::uint32_t U32();
    double F64();
    std::string Text();
    // The bytes not read yet.
    const std::uint8_t* Rest(std::size_t& count);

private:
    const std::uint8_t* Take(std::size_t count);
    const std::vector<std::uint8_t>& body_;
    std::size_t at_ = 0;
};

// The largest message of a type a reader accepts.
std::size_t MaxMessage(Type type);

struct Endpoint {
    std::string host;
    unsigned short port = 0;
};
// "host:port" with an IPv4 host in 127.0.0.0/8; std::invalid_argument for anything else.
Endpoint ParseLoopbackEndpoint(const std::string& text);

// One TCP connection (RAII). Send and Receive may run on different threads; two senders need a
// lock of their own.
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;

    static Connection Connect(const Endpoint& endpoint);
    bool Open() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // False when the connection is closed or the peer stops taking bytes for the send time-out.
    bool Send(const Message& message);
    // Sends only the first `count` bytes of the message's encoding (a transfer cut short).
    bool SendPart(const Message& message, std::size_t count);
    // The next message within the time-out (negative: until it comes or the connection closes);
    // false on time-out, close or a message larger than its type's limit or `limit`.
    bool Receive(Message& message, std::chrono::milliseconds timeout, std::size_t limit = kMaxFrameMessage);
    // Ends both directions; a Receive waiting on another thread returns false.
    void Shutdown();

private:
    bool ReadExact(std::uint8_t* bytes, std::size_t count, std::chrono::steady_clock::time_point deadline,
                   bool forever);
    int fd_ = -1;
};

std::vector<std::uint8_t> Encode(const Message& message);

// Opens a connection in a role: Hello, then the simulator's HelloReply within the time-out;
// throws Error when it does not come or refuses.
Connection Greet(const Endpoint& endpoint, Role role, std::uint32_t serial, std::chrono::milliseconds timeout);

} // namespace simcam::wire
