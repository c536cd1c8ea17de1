/*
 * Simulates one camera: its connection state, features, registers, image format and a delivery
 * thread that produces frames while capture runs. Operations first pass CheckLocked, which reports
 * a missing connection or an injected fault, and changes are written to a log. The thread waits in
 * FrameDue for a trigger or the end of a frame period; ProduceFrame then renders the frame and
 * hands it to the callback, or queues it for Retrieve when there is none. mutex_ guards the shared
 * state, and methods ending in Locked expect it held. It is released around frame sources,
 * callbacks, attached devices and thread joins.
 */
#include "simcam/Camera.h"

#include <algorithm>
#include <sstream>

#include "simcam/NodeStore.h"
#include "simcam/PixelPacking.h"
#include "simcam/SerialRegisterBoard.h"
#include "simcam/SpinnakerFeatures.h"

namespace simcam {

namespace {

std::string Hex(std::uint32_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// Rows are rounded down to whole bytes one by one: 1920 x 1200 pixels at 12 bits give 2880 bytes a
// row and 3456000 in all.
std::size_t FrameBytes(const Region& region, PixelFormat format)
{
    return RowBytes(region.width, BitsPerPixel(format)) * region.height;
}

} // namespace

Camera::Camera(CameraSpec spec)
    : spec_(std::move(spec)), region_{0, 0, spec_.sensorWidth, spec_.sensorHeight},
      format_(spec_.pixelFormats.empty() ? PixelFormat::Mono8 : spec_.pixelFormats.front()),
      nodes_(std::make_unique<NodeStore>(*this))
{
}

Camera::~Camera()
{
    // Unplug normally joins the thread itself. The join below covers a camera unplugged from its
    // own frame callback, where the loop was only told to end.
    Unplug();
    if (delivery_.joinable())
        delivery_.join();
}

// Needs a camera already owned by a shared_ptr, because the board keeps a weak reference to it.
// The board it creates serves the same register block as one supplied in the spec.
void Camera::AttachBoardIfFlyCaptureType()
{
    if (!SeenBy(spec_.sdk, Sdk::FlyCapture2) || board_)
        return;
    if (spec_.serialBoard) {
        AttachRegisterDevice(kSerialBlockOffset, kSerialBlockSize, spec_.serialBoard);
    } else {
        board_ = std::make_shared<SerialRegisterBoard>(weak_from_this());
        AttachRegisterDevice(kSerialBlockOffset, kSerialBlockSize, board_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer register holds the block's address in quadlets, hence the division by four. The
    // lock is taken only now because AttachRegisterDevice locks mutex_ itself.
    registers_[kSerialBlockPointer] = kSerialBlockOffset / 4;
}

// The connection is tested before the faults, so a call on an absent or unconnected camera does
// not use up an injected failure. Connect is exempt from the connected test, as it is what
// establishes the connection.
Status Camera::CheckLocked(Operation operation)
{
    if (!present_ || (!connected_ && operation != Operation::Connect))
        return Status::NotConnected;
    auto fault = failNext_.find(operation);
    if (fault != failNext_.end() && TakeOne(fault->second))
        return Status::Failed;
    return Status::Ok;
}

// Uses up a pending fault just as the operation itself would, so call it once per simulated
// operation.
Status Camera::Check(Operation operation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return CheckLocked(operation);
}

void Camera::LogLocked(const std::string& line)
{
    writeLog_.push_back(line);
    // The observer runs with mutex_ held, so it must not call camera methods that lock it.
    if (spec_.writeObserver)
        spec_.writeObserver(line);
}

// Counts down one injected event: a count of 2 answers true twice, then false until it is set
// again.
bool Camera::TakeOne(unsigned& count)
{
    if (count == 0)
        return false;
    --count;
    return true;
}

Status Camera::Connect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::Connect);
    // Connecting again while connected succeeds without a second log line.
    if (status == Status::Ok && !connected_) {
        connected_ = true;
        LogLocked("Connect");
    }
    return status;
}

Status Camera::Disconnect()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::Disconnect);
    if (status != Status::Ok)
        return status;
    if (capturing_) {
        // This releases the lock while it joins the delivery thread. When it refuses, as it does
        // from the frame callback, the camera stays connected.
        const Status stopped = StopCaptureLocked(lock);
        if (stopped != Status::Ok)
            return stopped;
    }
    connected_ = false;
    initialised_ = false;
    LogLocked("Disconnect");
    return Status::Ok;
}

bool Camera::Connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return present_ && connected_;
}

bool Camera::Present() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return present_;
}

