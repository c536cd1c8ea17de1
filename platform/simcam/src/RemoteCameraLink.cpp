/*
 * Runs one camera's connection as request and reply traffic shared by several threads. Exchange
 * numbers a request, sends it and sleeps until the reader thread files the reply with that id;
 * other messages go through HandleEvent to the attached camera. mutex_ guards the ids, replies and
 * flags, sendMutex_ keeps messages whole on the socket, and the two are never held together. The
 * constructor greets the simulator and starts the reader, events need Attach first, and the reader
 * ends when the connection does.
 */
#include "RemoteCameraLink.h"

#include <algorithm>

namespace simcam {

using wire::Type;

RemoteCameraLink::RemoteCameraLink(const wire::Endpoint& endpoint, std::uint32_t serial, std::size_t maxReply)
    : serial_(serial), connection_(wire::Greet(endpoint, wire::Role::Camera, serial, kReplyTimeout)),
      maxReply_(maxReply)
{
    // Started last, when all the members it uses exist. If the greeting throws, there is no thread
    // to join.
    reader_ = std::thread(&RemoteCameraLink::ReadLoop, this);
}

RemoteCameraLink::~RemoteCameraLink()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the shutdown, so that the reader's Close sees it and leaves the camera alone.
        // The shutdown then wakes the reader from its endless Receive; without it the join would
        // not return.
        stopping_ = true;
    }
    connection_.Shutdown();
    reader_.join();
}

void RemoteCameraLink::Attach(std::weak_ptr<Camera> camera)
{
    std::lock_guard<std::mutex> lock(mutex_);
    camera_ = std::move(camera);
}

bool RemoteCameraLink::Alive() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
}

// Takes the request by value because the id is put in front of its body. False means that the link
// was closed, closed during the wait, or gave no reply within kReplyTimeout.
bool RemoteCameraLink::Exchange(wire::Message request, wire::Message& reply)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_)
        return false;
    const std::uint32_t id = nextId_++;
    // Registered before sending: ReadLoop discards replies whose id is not waiting, and a fast
    // reply could arrive before this thread locks again.
    waiting_.insert(id);
    // Low byte first, as Reader::U32 expects: id 258 becomes 02 01 00 00.
    request.body.insert(request.body.begin(),
                        {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                         static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)});
    lock.unlock();
    // Sent without mutex_, so a slow send does not keep the reader from filing other replies. A
    // failed send is not reported here; it shuts the connection down, and Close then ends the wait
    // below early.
    Notify(request);
    lock.lock();
    replied_.wait_for(lock, kReplyTimeout, [&] { return closed_ || replies_.count(id) > 0; });
    // From here on a late reply is thrown away by ReadLoop instead of staying in replies_ for
    // good.
    waiting_.erase(id);
    const auto found = replies_.find(id);
    if (found == replies_.end())
        return false;
    reply = std::move(found->second);
    replies_.erase(found);
    return true;
}

// Reads the id and the status of a reply; true for Ok.
bool RemoteCameraLink::Status(const wire::Message& reply, wire::Reader& reader)
{
    // ReadLoop has already matched the id; reading it only moves on to the status byte.
    reader.U32();
    const auto status = static_cast<wire::ReplyStatus>(reader.U8());
    // Only a frame can be lost. The same status on a register or block reply just counts as not
    // Ok.
    if (status == wire::ReplyStatus::Lost && reply.type == Type::FrameReply)
        throw FrameLost();
    return status == wire::ReplyStatus::Ok;
}

bool RemoteCameraLink::ReadRegister(std::uint32_t offset, std::uint32_t& value)
{
    wire::Message reply;
    if (!Exchange(wire::Writer(Type::ReadRegister).U32(offset).Take(), reply) || reply.type != Type::RegisterReply)
        return false;
    wire::Reader reader(reply);
    if (!Status(reply, reader))
        return false;
    value = reader.U32();
    return true;
}

bool RemoteCameraLink::WriteRegister(std::uint32_t offset, std::uint32_t value)
{
    wire::Message reply;
    if (!Exchange(wire::Writer(Type::WriteRegister).U32(offset).U32(value).Take(), reply) ||
        reply.type != Type::RegisterReply)
        return false;
    wire::Reader reader(reply);
    return Status(reply, reader);
}

