#pragma once

#include <cstdint>

#include "FlyCapture2Image.h"

// Records and enumerations of the camera SDK's calls (values as the SDK numbers them).
namespace FlyCapture2 {

enum InterfaceType {
    INTERFACE_IEEE1394 = 0,
    INTERFACE_USB2 = 1,
    INTERFACE_USB3 = 2,
    INTERFACE_GIGE = 3,
    INTERFACE_UNKNOWN
};

// The properties the cameras offer.
enum PropertyType { BRIGHTNESS = 0, AUTO_EXPOSURE = 1, SHUTTER = 12, GAIN = 13, FRAME_RATE = 16 };

// Format7 modes.
enum Mode { MODE_0 = 0, MODE_1, MODE_2, MODE_3, MODE_4, MODE_5, MODE_6, MODE_7, NUM_MODES };

// A camera's identity on the bus.
struct PGRGuid {
    unsigned int value[4] = {0, 0, 0, 0};
    bool operator==(const PGRGuid& other) const
    {
        return value[0] == other.value[0] && value[1] == other.value[1] && value[2] == other.value[2] &&
               value[3] == other.value[3];
    }
    bool operator!=(const PGRGuid& other) const { return !(*this == other); }
};

struct CameraInfo {
    unsigned int serialNumber = 0;
    InterfaceType interfaceType = INTERFACE_UNKNOWN;
    bool isColorCamera = false;
    char modelName[512] = {};
    char vendorName[512] = {};
    char sensorResolution[512] = {};
    char firmwareVersion[512] = {};
};

// A property's state: with absControl the value is absValue (in the property's unit), otherwise
// valueA.
struct Property {
    PropertyType type = BRIGHTNESS;
    bool present = false;
    bool absControl = false;
    bool onePush = false;
    bool onOff = false;
    bool autoManualMode = false;
    unsigned int valueA = 0;
    unsigned int valueB = 0;
    float absValue = 0.0f;
};

struct TriggerMode {
    bool onOff = false;
    unsigned int polarity = 0;
    unsigned int source = 0;
    unsigned int mode = 0;
    unsigned int parameter = 0;
};

struct StrobeControl {
    unsigned int source = 0;
    bool onOff = false;
    unsigned int polarity = 0;
    float delay = 0.0f;    // milliseconds
    float duration = 0.0f; // milliseconds
};

struct EmbeddedImageInfoProperty {
    bool available = false;
    bool onOff = false;
};

// Values a camera can embed in its images; the simulated cameras offer the frame counter only.
struct EmbeddedImageInfo {
    EmbeddedImageInfoProperty timestamp;
    EmbeddedImageInfoProperty gain;
    EmbeddedImageInfoProperty shutter;
    EmbeddedImageInfoProperty brightness;
    EmbeddedImageInfoProperty exposure;
    EmbeddedImageInfoProperty whiteBalance;
    EmbeddedImageInfoProperty frameCounter;
    EmbeddedImageInfoProperty strobePattern;
    EmbeddedImageInfoProperty GPIOPinState;
    EmbeddedImageInfoProperty ROIPosition;
};

struct Format7Info {
    Mode mode = MODE_0;
    unsigned int maxWidth = 0;
    unsigned int maxHeight = 0;
    unsigned int offsetHStepSize = 0;
    unsigned int offsetVStepSize = 0;
    unsigned int imageHStepSize = 0;
    unsigned int imageVStepSize = 0;
    unsigned int pixelFormatBitField = 0; // the PixelFormat values the mode supports, or-ed
    unsigned int packetSize = 0;
    unsigned int minPacketSize = 0;
    unsigned int maxPacketSize = 0;
};

struct Format7ImageSettings {
    Mode mode = MODE_0;
    unsigned int offsetX = 0;
    unsigned int offsetY = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    PixelFormat pixelFormat = PIXEL_FORMAT_MONO8;
};

struct Format7PacketInfo {
    unsigned int recommendedBytesPerPacket = 0;
    unsigned int maxBytesPerPacket = 0;
    unsigned int unitBytesPerPacket = 0;
};

struct GigEImageSettings {
    unsigned int offsetX = 0;
    unsigned int offsetY = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    PixelFormat pixelFormat = PIXEL_FORMAT_MONO8;
    unsigned int reserved[8] = {};
};

// Called on the SDK's capture thread with every image; the image lives for the call only.
using ImageEventCallback = void (*)(Image* image, const void* callbackData);

} // namespace FlyCapture2