void Camera::Unplug()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Cleared before the stop: StopCaptureLocked refuses a stop on the delivery thread only while
    // the camera is present, and a waiting Retrieve then reports NotConnected.
    present_ = false;
    connected_ = false;
    if (capturing_)
        StopCaptureLocked(lock);
    wake_.notify_all();
}

Status Camera::SetInitialised(bool initialised)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked as a Connect, so it works without a prior Connect call and also uses up faults
    // injected for that operation.
    const Status status = CheckLocked(Operation::Connect);
    if (status == Status::Ok) {
        initialised_ = initialised;
        LogLocked(initialised ? "Initialise" : "Deinitialise");
    }
    return status;
}

bool Camera::Initialised() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return present_ && initialised_;
}

Status Camera::GetFeature(const std::string& name, Feature& feature)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::GetFeature);
    if (status == Status::Ok) {
        auto found = features_.find(name);
        // A feature not set so far reads as zero with its switches off, and the call still
        // succeeds.
        feature = found == features_.end() ? Feature() : found->second;
    }
    return status;
}

Status Camera::SetFeature(const std::string& name, const Feature& feature)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::SetFeature);
    if (status != Status::Ok)
        return status;
    features_[name] = feature;
    std::ostringstream line;
    line << "SetFeature " << name << " value=" << feature.value << " on=" << feature.on << " auto=" << feature.automatic
         << " abs=" << feature.absolute;
    LogLocked(line.str());
    return Status::Ok;
}

Status Camera::GetTrigger(TriggerState& trigger)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Shares the fault count of GetFeature; there is no separate operation for reading the
    // trigger.
    const Status status = CheckLocked(Operation::GetFeature);
    if (status == Status::Ok)
        trigger = trigger_;
    return status;
}

Status Camera::SetTrigger(const TriggerState& trigger)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::SetTrigger);
    if (status != Status::Ok)
        return status;
    trigger_ = trigger;
    std::ostringstream line;
    line << "SetTrigger on=" << trigger.on << " mode=" << trigger.mode << " source=" << trigger.source
         << " polarity=" << trigger.polarity << " parameter=" << trigger.parameter;
    LogLocked(line.str());
    wake_.notify_all();
    return Status::Ok;
}

bool Camera::SupportsFormat(PixelFormat format) const
{
    return std::find(spec_.pixelFormats.begin(), spec_.pixelFormats.end(), format) != spec_.pixelFormats.end();
}

Status Camera::SetImageFormat(const Region& region, PixelFormat format)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::SetImageFormat);
    if (status != Status::Ok)
        return status;
    // The sizes are compared first so that the unsigned subtractions cannot wrap. On a sensor 1920
    // wide, a region 640 wide may start at 1280 at most; 1281 is refused.
    const bool fits = region.width > 0 && region.height > 0 && region.width <= spec_.sensorWidth &&
                      region.height <= spec_.sensorHeight && region.offsetX <= spec_.sensorWidth - region.width &&
                      region.offsetY <= spec_.sensorHeight - region.height;
    if (!fits || !SupportsFormat(format) || capturing_)
        return Status::InvalidArgument;
    region_ = region;
    format_ = format;
    std::ostringstream line;
    line << "SetImageFormat " << region.offsetX << "," << region.offsetY << " " << region.width << "x" << region.height
         << " " << BitsPerPixel(format) << "bit";
    LogLocked(line.str());
    return Status::Ok;
}

Region Camera::GetRegion() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return region_;
}

PixelFormat Camera::GetPixelFormat() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

Status Camera::SetEmbeddedFrameCounter(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::SetFeature);
    if (status == Status::Ok) {
        embedFrameCounter_ = on;
        LogLocked(std::string("SetEmbeddedFrameCounter on=") + (on ? "1" : "0"));
    }
    return status;
}

bool Camera::EmbeddedFrameCounter() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return embedFrameCounter_;
}

void Camera::AttachRegisterDevice(std::uint32_t offset, std::uint32_t size, std::shared_ptr<RegisterDevice> device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A device attached at an offset already in use replaces the earlier one.
    registerBlocks_[offset] = RegisterBlock{size, std::move(device)};
}

// Finds the block that covers offset and makes offset relative to it; without a match offset stays
// unchanged. The candidate is the last block starting at or before offset. With a block at 0x1000
// of size 0x200, 0x1104 becomes 0x104, while 0x1200 lies just past the end.
std::shared_ptr<RegisterDevice> Camera::DeviceAt(std::uint32_t& offset) const
{
    auto block = registerBlocks_.upper_bound(offset);
    if (block == registerBlocks_.begin())
        return nullptr;
    --block;
    if (offset - block->first >= block->second.size)
        return nullptr;
    offset -= block->first;
    return block->second.device;
}

