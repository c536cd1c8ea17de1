/*
 * Plays one sensor: a camera served over a wire connection plus either a network board or a
 * register board, chosen by the sensor kind. Board commands change the light and trigger stacks; a
 * trigger goes to the attached camera peer, which requests frames one by one and reports
 * StackDone, and FrameFor renders each frame with the light of that moment. mutex_ guards light,
 * cursor, peer, pending stacks and faults, while renderMutex_ guards the geometry and the frame
 * cache. Stack callbacks and the exit handler run after mutex_ is released. Objects must come from
 * Create.
 */
#include "sim/SimulatedSensor.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "settings/SensorSettingsImpl.h"
#include "sim/SimulatedCalibration.h"
#include "simcam/Camera.h"
#include "simcam/PixelPacking.h"

namespace sim {

namespace {

using simcam::wire::Reader;
using simcam::wire::ReplyStatus;
using simcam::wire::Type;
using simcam::wire::Writer;

// Further lines are dropped once the log is full, so a long run cannot grow it without bound.
constexpr std::size_t kCameraLogLines = 10000;
const std::vector<std::uint8_t> kGarbage{0x01, 0x7F, '#', 'g', 'a', 'r', 'b', 'a', 'g', 'e'};

PixelFormat RenderFormat(simcam::PixelFormat format)
{
    switch (format) {
    case simcam::PixelFormat::Mono8:
        return PixelFormat::Mono8;
    case simcam::PixelFormat::Mono12Packed:
        return PixelFormat::Mono12Packed;
    case simcam::PixelFormat::Mono16:
        break;
    }
    return PixelFormat::Mono16;
}

std::string DefaultModel(SensorKind kind)
{
    return kind == SensorKind::FlyCapture ? "Grasshopper3 GS3-U3-51S5M" : "Oryx ORX-10G-51S5M";
}

// Turns 0x10, 0xFF, 0x01 into "10 FF 01". The cast matters because a std::uint8_t would be written
// as a character, and setw follows the separator because it applies to the next output alone.
std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    std::ostringstream text;
    text << std::hex << std::uppercase << std::setfill('0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text << (i == 0 ? "" : " ") << std::setw(2) << static_cast<unsigned>(bytes[i]);
    return text.str();
}

unsigned Count(const std::string& argument)
{
    return argument.empty() ? 1u : static_cast<unsigned>(std::stoul(argument));
}

} // namespace

bool PeerConnection::Send(const simcam::wire::Message& message)
{
    // Triggers, streaming events and replies may be sent from different threads; the lock keeps
    // one message from landing inside another.
    std::lock_guard<std::mutex> lock(sendMutex_);
    return connection_.Send(message);
}

bool PeerConnection::SendPart(const simcam::wire::Message& message, std::size_t count)
{
    std::lock_guard<std::mutex> lock(sendMutex_);
    return connection_.SendPart(message, count);
}

bool PeerConnection::Receive(simcam::wire::Message& message, std::chrono::milliseconds timeout)
{
    return connection_.Receive(message, timeout, simcam::wire::kMaxFrameMessage);
}

std::shared_ptr<SimulatedSensor> SimulatedSensor::Create(const SimulatedSensorOptions& options)
{
    // Start runs once the shared_ptr exists, because weak_from_this yields an empty pointer inside
    // the constructor.
    std::shared_ptr<SimulatedSensor> sensor(new SimulatedSensor(options));
    sensor->Start();
    return sensor;
}

SimulatedSensor::SimulatedSensor(const SimulatedSensorOptions& options)
    : options_(options), calibration_(SimulatedCalibration(options.sensor.cameraWidth, options.sensor.cameraHeight,
                                                           options.sensor.geometry)),
      database_(BuildSensorDatabase(SimSensorDatabase(options.sensor))),
      renderer_(calibration_, RenderOptionsFor(options))
{
    if (options.frameCount != 16 && options.frameCount != 28)
        throw std::invalid_argument("a stack has 16 or 28 frames");
    // An even width keeps 12-bit rows whole: Pack12Bit stores two pixels in three bytes, and a
    // frame request may ask for that format whatever the renderer was built with.
    if (options.sensor.cameraWidth <= 0 || options.sensor.cameraHeight <= 0 || options.sensor.cameraWidth > 8192 ||
        options.sensor.cameraHeight > 8192 || options.sensor.cameraWidth % 2 != 0)
        throw std::invalid_argument("camera size must be even in width and at most 8192 x 8192");
    if (!options.databasePath.empty())
        WriteSensorDatabase(options.databasePath, SimSensorDatabase(options.sensor));
}

void SimulatedSensor::Start()
{
    if (options_.kind == SensorKind::FlyCapture) {
        // The sensor owns the board, so the board gets a weak pointer; a shared one would form a
        // cycle and neither would be freed.
        registerBoard_ = std::make_shared<simcam::SerialRegisterBoard>(weak_from_this());
        registerBoard_->SetStackImages(static_cast<unsigned>(options_.frameCount));
        return;
    }
    networkBoard_ = std::make_unique<FakeNetworkBoard>(options_.boardPort, options_.discoveryPort);
    networkBoard_->SetAnswer("SensorSerialRead", std::to_string(options_.sensor.serial));
    networkBoard_->SetAnswer("SdbGetChecksum", ChecksumText(SensorDatabaseChecksum(database_)));
    networkBoard_->SetStored("Sdb", std::string(database_.begin(), database_.end()));
    networkBoard_->SetSettingsText(FakeNetworkBoard::kFactorySettingsId, BoardFactorySettingsText(options_.sensor));
    networkBoard_->SetSettingsText(FakeNetworkBoard::kUserSettingsId, BoardUserSettingsText(options_.sensor));
    std::weak_ptr<SimulatedSensor> self = weak_from_this();
    // The observer locks a weak pointer, so a command that arrives while the sensor is being
    // destroyed is ignored.
    networkBoard_->SetCommandObserver([self](const std::string& name, const std::string& value) {
        if (auto sensor = self.lock())
            sensor->OnBoardCommand(name, value);
    });
}

SimulatedSensor::~SimulatedSensor() = default;

simcam::CameraSpec SimulatedSensor::CameraSpec() const
{
    simcam::CameraSpec spec;
    spec.serial = options_.sensor.serial;
    spec.model = options_.model.empty() ? DefaultModel(options_.kind) : options_.model;
    spec.sdk = options_.kind == SensorKind::FlyCapture ? simcam::Sdk::FlyCapture2 : simcam::Sdk::Spinnaker;
    spec.interfaceType =
        options_.kind == SensorKind::FlyCapture ? simcam::InterfaceType::Usb3 : simcam::InterfaceType::GigE;
    spec.sensorWidth = static_cast<std::uint32_t>(options_.sensor.cameraWidth);
    spec.sensorHeight = static_cast<std::uint32_t>(options_.sensor.cameraHeight);
    return spec;
}

// The network board's LED, and its triggers as the register board decodes them from its byte
// commands.
void SimulatedSensor::OnBoardCommand(const std::string& name, const std::string& value)
{
    {
        // The scope ends before the calls below because TriggerFrames and SendEvent lock mutex_
        // again, which std::mutex does not allow on one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        light_.OnBoardCommand(name, value);
    }
    if (name == "SetTriggerSoftware" || name == "SetCalibrationStart" || name == "SetTriggerSource")
        TriggerFrames(static_cast<unsigned>(options_.frameCount), {});
    else if (name == "SetAcquisitionStart" || name == "SetAcquisitionStop")
        SetStreaming(name == "SetAcquisitionStart");
}

void SimulatedSensor::TriggerFrames(unsigned count, std::function<void()> done)
{
    std::shared_ptr<PeerConnection> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each trigger starts the stack over at frame 0, even if the last stack was not fully
        // fetched.
        cursor_ = 0;
        peer = peer_;
        // Queued before the message leaves, so a quick StackDone finds it. An empty callback is
        // queued as well: each StackDone takes one entry, and the pairing by order would otherwise
        // slip.
        if (peer)
            stacksPending_.push_back(std::move(done));
    }
    if (!peer) {
        if (done)
            done();
        return;
    }
    peer->Send(Writer(Type::Trigger).U32(count).Take());
}

