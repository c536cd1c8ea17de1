/*
 * Mirrors the cameras that a simulator process offers on a loopback address onto a Bus. Refresh
 * fetches the list over a short-lived control connection, drops links that closed or whose camera
 * is no longer listed, and opens one RemoteCameraLink for each new serial. links_ keeps the links
 * alive; the frame source, write observer and register board handed to a camera hold only weak
 * references, so a camera that outlives its link gets failures instead of keeping the connection
 * open. Command uses a control connection of its own and touches no backend state.
 */
#include "simcam/RemoteBackend.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "RemoteCameraLink.h"
#include "simcam/PixelPacking.h"
#include "simcam/RegisterDevice.h"

namespace simcam {

namespace {

using wire::Type;

// Applies to each wait separately: listing or a command can spend 5 s on the greeting and another
// 5 s on the answer.
constexpr std::chrono::milliseconds kControlTimeout{5000};
constexpr std::uint32_t kMaxCameras = 64;
constexpr std::uint32_t kMaxSensorSide = 8192;

// The simulator's register board, reached through the camera's link.
class RemoteRegisterBoard : public RegisterDevice {
public:
    // Each access locks the weak reference for its own duration, so once the backend has dropped
    // the link the access returns false.
    explicit RemoteRegisterBoard(std::weak_ptr<RemoteCameraLink> link) : link_(std::move(link)) {}
    bool Read(std::uint32_t offset, std::uint32_t& value) override
    {
        auto link = link_.lock();
        return link && link->ReadRegister(offset, value);
    }
    bool Write(std::uint32_t offset, std::uint32_t value) override
    {
        auto link = link_.lock();
        return link && link->WriteRegister(offset, value);
    }
    bool ReadBlock(std::uint32_t offset, std::uint8_t* bytes, std::size_t byteCount) override
    {
        auto link = link_.lock();
        return link && link->ReadBlock(offset, bytes, byteCount);
    }
    bool WriteBlock(std::uint32_t offset, const std::uint8_t* bytes, std::size_t byteCount) override
    {
        auto link = link_.lock();
        return link && link->WriteBlock(offset, bytes, byteCount);
    }

private:
    const std::weak_ptr<RemoteCameraLink> link_;
};

// One camera of a list reply; throws wire::Error for values no camera has.
CameraSpec ReadCamera(wire::Reader& reader)
{
    CameraSpec spec;
    spec.serial = reader.U32();
    const std::uint8_t sdk = reader.U8();
    const std::uint8_t interfaceType = reader.U8();
    spec.sensorWidth = reader.U32();
    spec.sensorHeight = reader.U32();
    // Checked before the casts below, so no value outside the enums gets into a spec. The side
    // limit also bounds the reply size that AddCamera derives from these fields.
    if (sdk < 1 || sdk > 3 || interfaceType > 1 || spec.sensorWidth == 0 || spec.sensorHeight == 0 ||
        spec.sensorWidth > kMaxSensorSide || spec.sensorHeight > kMaxSensorSide)
        throw wire::Error("simsensor lists a camera no sensor has");
    spec.sdk = static_cast<Sdk>(sdk);
    spec.interfaceType = static_cast<InterfaceType>(interfaceType);
    spec.pixelFormats.clear();
    // The count byte is read once, when the loop starts; a count of 0 leaves the camera without
    // formats.
    for (std::uint8_t count = reader.U8(); count > 0; --count) {
        const std::uint8_t format = reader.U8();
        if (format > static_cast<std::uint8_t>(PixelFormat::Mono16))
            throw wire::Error("simsensor lists an unknown pixel format");
        spec.pixelFormats.push_back(static_cast<PixelFormat>(format));
    }
    spec.model = reader.Text();
    spec.vendor = reader.Text();
    return spec;
}

} // namespace

// Does not connect. A text other than 127.x.x.x:port makes the parser throw std::invalid_argument,
// so no backend exists for it.
RemoteBackend::RemoteBackend(const std::string& endpoint) : endpoint_(wire::ParseLoopbackEndpoint(endpoint)) {}

RemoteBackend::~RemoteBackend() = default;

// Null stands both for a variable that is unset or empty and for a refused endpoint; only the
// refusal is reported on stderr.
std::unique_ptr<Backend> RemoteBackend::FromEnvironment()
{
    const char* endpoint = std::getenv(kEnvironment);
    if (endpoint == nullptr || *endpoint == '\0')
        return nullptr;
    try {
        return std::make_unique<RemoteBackend>(endpoint);
    } catch (const std::invalid_argument& e) {
        std::cerr << "simcam: " << kEnvironment << " refused: " << e.what() << std::endl;
        return nullptr;
    }
}

bool RemoteBackend::ListCameras(std::vector<CameraSpec>& cameras) const
{
    try {
        wire::Connection control = wire::Greet(endpoint_, wire::Role::Control, 0, kControlTimeout);
        wire::Message reply;
        if (!control.Send(wire::Writer(Type::List).Take()) ||
            !control.Receive(reply, kControlTimeout, wire::kMaxSmallMessage) || reply.type != Type::ListReply)
            return false;
        wire::Reader reader(reply);
        const std::uint32_t count = reader.U32();
        // Bounds the loop before any entry is parsed. An entry that is cut short or out of range
        // throws instead, which the handler below turns into false.
        if (count > kMaxCameras)
            return false;
        for (std::uint32_t i = 0; i < count; ++i)
            cameras.push_back(ReadCamera(reader));
        return true;
    } catch (const wire::Error&) {
        return false;
    }
}

void RemoteBackend::Refresh(Bus& bus)
{
    // Held during the network calls too, so concurrent refreshes run one after the other and
    // cannot both add the same serial.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CameraSpec> listed;
    const bool reachable = ListCameras(listed);
    for (auto link = links_.begin(); link != links_.end();) {
        const std::uint32_t serial = link->first;
        const bool stillListed = std::any_of(listed.begin(), listed.end(),
                                             [serial](const CameraSpec& spec) { return spec.serial == serial; });
        // An unreachable simulator loses all its links. A camera that is still listed but whose
        // connection closed is removed here and gets a new link in the loop below.
        if (reachable && stillListed && link->second->Alive()) {
            ++link;
            continue;
        }
        bus.Remove(serial);
        // Dropping the last reference runs the link's destructor, which shuts the connection down
        // and waits for its reader thread.
        link = links_.erase(link);
    }
    for (CameraSpec& spec : listed) {
        // Looked up again for each entry, so a serial listed twice is added only once.
        if (links_.count(spec.serial) == 0)
            AddCamera(bus, std::move(spec));
    }
}

void RemoteBackend::AddCamera(Bus& bus, CameraSpec spec)
{
    // The largest frame reply: the full sensor at 16 bits per pixel, plus room for the type, id
    // and status bytes. With rows of 1280 bytes and 480 lines this is 614,464 bytes. A tiny sensor
    // falls back to kMaxSmallMessage below, so that its other replies still fit.
    const std::size_t maxFrame = RowBytes(spec.sensorWidth, 16) * spec.sensorHeight + 64;
    std::shared_ptr<RemoteCameraLink> link;
    try {
        link = std::make_shared<RemoteCameraLink>(endpoint_, spec.serial, std::max(maxFrame, wire::kMaxSmallMessage));
    } catch (const wire::Error&) {
        return; // gone again since the listing
    }
    // The camera owns the callbacks made from this. A strong reference in them would keep the
    // link, and with it the connection, alive after Refresh erased it.
    const std::weak_ptr<RemoteCameraLink> weak = link;
    spec.source = [weak](const FrameRequest& request) {
        auto remote = weak.lock();
        if (!remote)
            throw wire::Error("simsensor link closed");
        return remote->Frame(request);
    };
    spec.writeObserver = [weak](const std::string& line) {
        if (auto remote = weak.lock())
            remote->Notify(wire::Writer(Type::Written).Text(line).Take());
    };
    if (SeenBy(spec.sdk, Sdk::FlyCapture2))
        spec.serialBoard = std::make_shared<RemoteRegisterBoard>(weak);
    try {
        // Attach can only follow Add, which creates the camera; events that arrive in between find
        // no camera and are dropped. The spec has been moved away by then, so the key comes from
        // the link. If Add throws, the link is never stored and closes on return.
        link->Attach(bus.Add(std::move(spec)));
        links_.emplace(link->Serial(), link);
    } catch (const std::invalid_argument&) {
        // a camera of the process itself has this serial: it keeps it
    }
}

// Returns the simulator's own verdict with its text in reply. When no verdict arrives, the result
// is false and reply holds the reason, including that of a malformed endpoint, which is why
// std::exception is caught here.
bool RemoteBackend::Command(const std::string& endpoint, const std::string& text, std::string& reply)
{
    try {
        wire::Connection control =
            wire::Greet(wire::ParseLoopbackEndpoint(endpoint), wire::Role::Control, 0, kControlTimeout);
        wire::Message answer;
        if (!control.Send(wire::Writer(Type::Command).Text(text).Take()) ||
            !control.Receive(answer, kControlTimeout, wire::kMaxSmallMessage) || answer.type != Type::CommandReply) {
            reply = "simsensor does not answer the command";
            return false;
        }
        wire::Reader reader(answer);
        const bool ok = reader.U8() != 0;
        reply = reader.Text();
        return ok;
    } catch (const std::exception& e) {
        reply = e.what();
        return false;
    }
}

} // namespace simcam