// Register accesses to an attached device run outside the camera's lock: the device may call
// back into the camera (a board triggering frames).
Status Camera::ReadRegister(std::uint32_t offset, std::uint32_t& value)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::ReadRegister);
    if (status != Status::Ok)
        return status;
    std::uint32_t relative = offset;
    if (auto device = DeviceAt(relative)) {
        // The shared_ptr in device keeps it alive once the lock is gone.
        lock.unlock();
        return device->Read(relative, value) ? Status::Ok : Status::InvalidArgument;
    }
    auto found = registers_.find(offset);
    // A register that was not written before reads as 0.
    value = found == registers_.end() ? 0u : found->second;
    return Status::Ok;
}

Status Camera::WriteRegister(std::uint32_t offset, std::uint32_t value)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::WriteRegister);
    if (status != Status::Ok)
        return status;
    // Logged before the device sees the write, so the line precedes whatever the write sets off
    // and is there even when the device refuses it.
    LogLocked("WriteRegister " + Hex(offset) + " " + Hex(value));
    std::uint32_t relative = offset;
    if (auto device = DeviceAt(relative)) {
        lock.unlock();
        return device->Write(relative, value) ? Status::Ok : Status::InvalidArgument;
    }
    registers_[offset] = value;
    return Status::Ok;
}

Status Camera::ReadBlock(std::uint32_t offset, std::uint8_t* bytes, std::size_t byteCount)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::ReadBlock);
    if (status != Status::Ok)
        return status;
    if (byteCount % 4 != 0)
        return Status::InvalidArgument;
    std::uint32_t relative = offset;
    if (auto device = DeviceAt(relative)) {
        lock.unlock();
        return device->ReadBlock(relative, bytes, byteCount) ? Status::Ok : Status::InvalidArgument;
    }
    for (std::size_t i = 0; i < byteCount; i += 4) {
        // Plain registers are keyed by byte offset, one entry per four bytes. Each word is copied
        // in the host's memory order, the same way WriteBlock stores it, so a block reads back as
        // written.
        auto found = registers_.find(offset + static_cast<std::uint32_t>(i));
        const std::uint32_t word = found == registers_.end() ? 0u : found->second;
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&word), 4, bytes + i);
    }
    return Status::Ok;
}

Status Camera::WriteBlock(std::uint32_t offset, const std::uint8_t* bytes, std::size_t byteCount)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::WriteBlock);
    if (status != Status::Ok)
        return status;
    if (byteCount % 4 != 0)
        return Status::InvalidArgument;
    std::ostringstream line;
    line << "WriteBlock " << Hex(offset) << std::hex;
    // The cast makes the stream print numbers instead of characters. Bytes 0A FF 00 01 appear as
    // "a:ff:0:1", without leading zeros.
    for (std::size_t i = 0; i < byteCount; ++i)
        line << (i == 0 ? " " : ":") << static_cast<unsigned>(bytes[i]);
    LogLocked(line.str());
    std::uint32_t relative = offset;
    if (auto device = DeviceAt(relative)) {
        lock.unlock();
        return device->WriteBlock(relative, bytes, byteCount) ? Status::Ok : Status::InvalidArgument;
    }
    for (std::size_t i = 0; i < byteCount; i += 4) {
        std::uint32_t word = 0;
        std::copy_n(bytes + i, 4, reinterpret_cast<std::uint8_t*>(&word));
        registers_[offset + static_cast<std::uint32_t>(i)] = word;
    }
    return Status::Ok;
}

Status Camera::StartCapture(FrameCallback callback)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::StartCapture);
    if (status != Status::Ok)
        return status;
    if (capturing_)
        return Status::AlreadyCapturing;
    if (delivery_.joinable()) { // a delivery thread that was told to stop from its own callback
        std::thread previous = std::move(delivery_);
        // The old loop needs mutex_ to finish, so joining it with the lock held would deadlock.
        lock.unlock();
        previous.join();
        lock.lock();
    }
    callback_ = std::move(callback);
    // Frames and triggers left from the previous capture are discarded here; the done callbacks of
    // those triggers do not run.
    retrievable_.clear();
    triggers_.clear();
    capturing_ = true;
    LogLocked(callback_ ? "StartCapture callback" : "StartCapture");
    // The new thread blocks on mutex_ until this method returns, so it starts with the complete
    // set-up.
    delivery_ = std::thread(&Camera::DeliveryLoop, this);
    return Status::Ok;
}