void SimulatedSensor::SetStreaming(bool streaming)
{
    SendEvent(Writer(Type::Streaming).U8(streaming ? 1 : 0).Take());
}

void SimulatedSensor::SendEvent(const simcam::wire::Message& message)
{
    std::shared_ptr<PeerConnection> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
    }
    if (peer)
        peer->Send(message);
}

RenderOptions SimulatedSensor::RenderOptionsFor(const SimulatedSensorOptions& options)
{
    RenderOptions render;
    render.width = options.sensor.cameraWidth;
    render.height = options.sensor.cameraHeight;
    render.frameCount = options.frameCount;
    // The stripe numbering the library's built-in settings decode.
    render.gcOffset = qor::SensorSettingsImpl().GetInt("Test:GCOffset");
    render.shading = true;
    render.noise = options.noise;
    render.seed = options.seed;
    return render;
}

cv::Mat SimulatedSensor::FrameFor(simcam::PixelFormat format, int index, bool triggered, double exposureUs,
                                  double gainDb)
{
    FrameLight light;
    {
        // The light is copied and mutex_ released before the slow rendering, so board commands are
        // not held up by it.
        std::lock_guard<std::mutex> lock(mutex_);
        light = light_.For(triggered, exposureUs, gainDb);
    }
    const int frame = triggered ? index : 0; // the bright frame is the scene lit by the LED
    const PixelFormat renderFormat = RenderFormat(format);
    std::lock_guard<std::mutex> lock(renderMutex_);
    // The scene is traced once, at the first frame, and reused, since points, stripes and shading
    // do not depend on light or format.
    if (geometry_.points.empty())
        geometry_ = renderer_.Geometry(options_.scene);
    // Each frame gets its own seed, so noise differs between frames while the same order of
    // requests reproduces the same pixels. Noisy frames bypass the cache.
    NoiseSource noise(options_.seed + framesServed_++);
    if (options_.noise > 0.0)
        return renderer_.RenderFrame(geometry_, frame, light, renderFormat, noise);
    // The cache holds frames of a single format and light, so a change in either empties it. A
    // returned cv::Mat shares its pixels with the cache, so callers must treat it as read-only.
    if (renderFormat != cachedFormat_ || light.brightness != cachedLight_.brightness ||
        light.projector != cachedLight_.projector) {
        cachedFrames_.clear();
        cachedFormat_ = renderFormat;
        cachedLight_ = light;
    }
    auto found = cachedFrames_.find(frame);
    if (found == cachedFrames_.end())
        found = cachedFrames_.emplace(frame, renderer_.RenderFrame(geometry_, frame, light, renderFormat, noise)).first;
    return found->second;
}

