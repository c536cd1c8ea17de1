#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simcam/RegisterDevice.h"
#include "simcam/Types.h"

namespace simcam {

class NodeStore;
class SerialRegisterBoard;

// One simulated camera: its state, its write log, its fault table and, while it captures, one
// delivery thread that renders frames from its source. Every call is thread-safe and every wait
// is bounded: blocking retrieval returns when capture stops or the camera goes away.
class Camera : public FrameTrigger, public std::enable_shared_from_this<Camera> {
public:
    // Register holding the offset of the serial I/O block, in quadlets.
    static constexpr std::uint32_t kSerialBlockPointer = 0x488;
    static constexpr std::uint32_t kSerialBlockOffset = 0x3000;
    static constexpr std::uint32_t kSerialBlockSize = 0x200;
    // Frames kept for retrieval while capture runs without a callback; older ones are dropped.
    static constexpr std::size_t kRetrievalQueueLength = 8;

    explicit Camera(CameraSpec spec);
    ~Camera() override;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const CameraSpec& Spec() const { return spec_; }
    // The register board behind the camera's serial registers; null for cameras without one or
    // whose description brings a board of its own.
    std::shared_ptr<SerialRegisterBoard> Board() const { return board_; }
    // Called once by the bus after construction: attaches the board of FlyCapture-type cameras
    // (the one the camera's description brings, or a new one).
    void AttachBoardIfFlyCaptureType();

    Status Connect();
    Status Disconnect();
    bool Connected() const;
    bool Present() const;
    // The camera leaves the bus: capture stops, waiting retrievals return, every later call fails.
    void Unplug();

    Status SetInitialised(bool initialised);
    bool Initialised() const;

    // For operations the SDK layers serve themselves: connected, present and not failed by the
    // fault table.
    Status Check(Operation operation);

    Status GetFeature(const std::string& name, Feature& feature);
    Status SetFeature(const std::string& name, const Feature& feature);
    Status GetTrigger(TriggerState& trigger);
    Status SetTrigger(const TriggerState& trigger);
    // Region inside the sensor and one of the camera's pixel formats.
    Status SetImageFormat(const Region& region, PixelFormat format);
    Region GetRegion() const;
    PixelFormat GetPixelFormat() const;
    bool SupportsFormat(PixelFormat format) const;
    Status SetEmbeddedFrameCounter(bool on);
    bool EmbeddedFrameCounter() const;

    Status ReadRegister(std::uint32_t offset, std::uint32_t& value);
    Status WriteRegister(std::uint32_t offset, std::uint32_t value);
    Status ReadBlock(std::uint32_t offset, std::uint8_t* bytes, std::size_t byteCount);
    Status WriteBlock(std::uint32_t offset, const std::uint8_t* bytes, std::size_t byteCount);
    void AttachRegisterDevice(std::uint32_t offset, std::uint32_t size, std::shared_ptr<RegisterDevice> device);

    // With a callback every frame goes to it on the delivery thread; without one frames wait for
    // Retrieve. Stopping from inside the callback is refused (it would join its own thread).
    Status StartCapture(FrameCallback callback);
    Status StopCapture();
    bool Capturing() const;
    // The oldest frame waiting; Timeout, NotCapturing or NotConnected when none comes.
    Status Retrieve(std::chrono::milliseconds timeout, FramePtr& frame);
    // Retrievals waiting right now (lets a test end capture while one waits).
    unsigned WaitingRetrievals() const;

    // Renders `count` frames now (the trigger of a board or of software); `done` runs after the
    // last of them on the delivery thread, or at once when the camera does not capture.
    void TriggerFrames(unsigned count, std::function<void()> done = {}) override;
    // While streaming, frames run at the frame period even with the trigger on.
    void SetStreaming(bool streaming) override;
    void SetFramePeriod(std::chrono::milliseconds period);
    std::uint64_t FrameCounter() const;

    // Fault table.
    void FailNext(Operation operation, unsigned count = 1);
    void DropFrames(unsigned count);
    void MakeFramesIncomplete(unsigned count);
    void DelayFrames(unsigned count, std::chrono::milliseconds delay);

    // Every state change, one line each ("SetFeature Gain value=2 on=1 auto=0 abs=1", ...).
    std::vector<std::string> WriteLog() const;
    void ClearWriteLog();
    // For state kept beside the camera's own, such as its feature nodes.
    void LogWrite(const std::string& line);

    // The camera's GenICam-style feature nodes, as the Spinnaker stand-in shows them.
    NodeStore& Nodes() const { return *nodes_; }

private:
    struct TriggerBatch {
        unsigned remaining = 0;
        std::function<void()> done;
    };
    struct RegisterBlock {
        std::uint32_t size = 0;
        std::shared_ptr<RegisterDevice> device;
    };

    // Presence, connection and the fault table, under the lock.
    Status CheckLocked(Operation operation);
    void LogLocked(const std::string& line);
    // The device serving an offset, with the offset made relative to its block.
    std::shared_ptr<RegisterDevice> DeviceAt(std::uint32_t& offset) const;
    Status StopCaptureLocked(std::unique_lock<std::mutex>& lock);
    void DeliveryLoop();
    bool FrameDue(std::unique_lock<std::mutex>& lock);
    void ProduceFrame(std::unique_lock<std::mutex>& lock);
    // Fills the request's exposure from the camera's shutter and gain properties; false when they
    // were never set.
    bool ExposureFromPropertiesLocked(FrameRequest& request) const;
    FramePtr Render(const FrameRequest& request, bool incomplete) const;
    static bool TakeOne(unsigned& count);

    const CameraSpec spec_;
    std::shared_ptr<SerialRegisterBoard> board_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool present_ = true;
    bool connected_ = false;
    bool initialised_ = false;
    bool capturing_ = false;
    bool streaming_ = false;
    bool embedFrameCounter_ = false;
    TriggerState trigger_;
    Region region_;
    PixelFormat format_;
    std::uint64_t frameCounter_ = 0;
    std::chrono::milliseconds framePeriod_{10};
    std::map<std::string, Feature> features_;
    std::map<std::uint32_t, std::uint32_t> registers_;
    std::map<std::uint32_t, RegisterBlock> registerBlocks_;
    std::vector<std::string> writeLog_;

    std::map<Operation, unsigned> failNext_;
    unsigned dropFrames_ = 0;
    unsigned incompleteFrames_ = 0;
    unsigned delayedFrames_ = 0;
    std::chrono::milliseconds frameDelay_{0};

    FrameCallback callback_;
    std::deque<TriggerBatch> triggers_;
    std::deque<FramePtr> retrievable_;
    unsigned waitingRetrievals_ = 0;
    std::thread delivery_;
    std::unique_ptr<NodeStore> nodes_;
};

} // namespace simcam