Status Camera::StopCapture()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Status status = CheckLocked(Operation::StopCapture);
    if (status != Status::Ok)
        return status;
    if (!capturing_)
        return Status::NotCapturing;
    return StopCaptureLocked(lock);
}

// The delivery thread cannot join itself: from its own callback a stop is refused, and a camera
// unplugged there only ends the loop (the next start or the destructor joins it).
Status Camera::StopCaptureLocked(std::unique_lock<std::mutex>& lock)
{
    // Expects the lock held and returns with it held, but gives it up during the join, so state
    // read before the call may have changed afterwards.
    const bool onDeliveryThread = std::this_thread::get_id() == delivery_.get_id();
    if (onDeliveryThread && present_)
        return Status::InvalidArgument;
    capturing_ = false;
    streaming_ = false;
    callback_ = nullptr;
    LogLocked("StopCapture");
    wake_.notify_all();
    if (onDeliveryThread)
        return Status::Ok;
    // Taking the thread out of delivery_ while still locked leaves nothing for a second caller to
    // join. The lock must go before the join because ProduceFrame takes it again after rendering.
    std::thread stopping = std::move(delivery_);
    lock.unlock();
    if (stopping.joinable())
        stopping.join();
    lock.lock();
    return Status::Ok;
}

bool Camera::Capturing() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return capturing_;
}

Status Camera::Retrieve(std::chrono::milliseconds timeout, FramePtr& frame)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Status status = CheckLocked(Operation::Retrieve);
    if (status != Status::Ok)
        return status;
    if (!capturing_)
        return Status::NotCapturing;
    ++waitingRetrievals_;
    // Wakes for a frame or for the end of capture. If the queue is empty afterwards, ready tells
    // the two cases apart: true means capture stopped, false means the time ran out.
    const bool ready = wake_.wait_for(lock, timeout, [this] { return !retrievable_.empty() || !capturing_; });
    --waitingRetrievals_;
    // Comes before the queue is looked at, so frames still queued are not handed out after an
    // unplug.
    if (!present_)
        return Status::NotConnected;
    if (retrievable_.empty())
        return ready ? Status::NotCapturing : Status::Timeout;
    frame = retrievable_.front();
    retrievable_.pop_front();
    return frame->incomplete ? Status::Incomplete : Status::Ok;
}

unsigned Camera::WaitingRetrievals() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingRetrievals_;
}

void Camera::TriggerFrames(unsigned count, std::function<void()> done)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // With nothing to deliver, done runs at once on the caller's thread. Otherwise it runs later
    // on the delivery thread. Both happen without the lock, so done may call the camera.
    if (!capturing_ || count == 0) {
        lock.unlock();
        if (done)
            done();
        return;
    }
    triggers_.push_back(TriggerBatch{count, std::move(done)});
    wake_.notify_all();
}

void Camera::SetStreaming(bool streaming)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Streaming asked for while capture is off is not remembered, and stopping capture clears it.
    streaming_ = streaming && capturing_;
    wake_.notify_all();
}

void Camera::SetFramePeriod(std::chrono::milliseconds period)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A period of zero would make the wait in FrameDue return at once and the delivery loop spin.
    framePeriod_ = std::max(period, std::chrono::milliseconds(1));
}

std::uint64_t Camera::FrameCounter() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frameCounter_;
}

void Camera::FailNext(Operation operation, unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the remaining count instead of adding to it, and 0 cancels the fault. The frame
    // faults below work the same way.
    failNext_[operation] = count;
}

void Camera::DropFrames(unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dropFrames_ = count;
}

void Camera::MakeFramesIncomplete(unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    incompleteFrames_ = count;
}

void Camera::DelayFrames(unsigned count, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delayedFrames_ = count;
    frameDelay_ = delay;
}

std::vector<std::string> Camera::WriteLog() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writeLog_;
}

void Camera::ClearWriteLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    writeLog_.clear();
}

// For callers that do not hold mutex_; code already under the lock has to use LogLocked.
void Camera::LogWrite(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    LogLocked(line);
}

// Waits for the next frame to be due: a pending trigger at once, a free-running or streaming
// frame after one frame period. False when capture stopped meanwhile.
bool Camera::FrameDue(std::unique_lock<std::mutex>& lock)
{
    while (capturing_) {
        // Checked before waiting, so the frames of a batch follow each other without a frame
        // period between them.
        if (!triggers_.empty())
            return true;
        const bool timedOut = !wake_.wait_for(lock, framePeriod_, [this] { return !capturing_ || !triggers_.empty(); });
        // Read after the wait, so a trigger mode changed during a period applies at its end. With
        // the trigger on and no streaming, the loop just waits another period.
        if (timedOut && (!trigger_.on || streaming_))
            return true;
    }
    return false;
}