void SimulatedSensor::AttachCamera(const std::shared_ptr<PeerConnection>& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    peer_ = peer;
    // Stacks asked of an earlier connection will not be reported on this one; their callbacks are
    // dropped without being called.
    stacksPending_.clear();
}

void SimulatedSensor::ServeCamera(const std::shared_ptr<PeerConnection>& peer)
{
    simcam::wire::Message request;
    while (peer->Receive(request, std::chrono::milliseconds(-1))) {
        try {
            if (!Answer(*peer, request))
                break;
        } catch (const simcam::wire::Error&) {
            break; // a request cut short: the peer is broken
        }
    }
    peer->Shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    // A newer camera may have attached meanwhile; the old connection must not detach it or drop
    // its stacks.
    if (peer_ == peer) {
        peer_.reset();
        stacksPending_.clear();
    }
}

// Handles one request and returns false when the connection should end. Written and StackDone
// carry no id and get no reply; frame and register requests start with an id that goes back in the
// reply.
bool SimulatedSensor::Answer(PeerConnection& peer, const simcam::wire::Message& request)
{
    Reader reader(request);
    if (request.type == Type::Written) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cameraLog_.size() < kCameraLogLines)
            cameraLog_.push_back(reader.Text());
        return true;
    }
    if (request.type == Type::StackDone) {
        // Moved out under the lock and called after it, so the callback may itself trigger another
        // stack.
        std::function<void()> done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stacksPending_.empty()) {
                done = std::move(stacksPending_.front());
                stacksPending_.pop_front();
            }
        }
        if (done)
            done();
        return true;
    }
    const std::uint32_t id = reader.U32();
    if (request.type == Type::FrameRequest)
        return AnswerFrame(peer, id, reader);
    return AnswerRegisters(peer, request, id, reader);
}

