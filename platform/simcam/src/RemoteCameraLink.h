#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "simcam/Camera.h"
#include "simcam/Wire.h"

namespace simcam {

// The connection of one mirrored camera to the simulator process: register accesses and frame
// requests wait for their replies (at most kReplyTimeout); the simulator's triggers and streaming
// switches reach the camera from the link's reader thread. When the connection closes, every
// waiting request fails at once and the camera is unplugged.
class RemoteCameraLink : public std::enable_shared_from_this<RemoteCameraLink> {
public:
    static constexpr std::chrono::milliseconds kReplyTimeout{10000};

    // Connects and greets as the camera `serial`; throws wire::Error when the simulator refuses.
    // Replies larger than maxReply are taken as a broken peer.
    RemoteCameraLink(const wire::Endpoint& endpoint, std::uint32_t serial, std::size_t maxReply);
    ~RemoteCameraLink();
    RemoteCameraLink(const RemoteCameraLink&) = delete;
    RemoteCameraLink& operator=(const RemoteCameraLink&) = delete;

    void Attach(std::weak_ptr<Camera> camera);
    std::uint32_t Serial() const { return serial_; }
    bool Alive() const;

    bool ReadRegister(std::uint32_t offset, std::uint32_t& value);
    bool WriteRegister(std::uint32_t offset, std::uint32_t value);
    bool ReadBlock(std::uint32_t offset, std::uint8_t* bytes, std::size_t byteCount);
    bool WriteBlock(std::uint32_t offset, const std::uint8_t* bytes, std::size_t byteCount);
    // The pixel bytes the simulator renders; throws FrameLost for a frame it drops and
    // wire::Error when no frame comes.
    std::vector<std::uint8_t> Frame(const FrameRequest& request);
    // A message without reply.
    void Notify(const wire::Message& message);

private:
    // Sends the request under a fresh id and waits for the reply with that id.
    bool Exchange(wire::Message request, wire::Message& reply);
    bool Status(const wire::Message& reply, wire::Reader& reader);
    void ReadLoop();
    void HandleEvent(const wire::Message& message);
    void Close();

    const std::uint32_t serial_;
    wire::Connection connection_;
    const std::size_t maxReply_;
    std::mutex sendMutex_;

    mutable std::mutex mutex_;
    std::condition_variable replied_;
    std::set<std::uint32_t> waiting_; // ids of the requests waiting for their reply
    std::map<std::uint32_t, wire::Message> replies_;
    std::uint32_t nextId_ = 1;
    bool closed_ = false;
    bool stopping_ = false;
    std::weak_ptr<Camera> camera_;
    std::thread reader_;
};

} // namespace simcam
