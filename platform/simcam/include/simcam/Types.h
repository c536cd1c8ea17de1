#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The vocabulary of the simulated camera bus, shared by both camera SDK stand-ins.
namespace simcam {

// Which camera SDK lists a camera (a bit set: a camera may be seen by both).
enum class Sdk : unsigned { FlyCapture2 = 1, Spinnaker = 2, Both = 3 };

inline bool SeenBy(Sdk camera, Sdk sdk)
{
    return (static_cast<unsigned>(camera) & static_cast<unsigned>(sdk)) != 0;
}

enum class InterfaceType { Usb3, GigE };

// Pixel layouts a simulated sensor delivers; 12-bit pixels are packed two in three bytes.
enum class PixelFormat { Mono8, Mono12Packed, Mono16 };

unsigned BitsPerPixel(PixelFormat format);

// The part of the sensor an image covers, in pixels.
struct Region {
    std::uint32_t offsetX = 0;
    std::uint32_t offsetY = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A camera feature (shutter, gain, strobe, ...): a value and its switches.
struct Feature {
    double value = 0.0;
    bool on = false;
    bool automatic = false;
    bool absolute = false;
};

// The camera's trigger input. While it is on, frames come only when triggered.
struct TriggerState {
    bool on = false;
    unsigned mode = 0;
    unsigned source = 0;
    unsigned polarity = 0;
    unsigned parameter = 0;
};

// What a frame source is asked to render.
struct FrameRequest {
    std::uint64_t index = 0; // the camera's frame counter for this frame
    Region region;
    PixelFormat format = PixelFormat::Mono8;
    bool triggered = false;  // one of the frames of a trigger, not a free-running one
    double exposureUs = 0.0; // exposure time the camera is set to; 0 when it does not know
    double gainDb = 0.0;     // gain the camera is set to
};

// Any callable: the pixel bytes of one frame, rows packed without padding. A source that answers
// the wrong number of bytes (or throws) gives an incomplete frame; one that throws FrameLost gives
// no frame at all, as a frame lost on the way.
using FrameSource = std::function<std::vector<std::uint8_t>(const FrameRequest&)>;
struct FrameLost : std::exception {
    const char* what() const noexcept override { return "frame lost"; }
};

struct Frame {
    std::uint64_t counter = 0;
    Region region;
    PixelFormat format = PixelFormat::Mono8;
    bool incomplete = false;
    std::vector<std::uint8_t> pixels;
};
using FramePtr = std::shared_ptr<const Frame>;
using FrameCallback = std::function<void(const FramePtr&)>;

// Results of camera operations; each SDK layer turns them into its own errors.
enum class Status {
    Ok,
    NotConnected, // not connected, or the camera has gone away
    Failed,       // failure injected by the fault table
    InvalidArgument,
    AlreadyCapturing,
    NotCapturing, // also: capture stopped while a retrieval waited
    Timeout,
    Incomplete, // the frame is delivered but incomplete
};

// Operations the fault table can make fail.
enum class Operation {
    Connect,
    Disconnect,
    CameraInfo,
    ReadRegister,
    WriteRegister,
    ReadBlock,
    WriteBlock,
    GetFeature,
    SetFeature,
    SetTrigger,
    SetImageFormat,
    StartCapture,
    StopCapture,
    Retrieve,
};

const char* OperationName(Operation operation);

class RegisterDevice;

// What a camera on the bus is: its identity and sensor.
struct CameraSpec {
    std::uint32_t serial = 0;
    std::string model; // a model name the camera mode tables know
    std::string vendor = "Simulated";
    Sdk sdk = Sdk::FlyCapture2;
    InterfaceType interfaceType = InterfaceType::Usb3;
    std::uint32_t sensorWidth = 1920;
    std::uint32_t sensorHeight = 1200;
    std::vector<PixelFormat> pixelFormats{PixelFormat::Mono8, PixelFormat::Mono12Packed, PixelFormat::Mono16};
    bool embedsFrameCounter = true; // whether images can carry the frame counter
    FrameSource source;             // empty: a ramp that changes with the frame counter
    // The board behind a FlyCapture-type camera's serial registers; empty: a SerialRegisterBoard
    // of its own (a camera mirrored from a simulator process reaches the simulator's board).
    std::shared_ptr<RegisterDevice> serialBoard;
    // Sees every line of the camera's write log as it is written (under the camera's lock).
    std::function<void(const std::string& line)> writeObserver;
};

// The default frame source: non-zero bytes that differ from frame to frame.
std::vector<std::uint8_t> RampFrame(const FrameRequest& request);

} // namespace simcam