bool SimulatedSensor::AnswerFrame(PeerConnection& peer, std::uint32_t id, Reader& reader)
{
    simcam::Region region;
    region.offsetX = reader.U32();
    region.offsetY = reader.U32();
    region.width = reader.U32();
    region.height = reader.U32();
    const std::uint8_t formatCode = reader.U8();
    const bool triggered = reader.U8() != 0;
    const double exposureUs = reader.F64();
    const double gainDb = reader.F64();
    const auto width = static_cast<std::uint32_t>(options_.sensor.cameraWidth);
    const auto height = static_cast<std::uint32_t>(options_.sensor.cameraHeight);
    // Sizes are tested before offsets because the subtraction is unsigned: with a camera 640
    // pixels wide, width 600 allows offsets up to 40, while width 700 would wrap 640 - 700 to a
    // huge limit. A refused request returns before it moves cursor_ or uses up a fault.
    const bool fits = formatCode <= static_cast<std::uint8_t>(simcam::PixelFormat::Mono16) && region.width > 0 &&
                      region.height > 0 && region.width <= width && region.height <= height &&
                      region.offsetX <= width - region.width && region.offsetY <= height - region.height;
    if (!fits)
        return peer.Send(Writer(Type::FrameReply).U32(id).U8(static_cast<std::uint8_t>(ReplyStatus::Refused)).Take());
    const auto format = static_cast<simcam::PixelFormat>(formatCode);

    int index = 0;
    bool drop = false, closeHalfway = false, exit = false;
    std::function<void()> exitHandler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Requests beyond the stack wrap round: with 16 frames, cursor 17 gives frame 1.
        // Untriggered requests leave the cursor alone.
        index = cursor_ % options_.frameCount;
        // With the limit at 8, frames 0 to 7 are answered and the next triggered request ends the
        // connection. The limit then goes back to -1, so one fault causes one exit.
        exit = triggered && exitAfterFrames_ >= 0 && cursor_ >= exitAfterFrames_;
        cursor_ += triggered ? 1 : 0;
        drop = dropFrames_ > 0;
        dropFrames_ -= drop ? 1 : 0;
        closeHalfway = std::exchange(closeMidFrame_, false);
        if (exit) {
            exitAfterFrames_ = -1;
            exitHandler = exitHandler_;
        }
    }
    if (exit) {
        if (exitHandler)
            exitHandler();
        return false;
    }
    Writer reply(Type::FrameReply);
    // A dropped frame is reported as Lost without pixels, but a triggered one has still moved the
    // cursor, so the frames after it keep their patterns.
    reply.U32(id).U8(static_cast<std::uint8_t>(drop ? ReplyStatus::Lost : ReplyStatus::Ok));
    if (!drop) {
        const cv::Mat frame = FrameFor(format, index, triggered, exposureUs, gainDb);
        const unsigned bits = simcam::BitsPerPixel(format);
        const std::size_t skip = simcam::RowBytes(region.offsetX, bits);
        const std::size_t row = simcam::RowBytes(region.width, bits);
        for (std::uint32_t r = region.offsetY; r < region.offsetY + region.height; ++r)
            reply.Bytes(frame.ptr<std::uint8_t>(static_cast<int>(r)) + skip, row);
    }
    const simcam::wire::Message message = reply.Take();
    if (closeHalfway) {
        peer.SendPart(message, simcam::wire::Encode(message).size() / 2);
        return false;
    }
    return peer.Send(message);
}

bool SimulatedSensor::AnswerRegisters(PeerConnection& peer, const simcam::wire::Message& request, std::uint32_t id,
                                      Reader& reader)
{
    const std::uint32_t offset = reader.U32();
    // Done before the access, so that this very access can see an acknowledge that has just come
    // due.
    ReleaseLateAcknowledges();
    // A sensor with a network board has no registers: ok starts false, the short circuits below
    // keep the null pointer from being used, and the answer is Refused.
    bool ok = registerBoard_ != nullptr;
    std::uint32_t value = 0;
    std::vector<std::uint8_t> block;
    switch (request.type) {
    case Type::ReadRegister:
        ok = ok && registerBoard_->Read(offset, value);
        break;
    case Type::WriteRegister:
        value = reader.U32();
        ok = ok && registerBoard_->Write(offset, value);
        // A write to TransmitControl can add commands to the board's record, so the light follows
        // at once and the delay of a late acknowledge restarts. FollowRegisterCommands locks
        // mutex_ itself and so must run before the lock below.
        if (ok && offset == simcam::SerialRegisterBoard::TransmitControl) {
            FollowRegisterCommands();
            std::lock_guard<std::mutex> lock(mutex_);
            lateSince_ = std::chrono::steady_clock::now();
        }
        value = 0;
        break;
    case Type::ReadBlock: {
        const std::uint32_t count = reader.U32();
        // The size is tested before the buffer grows, so a huge count is refused without
        // allocating.
        ok = ok && count % 4 == 0 && count <= simcam::Camera::kSerialBlockSize;
        block.resize(ok ? count : 0);
        ok = ok && registerBoard_->ReadBlock(offset, block.data(), block.size());
        break;
    }
    case Type::WriteBlock: {
        std::size_t count = 0;
        const std::uint8_t* bytes = reader.Rest(count);
        ok = ok && count % 4 == 0 && registerBoard_->WriteBlock(offset, bytes, count);
        break;
    }
    default:
        return false; // not a message of a camera connection
    }
    const auto status = static_cast<std::uint8_t>(ok ? ReplyStatus::Ok : ReplyStatus::Refused);
    if (request.type == Type::ReadBlock)
        return peer.Send(Writer(Type::BlockReply).U32(id).U8(status).Bytes(block.data(), block.size()).Take());
    return peer.Send(Writer(Type::RegisterReply).U32(id).U8(status).U32(value).Take());
}