bool RemoteCameraLink::ReadBlock(std::uint32_t offset, std::uint8_t* bytes, std::size_t byteCount)
{
    wire::Message reply;
    const auto count = static_cast<std::uint32_t>(byteCount);
    if (!Exchange(wire::Writer(Type::ReadBlock).U32(offset).U32(count).Take(), reply) || reply.type != Type::BlockReply)
        return false;
    wire::Reader reader(reply);
    if (!Status(reply, reader))
        return false;
    std::size_t got = 0;
    const std::uint8_t* data = reader.Rest(got);
    // A reply of another length fails as a whole, and the caller's buffer stays untouched.
    if (got != byteCount)
        return false;
    std::copy_n(data, got, bytes);
    return true;
}

bool RemoteCameraLink::WriteBlock(std::uint32_t offset, const std::uint8_t* bytes, std::size_t byteCount)
{
    wire::Message reply;
    if (!Exchange(wire::Writer(Type::WriteBlock).U32(offset).Bytes(bytes, byteCount).Take(), reply) ||
        reply.type != Type::RegisterReply)
        return false;
    wire::Reader reader(reply);
    return Status(reply, reader);
}

std::vector<std::uint8_t> RemoteCameraLink::Frame(const FrameRequest& request)
{
    // The order and width of these fields are the wire format; the simulator has to read them in
    // the same sequence.
    const wire::Message message = wire::Writer(Type::FrameRequest)
                                      .U32(request.region.offsetX)
                                      .U32(request.region.offsetY)
                                      .U32(request.region.width)
                                      .U32(request.region.height)
                                      .U8(static_cast<std::uint8_t>(request.format))
                                      .U8(request.triggered ? 1 : 0)
                                      .F64(request.exposureUs)
                                      .F64(request.gainDb)
                                      .Take();
    wire::Message reply;
    if (!Exchange(message, reply) || reply.type != Type::FrameReply)
        throw wire::Error("simsensor sent no frame");
    wire::Reader reader(reply);
    if (!Status(reply, reader))
        throw wire::Error("simsensor refused the frame");
    std::size_t count = 0;
    const std::uint8_t* pixels = reader.Rest(count);
    // Copied because pixels points into reply, which ends with this call.
    return std::vector<std::uint8_t>(pixels, pixels + count);
}

void RemoteCameraLink::Notify(const wire::Message& message)
{
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!connection_.Send(message))
        connection_.Shutdown(); // the reader sees the close and fails everything waiting
}

// Waits without a time limit. A closed connection, a message over maxReply_ or one cut short ends
// the loop, and each of these exits passes through Close.
void RemoteCameraLink::ReadLoop()
{
    wire::Message message;
    while (connection_.Receive(message, std::chrono::milliseconds(-1), maxReply_)) {
        try {
            const bool reply = message.type == Type::RegisterReply || message.type == Type::BlockReply ||
                               message.type == Type::FrameReply;
            if (!reply) {
                HandleEvent(message);
                continue;
            }
            // Read through a temporary Reader, so the requester still parses the body from its
            // start. It must come before the move below.
            const std::uint32_t id = wire::Reader(message).U32();
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_.count(id) > 0)
                replies_[id] = std::move(message);
            // All requesters share one condition variable, and each checks for its own id; waking
            // just one could pick the wrong thread.
            replied_.notify_all();
        } catch (const wire::Error&) {
            break; // a message cut short: the peer is broken
        }
    }
    Close();
}

void RemoteCameraLink::HandleEvent(const wire::Message& message)
{
    std::shared_ptr<Camera> camera;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the pointer is fetched under mutex_. The camera is called without it, because a
        // frame request made through its source needs the same mutex in Exchange.
        camera = camera_.lock();
    }
    if (!camera)
        return;
    wire::Reader reader(message);
    if (message.type == Type::Trigger) {
        // The completion may run after the link is gone. The weak reference then makes it do
        // nothing, and it does not prolong the link's life.
        std::weak_ptr<RemoteCameraLink> self = weak_from_this();
        camera->TriggerFrames(reader.U32(), [self] {
            if (auto link = self.lock())
                link->Notify(wire::Writer(Type::StackDone).Take());
        });
    } else if (message.type == Type::Streaming) {
        camera->SetStreaming(reader.U8() != 0);
    }
}

// Fails every request waiting, then unplugs the camera (which joins its delivery thread, so no
// request of it may still wait here).
void RemoteCameraLink::Close()
{
    std::shared_ptr<Camera> camera;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        replies_.clear();
        replied_.notify_all();
        // Unplug is for a connection that ended on its own; when the destructor stops the link,
        // the camera is not touched.
        if (!stopping_)
            camera = camera_.lock();
    }
    // Outside the lock, since requesters woken above need mutex_ to return, and Unplug waits for
    // the thread they may run on.
    if (camera)
        camera->Unplug();
}

} // namespace simcam