void Camera::DeliveryLoop()
{
    // The lock is held from here on, except while FrameDue waits and where ProduceFrame releases
    // it.
    std::unique_lock<std::mutex> lock(mutex_);
    while (FrameDue(lock))
        ProduceFrame(lock);
}

void Camera::ProduceFrame(std::unique_lock<std::mutex>& lock)
{
    // The counter advances even for a frame that is then dropped or lost, so the receiver sees a
    // gap in the numbers.
    FrameRequest request{frameCounter_++, region_, format_};
    request.triggered = !triggers_.empty();
    const bool exposureFromProperties = ExposureFromPropertiesLocked(request);
    const bool dropped = TakeOne(dropFrames_);
    // A dropped frame does not use up an incomplete one: with one of each injected, the first
    // frame is dropped and the second is incomplete.
    const bool incomplete = !dropped && TakeOne(incompleteFrames_);
    if (TakeOne(delayedFrames_))
        wake_.wait_for(lock, frameDelay_, [this] { return !capturing_; });
    std::function<void()> batchDone;
    // Dropped and lost frames count towards the batch too. A batch of 16 reaches zero on its
    // sixteenth frame, and done is kept aside until that frame has been dealt with.
    if (!triggers_.empty() && --triggers_.front().remaining == 0) {
        batchDone = std::move(triggers_.front().done);
        triggers_.pop_front();
    }
    // Copied under the lock because a stop clears callback_ while this frame may still be
    // rendering.
    const FrameCallback callback = callback_;
    if (!capturing_)
        return;

    // The frame source and the callback run unlocked, so they may call the camera. A stop from
    // another thread joins this one, so a frame already under way is finished before that stop
    // returns.
    lock.unlock();
    if (!exposureFromProperties) {
        request.exposureUs = nodes_->Peek(feature::ExposureTime);
        request.gainDb = nodes_->Peek(feature::Gain);
    }
    const FramePtr frame = dropped ? nullptr : Render(request, incomplete);
    if (frame && callback)
        callback(frame);
    lock.lock();
    if (frame && !callback) {
        // When the reader falls behind, the oldest frame gives way to the newest.
        if (retrievable_.size() == kRetrievalQueueLength)
            retrievable_.pop_front();
        retrievable_.push_back(frame);
        wake_.notify_all();
    }
    if (batchDone) {
        // Runs after the frame was delivered or queued, and unlocked because done may call back
        // into the camera. The lock is taken again since FrameDue expects it.
        lock.unlock();
        batchDone();
        lock.lock();
    }
}

// The FlyCapture2 layer sets the shutter (milliseconds) and gain (dB) as properties; the Spinnaker
// layer sets the feature nodes, which the caller reads once the camera's lock is released.
bool Camera::ExposureFromPropertiesLocked(FrameRequest& request) const
{
    const auto shutter = features_.find("Shutter");
    // The presence of a shutter property alone decides which source is used; a gain set without
    // one is ignored here.
    if (shutter == features_.end())
        return false;
    // Milliseconds to microseconds: a shutter of 8.5 gives 8500.
    request.exposureUs = shutter->second.value * 1000.0;
    const auto gain = features_.find("Gain");
    request.gainDb = gain == features_.end() ? 0.0 : gain->second.value;
    return true;
}

// Returns null for a lost frame. Otherwise the pixel buffer has exactly the size that region and
// format call for, whatever the source delivered.
FramePtr Camera::Render(const FrameRequest& request, bool incomplete) const
{
    auto frame = std::make_shared<Frame>();
    frame->counter = request.index;
    frame->region = request.region;
    frame->format = request.format;
    const std::size_t expected = FrameBytes(request.region, request.format);
    try {
        frame->pixels = spec_.source ? spec_.source(request) : RampFrame(request);
    } catch (const FrameLost&) {
        // FrameLost derives from std::exception, so its handler has to come first.
        return nullptr;
    } catch (const std::exception&) {
        // An empty buffer differs from the expected size, which marks the frame incomplete below.
        frame->pixels.clear();
    }
    // The size is judged before resize evens it out: missing bytes become zeros and surplus ones
    // are cut off.
    frame->incomplete = incomplete || frame->pixels.size() != expected;
    frame->pixels.resize(expected);
    return frame;
}

} // namespace simcam