void SimulatedSensor::FollowRegisterCommands()
{
    const std::vector<std::vector<std::uint8_t>> commands = registerBoard_->Commands();
    std::lock_guard<std::mutex> lock(mutex_);
    if (registerCommandsSeen_ > commands.size())
        registerCommandsSeen_ = 0; // the record was cleared
    // Applies the commands past the last position seen: with 5 seen and 7 recorded, entries 5 and
    // 6. Without the counter, old LED commands would be replayed over newer state.
    for (; registerCommandsSeen_ < commands.size(); ++registerCommandsSeen_)
        light_.OnRegisterCommand(commands[registerCommandsSeen_]);
}

// A late acknowledge comes at the first register access once the delay has passed since the
// command was sent.
void SimulatedSensor::ReleaseLateAcknowledges()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Fault sets lateAcknowledges_ just for register boards, so registerBoard_ is not null
        // beyond this test. Clearing the flag under the lock lets one access alone do the release.
        if (!lateAcknowledges_ || std::chrono::steady_clock::now() - lateSince_ < lateDelay_)
            return;
        lateAcknowledges_ = false;
    }
    registerBoard_->ReleaseAcknowledges();
    registerBoard_->SetAckMode(simcam::SerialRegisterBoard::AckMode::Immediate);
}

void SimulatedSensor::SetExitHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    exitHandler_ = std::move(handler);
}

// Arms one fault and returns whether it was understood. The first four kinds concern the camera
// link or the delay and work with either board; the others depend on the board. A number that
// cannot be read becomes a refusal through std::logic_error, the base of what std::stoul throws.
bool SimulatedSensor::Fault(const std::string& kind, const std::string& argument, std::string& reply)
{
    using AckMode = simcam::SerialRegisterBoard::AckMode;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (kind == "drop-frames") {
            dropFrames_ = Count(argument);
        } else if (kind == "close-mid-frame") {
            closeMidFrame_ = true;
        } else if (kind == "exit-mid-stack") {
            // Without a number the exit comes at half a stack: after 8 of 16 frames or 14 of 28.
            exitAfterFrames_ = static_cast<int>(argument.empty() ? options_.frameCount / 2 : std::stoul(argument));
        } else if (kind == "late-delay") {
            lateDelay_ = std::chrono::milliseconds(std::stoul(argument));
            if (networkBoard_)
                networkBoard_->SetLateReplyDelay(lateDelay_);
        } else if (networkBoard_) {
            const std::map<std::string, BoardFault> faults{{"late-reply", BoardFault::LateReply},
                                                           {"no-reply", BoardFault::NoReply},
                                                           {"garbage", BoardFault::Garbage},
                                                           {"close-mid-transfer", BoardFault::CloseMidTransfer}};
            const auto found = faults.find(kind);
            if (kind == "overheat") {
                // Any argument but "off" switches overheating on, a missing one included; the
                // temperature answer changes with it so the two agree.
                const bool on = argument != "off";
                networkBoard_->SetOverheated(on);
                networkBoard_->SetAnswer("GetTemperature", on ? "85.0" : "41.5");
            } else if (found != faults.end()) {
                networkBoard_->InjectFault(argument, found->second);
            } else if (kind != "clear") {
                reply = "unknown fault for a network board: " + kind;
                return false;
            }
        } else if (kind == "late-reply") {
            registerBoard_->SetAckMode(AckMode::Held);
            lateAcknowledges_ = true;
            lateSince_ = std::chrono::steady_clock::now();
        } else if (kind == "no-reply") {
            registerBoard_->SetAckMode(AckMode::Never);
        } else if (kind == "garbage") {
            registerBoard_->SendBytes(kGarbage);
        } else if (kind == "clear") {
            lateAcknowledges_ = false;
            registerBoard_->SetAckMode(AckMode::Immediate);
        } else {
            reply = "unknown fault for a register board: " + kind;
            return false;
        }
    } catch (const std::logic_error&) { // std::stoul
        reply = "not a number: " + argument;
        return false;
    }
    reply = "ok";
    return true;
}

std::vector<std::string> SimulatedSensor::BoardCommands() const
{
    if (networkBoard_)
        return networkBoard_->Received();
    std::vector<std::string> commands;
    for (const auto& command : registerBoard_->Commands())
        commands.push_back(Hex(command));
    return commands;
}

std::vector<std::string> SimulatedSensor::CameraLog() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cameraLog_;
}

} // namespace sim
