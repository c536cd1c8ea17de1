/*
 * Listens on a loopback stream socket and gives accepted connections their own threads, on which
 * Serve reads the greeting and hands the peer to a simulated sensor or to the text command loop.
 * The accept thread adds sessions and reaps ended ones, and mutex_ guards their list against Stop.
 * Stop can run on a session's own thread, because a sensor's exit handler calls it, so it sets a
 * flag and shuts connections down without waiting for anything.
 */
#include "sim/SimSensorServer.h"

#include <sstream>

#include <sys/socket.h>
#include <unistd.h>

#include "sim/LoopbackSocket.h"

namespace sim {

namespace {

using simcam::wire::Reader;
using simcam::wire::Type;
using simcam::wire::Writer;

constexpr std::chrono::milliseconds kGreetingTimeout{5000};

std::string Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

} // namespace

SimSensorServer::SimSensorServer(std::vector<std::shared_ptr<SimulatedSensor>> sensors, unsigned short port)
    : sensors_(std::move(sensors)), port_(port)
{
    listener_ = BindLoopbackSocket(SOCK_STREAM, port_);
    // The handlers are in place before the accept thread exists, so no session can reach a sensor
    // that lacks one.
    for (const auto& sensor : sensors_)
        sensor->SetExitHandler([this] { Stop(); });
    acceptThread_ = std::thread(&SimSensorServer::Accept, this);
}

SimSensorServer::~SimSensorServer()
{
    // The handlers capture this, so they are withdrawn first. The accept thread is joined before
    // the list is taken, after which no session can be added.
    for (const auto& sensor : sensors_)
        sensor->SetExitHandler({});
    Stop();
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::list<Session> sessions;
    {
        // The list is moved out and joined without mutex_: a session still inside Stop needs that
        // lock to finish, and joining it with the lock held would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        sessions.swap(sessions_);
    }
    for (auto& session : sessions)
        session.thread.join();
    ::close(listener_);
}

// Safe from any thread, a session's own included: threads are joined by the destructor.
void SimSensorServer::Stop()
{
    // Set before the lock is taken: Accept tests it again under mutex_, so a new connection is
    // either dropped there or already listed and shut down here.
    stopping_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& session : sessions_)
        session.peer->Shutdown();
}

void SimSensorServer::Accept()
{
    while (!stopping_) {
        ReapFinished();
        if (!ReadableSoon(listener_))
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto peer = std::make_shared<PeerConnection>(simcam::wire::Connection(fd));
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            break;
        // A list element keeps its address while others are added or erased, so the thread may
        // hold a reference to its session. The thread is stored under mutex_, so ReapFinished
        // cannot see finished before there is a thread to join.
        Session& session = sessions_.emplace_back();
        session.peer = peer;
        session.thread = std::thread([this, &session] {
            Serve(session.peer);
            session.finished = true;
        });
    }
    ::shutdown(listener_, SHUT_RDWR);
}

void SimSensorServer::ReapFinished()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto session = sessions_.begin(); session != sessions_.end();) {
        // Setting finished is the last act of a session thread, so this join cannot wait on a
        // thread that still wants mutex_.
        if (session->finished) {
            session->thread.join();
            session = sessions_.erase(session);
        } else {
            ++session;
        }
    }
}

// The greeting decides the connection's role; a peer of another version is told ours and closed.
void SimSensorServer::Serve(const std::shared_ptr<PeerConnection>& peer)
{
    simcam::wire::Message hello;
    if (!peer->Receive(hello, kGreetingTimeout) || hello.type != Type::Hello)
        return;
    try {
        Reader reader(hello);
        const bool ours = reader.U32() == simcam::wire::kMagic && reader.U16() == simcam::wire::kVersion;
        const auto role = static_cast<simcam::wire::Role>(reader.U8());
        const std::uint32_t serial = reader.U32();
        std::shared_ptr<SimulatedSensor> sensor = role == simcam::wire::Role::Camera ? Find(serial) : nullptr;
        std::string refusal;
        // Tested first, as a wrong magic number leaves the version unread and the role and serial
        // taken from the wrong bytes.
        if (!ours)
            refusal = "unknown protocol or version";
        else if (role == simcam::wire::Role::Camera && !sensor)
            refusal = "no camera " + std::to_string(serial);
        // Attached before the reply is sent, so a trigger fired as soon as the client is greeted
        // finds the connection.
        if (sensor && refusal.empty())
            sensor->AttachCamera(peer);
        Writer reply(Type::HelloReply);
        reply.U16(simcam::wire::kVersion).U8(refusal.empty() ? 1 : 0).Text(refusal);
        const bool greeted = peer->Send(reply.Take());
        if (!refusal.empty())
            return;
        if (sensor)
            sensor->ServeCamera(peer); // detaches the connection when it ends
        else if (greeted)
            ServeControl(*peer);
    } catch (const simcam::wire::Error&) {
        // a greeting cut short
    }
}

void SimSensorServer::ServeControl(PeerConnection& peer)
{
    simcam::wire::Message request;
    while (peer.Receive(request, std::chrono::milliseconds(-1))) {
        if (request.type == Type::List) {
            peer.Send(ListReply());
        } else if (request.type == Type::Command) {
            std::string reply;
            const bool ok = Command(Reader(request).Text(), reply);
            peer.Send(Writer(Type::CommandReply).U8(ok ? 1 : 0).Text(reply).Take());
        } else {
            return;
        }
    }
}

simcam::wire::Message SimSensorServer::ListReply() const
{
    Writer reply(Type::ListReply);
    reply.U32(static_cast<std::uint32_t>(sensors_.size()));
    for (const auto& sensor : sensors_) {
        const simcam::CameraSpec spec = sensor->CameraSpec();
        reply.U32(spec.serial)
            .U8(static_cast<std::uint8_t>(spec.sdk))
            .U8(static_cast<std::uint8_t>(spec.interfaceType))
            .U32(spec.sensorWidth)
            .U32(spec.sensorHeight)
            .U8(static_cast<std::uint8_t>(spec.pixelFormats.size()));
        for (const auto format : spec.pixelFormats)
            reply.U8(static_cast<std::uint8_t>(format));
        reply.Text(spec.model).Text(spec.vendor);
    }
    return reply.Take();
}

std::shared_ptr<SimulatedSensor> SimSensorServer::Find(std::uint32_t serial) const
{
    for (const auto& sensor : sensors_) {
        if (sensor->Serial() == serial)
            return sensor;
    }
    return nullptr;
}

bool SimSensorServer::Command(const std::string& text, std::string& reply)
{
    std::istringstream words(text);
    std::string verb, kind, argument;
    std::uint32_t serial = 0;
    words >> verb >> serial >> kind >> argument;
    // Running out of words is allowed and leaves the rest empty: "log 7" fails at the end of the
    // text and still finds sensor 7, while "log seven" fails before the end and finds none.
    const std::shared_ptr<SimulatedSensor> sensor = words.fail() && !words.eof() ? nullptr : Find(serial);
    if (!sensor) {
        reply = "no sensor in: " + text;
        return false;
    }
    if (verb == "fault")
        return sensor->Fault(kind, argument, reply);
    if (verb == "commands" || verb == "log") {
        reply = Lines(verb == "log" ? sensor->CameraLog() : sensor->BoardCommands());
        return true;
    }
    reply = "unknown command: " + verb;
    return false;
}

} // namespace sim
