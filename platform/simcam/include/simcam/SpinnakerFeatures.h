#pragma once

// The node that carries each camera feature the Spinnaker-type devices use, by role: GenICam
// standard feature names where the standard has one, names of our own for the rest. The simulated
// cameras implement exactly these nodes (NodeStore) and the devices look them up by these names,
// so this table is the one place where a role meets its node.
namespace simcam::feature {

// Transport-layer device node map (readable before the camera is initialised).
inline constexpr char DeviceModelName[] = "DeviceModelName";       // string
inline constexpr char DeviceSerialNumber[] = "DeviceSerialNumber"; // string, decimal serial
inline constexpr char DeviceVendorName[] = "DeviceVendorName";     // string

// Camera node map: exposure, gain and image processing.
inline constexpr char ExposureTime[] = "ExposureTime"; // float, microseconds
inline constexpr char ExposureAuto[] = "ExposureAuto"; // enumeration: 0 Off, 1 Once, 2 Continuous
inline constexpr char Gain[] = "Gain";                 // float, dB
inline constexpr char GainAuto[] = "GainAuto";         // enumeration: 0 Off, 1 Once, 2 Continuous
inline constexpr char Brightness[] = "BlackLevel";     // float, percent
// The enumeration reset to 0 when connecting and before the camera settings: a test pattern
// left on replaces the sensor's image (0 Off).
inline constexpr char TestPattern[] = "TestPattern";
inline constexpr char GammaEnable[] = "GammaEnable";     // boolean
inline constexpr char IspEnable[] = "IspEnable";         // boolean
inline constexpr char Sharpening[] = "SharpeningEnable"; // boolean
inline constexpr char AdcBitDepth[] = "AdcBitDepth";     // enumeration: 0 Bit8, 1 Bit10, 2 Bit12
inline constexpr char AdcBitDepthBit12[] = "Bit12";      // its entry the devices choose

// Region and format (read-only while the camera acquires).
inline constexpr char SensorWidth[] = "SensorWidth";             // integer, read-only: the modes' full width
inline constexpr char SensorHeight[] = "SensorHeight";           // integer, read-only: the modes' full height
inline constexpr char WidthMax[] = "WidthMax";                   // integer, read-only: sensor width / binning
inline constexpr char HeightMax[] = "HeightMax";                 // integer, read-only: sensor height / binning
inline constexpr char BinningHorizontal[] = "BinningHorizontal"; // integer 1..4
inline constexpr char BinningVertical[] = "BinningVertical";     // integer 1..4
inline constexpr char OffsetX[] = "OffsetX";                     // integer
inline constexpr char OffsetY[] = "OffsetY";                     // integer
inline constexpr char Width[] = "Width";                         // integer
inline constexpr char Height[] = "Height";                       // integer
inline constexpr char PixelFormat[] = "PixelFormat";             // enumeration: 0 Mono8, 1 Mono16, 11 Mono12Packed

// Link throughput limit, integer bytes per second.
inline constexpr char ThroughputLimit[] = "DeviceLinkThroughputLimit";

// Trigger: the mode (enumeration 0 Off, 1 On), then the set-up written in this order:
// selector (1 FrameStart), activation (1 RisingEdge), source (3 Line2), overlap (1 ReadOut).
inline constexpr char TriggerMode[] = "TriggerMode";
inline constexpr char TriggerSelector[] = "TriggerSelector";
inline constexpr char TriggerActivation[] = "TriggerActivation";
inline constexpr char TriggerSource[] = "TriggerSource";
inline constexpr char TriggerOverlap[] = "TriggerOverlap";

// Counters: the selector (0 Counter0, 1 Counter1), then per counter in the order written: event
// source (2 FrameTrigger, 16 ExposureStart), event activation (3 RisingEdge), duration (integer),
// trigger source (1 AcquisitionStart, 15 AcquisitionActive), trigger activation (3 RisingEdge), and
// the value read back (integer). Counter 0 counts triggers and counter 1 exposures, so their
// difference is the number of missed triggers.
inline constexpr char CounterSelector[] = "CounterSelector";
inline constexpr char CounterEventSource[] = "CounterEventSource";
inline constexpr char CounterEventActivation[] = "CounterEventActivation";
inline constexpr char CounterDuration[] = "CounterDuration";
inline constexpr char CounterTriggerSource[] = "CounterTriggerSource";
inline constexpr char CounterTriggerActivation[] = "CounterTriggerActivation";
inline constexpr char CounterValue[] = "CounterValue";

// Acquisition and I/O lines.
inline constexpr char AcquisitionMode[] = "AcquisitionMode"; // enumeration: 0 Continuous, 1 SingleFrame, 2 MultiFrame
inline constexpr char LineSelector[] = "LineSelector";       // enumeration: 0 Line0 .. 3 Line3
inline constexpr char LineMode[] = "LineMode";               // per line, enumeration: 0 Input, 1 Output
inline constexpr char LineSource[] = "LineSource";           // per line, enumeration: 0 Off, 1 ExposureActive

// GigE cameras only.
inline constexpr char HeartbeatTimeout[] = "GevHeartbeatTimeout";     // integer, milliseconds
inline constexpr char HeartbeatDisable[] = "GevGVCPHeartbeatDisable"; // boolean
inline constexpr char PacketSize[] = "GevSCPSPacketSize";             // integer, bytes

// Transport-layer stream node map: the stream's counters (integers, read-only).
inline constexpr char StreamTotalPacketCount[] = "StreamTotalPacketCount";
inline constexpr char StreamFailedPacketCount[] = "StreamFailedPacketCount";
inline constexpr char StreamResendPacketCount[] = "StreamResendPacketCount";
inline constexpr char StreamFailedBufferCount[] = "StreamFailedBufferCount";
inline constexpr char StreamBufferUnderrunCount[] = "StreamBufferUnderrunCount";
inline constexpr char StreamResendRequestCount[] = "StreamResendRequestCount";

} // namespace simcam::feature
