/*
 * Carries out the camera calls common to all interfaces by forwarding them to a simcam::Camera and
 * translating the resulting status, with the operation it came from, into an Error. A typical
 * method checks its arguments, obtains the camera through Connected, calls it, and fills the
 * caller's record only on success. Connect must come before nearly everything else. The object
 * itself keeps little state: the camera, the pixel format last configured, the grab time-out, and
 * whether it started the capture, which decides what the destructor has to stop.
 */
#include "FlyCapture2CameraBase.h"

#include <cstring>
#include <string>

#include "SimcamBridge.h"
#include "simcam/Camera.h"

namespace FlyCapture2 {

namespace {

using simcam::Operation;

// Bounds both GPIO pins and strobe sources, so valid numbers are 0 to 3.
constexpr unsigned int kPinCount = 4;

// The camera feature behind a property; null for a property the cameras lack.
const char* FeatureOf(PropertyType type)
{
    // There is no default case; a number cast to PropertyType that matches no enumerator leaves
    // the switch and yields null, which callers turn into ERROR_INVALID_PARAMETER.
    switch (type) {
    case BRIGHTNESS:
        return "Brightness";
    case AUTO_EXPOSURE:
        return "AutoExposure";
    case SHUTTER:
        return "Shutter";
    case GAIN:
        return "Gain";
    case FRAME_RATE:
        return "FrameRate";
    }
    return nullptr;
}

std::string StrobeFeature(unsigned int source, const char* field)
{
    // Source 2 with field "Delay" gives "Strobe2:Delay". GetStrobe and SetStrobe both build their
    // names here, so a value written by one is found by the other.
    return "Strobe" + std::to_string(source) + ":" + field;
}

void CopyText(char (&target)[512], const std::string& text)
{
    // Copies at most 511 characters; strncpy writes no terminator when the text is that long or
    // longer, so the last byte is set by hand.
    std::strncpy(target, text.c_str(), sizeof(target) - 1);
    target[sizeof(target) - 1] = '\0';
}

// True when the request switches on nothing the camera lacks. Every value but the frame counter
// must be off; the counter may be on only if available. Switching the counter off is accepted even
// by a camera without one.
bool EmbedsOnly(const EmbeddedImageInfo& info, bool frameCounterAvailable)
{
    const EmbeddedImageInfoProperty* others[] = {&info.timestamp,     &info.gain,         &info.shutter,
                                                 &info.brightness,    &info.exposure,     &info.whiteBalance,
                                                 &info.strobePattern, &info.GPIOPinState, &info.ROIPosition};
    for (const auto* other : others) {
        if (other->onOff)
            return false;
    }
    return frameCounterAvailable || !info.frameCounter.onOff;
}

} // namespace

CameraBase::CameraBase() = default;

CameraBase::~CameraBase()
{
    // Capture is stopped before disconnecting because the frame callback holds a pointer to this
    // object. A capture this object did not start is left to Disconnect.
    if (startedCapture_)
        StopCapture();
    if (camera_)
        Disconnect();
}

Error CameraBase::Connected(std::shared_ptr<simcam::Camera>& camera) const
{
    // Holding a camera is not enough: it may have lost its connection since Connect, so its own
    // state is asked each time.
    if (!camera_ || !camera_->Connected())
        return Error(ERROR_NOT_CONNECTED);
    // The caller gets shared ownership, which keeps the camera object alive for the rest of its
    // call.
    camera = camera_;
    return Error();
}

Error CameraBase::Connect(PGRGuid* guid)
{
    if (guid == nullptr)
        return Error(ERROR_INVALID_PARAMETER, "No camera guid");
    auto camera = bridge::CameraOf(*guid);
    if (!camera)
        return Error(ERROR_NOT_FOUND, "No camera with this guid on the bus");
    // A different camera is released first, so if the new connection then fails the object does
    // not go back to the old one. Connecting again to the same camera skips this step.
    if (camera_ && camera_ != camera)
        Disconnect();
    // camera_ is set only after the camera accepts, so a first attempt that fails leaves the
    // object without a camera.
    const Error error = bridge::ErrorOf(camera->Connect(), Operation::Connect);
    if (error == ERROR_OK)
        camera_ = camera;
    return error;
}

Error CameraBase::Disconnect()
{
    if (!camera_)
        return Error(ERROR_NOT_CONNECTED);
    const simcam::Status status = camera_->Disconnect();
    // Only Failed keeps the camera, so that the caller can try again. Any other status, including
    // one for a camera that is already gone, lets the object drop it.
    if (status == simcam::Status::Failed)
        return bridge::ErrorOf(status, Operation::Disconnect);
    camera_.reset();
    // Reset along with the camera, otherwise the destructor would try to stop a capture on a
    // camera connected later.
    startedCapture_ = false;
    return Error();
}

bool CameraBase::IsConnected() const
{
    return camera_ && camera_->Connected();
}

Error CameraBase::GetCameraInfo(CameraInfo* info)
{
    std::shared_ptr<simcam::Camera> camera;
    Error error = info == nullptr ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    // Lets the camera refuse the operation before the caller's record is touched, since reading
    // Spec below returns no status.
    if (error == ERROR_OK)
        error = bridge::ErrorOf(camera->Check(Operation::CameraInfo), Operation::CameraInfo);
    if (error != ERROR_OK)
        return error;
    const auto& spec = camera->Spec();
    *info = CameraInfo();
    info->serialNumber = spec.serial;
    info->interfaceType = bridge::InterfaceOf(*camera);
    CopyText(info->modelName, spec.model);
    CopyText(info->vendorName, spec.vendor);
    // Width and height joined by an "x", so 640 by 480 reads "640x480".
    CopyText(info->sensorResolution, std::to_string(spec.sensorWidth) + "x" + std::to_string(spec.sensorHeight));
    CopyText(info->firmwareVersion, "simcam 1");
    return Error();
}

Error CameraBase::GetProperty(Property* property)
{
    std::shared_ptr<simcam::Camera> camera;
    // A null property and an unknown type both give a null name, and so the same error, before the
    // connection is looked at.
    const char* name = property == nullptr ? nullptr : FeatureOf(property->type);
    Error error = name == nullptr ? Error(ERROR_INVALID_PARAMETER, "Unknown property") : Connected(camera);
    simcam::Feature feature;
    if (error == ERROR_OK)
        error = bridge::ErrorOf(camera->GetFeature(name, feature), Operation::GetFeature);
    if (error != ERROR_OK)
        return error;
    property->present = true;
    property->absControl = feature.absolute;
    property->onePush = false;
    property->onOff = feature.on;
    property->autoManualMode = feature.automatic;
    // Both forms are filled from one number whatever absControl says: a feature value of 12.7
    // gives valueA 12, as the cast drops the fraction, and absValue 12.7.
    property->valueA = static_cast<unsigned int>(feature.value);
    property->valueB = 0;
    property->absValue = static_cast<float>(feature.value);
    return Error();
}

Error CameraBase::SetProperty(const Property* property, bool)
{
    std::shared_ptr<simcam::Camera> camera;
    const char* name = property == nullptr ? nullptr : FeatureOf(property->type);
    const Error error = name == nullptr ? Error(ERROR_INVALID_PARAMETER, "Unknown property") : Connected(camera);
    if (error != ERROR_OK)
        return error;
    // absControl picks the source: with it set and absValue 5.5 the camera gets 5.5; without it
    // and valueA 300 it gets 300. The flag travels along, so GetProperty can report which form was
    // used.
    const simcam::Feature feature{property->absControl ? property->absValue : property->valueA, property->onOff,
                                  property->autoManualMode, property->absControl};
    return bridge::ErrorOf(camera->SetFeature(name, feature), Operation::SetFeature);
}

Error CameraBase::GetTriggerMode(TriggerMode* triggerMode)
{
    std::shared_ptr<simcam::Camera> camera;
    Error error = triggerMode == nullptr ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    simcam::TriggerState trigger;
    if (error == ERROR_OK)
        error = bridge::ErrorOf(camera->GetTrigger(trigger), Operation::GetFeature);
    // The values are positional in the order TriggerMode declares them, with polarity second and
    // mode fourth.
    if (error == ERROR_OK)
        *triggerMode = TriggerMode{trigger.on, trigger.polarity, trigger.source, trigger.mode, trigger.parameter};
    return error;
}

Error CameraBase::SetTriggerMode(const TriggerMode* triggerMode, bool)
{
    std::shared_ptr<simcam::Camera> camera;
    const Error error = triggerMode == nullptr ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    if (error != ERROR_OK)
        return error;
    // Positional too, but here mode comes second and polarity fourth. Most of these fields share
    // one type, so a swap would compile unnoticed.
    const simcam::TriggerState trigger{triggerMode->onOff, triggerMode->mode, triggerMode->source,
                                       triggerMode->polarity, triggerMode->parameter};
    return bridge::ErrorOf(camera->SetTrigger(trigger), Operation::SetTrigger);
}

Error CameraBase::SetGPIOPinDirection(unsigned int pin, unsigned int direction, bool)
{
    std::shared_ptr<simcam::Camera> camera;
    const Error error = pin >= kPinCount || direction > 1 ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    if (error != ERROR_OK)
        return error;
    // The direction is stored as a plain feature value, switched on, neither automatic nor
    // absolute. Pin 2 as output writes 1 to "GPIO2:Direction".
    const simcam::Feature feature{static_cast<double>(direction), true, false, false};
    return bridge::ErrorOf(camera->SetFeature("GPIO" + std::to_string(pin) + ":Direction", feature),
                           Operation::SetFeature);
}

Error CameraBase::GetStrobe(StrobeControl* strobe)
{
    std::shared_ptr<simcam::Camera> camera;
    Error error = strobe == nullptr || strobe->source >= kPinCount ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    simcam::Feature polarity, delay, duration;
    // A strobe is spread over three features. The first error makes the remaining rounds do
    // nothing, and since the values land in locals, the caller's record stays unchanged on
    // failure.
    for (auto field : {std::make_pair("Polarity", &polarity), std::make_pair("Delay", &delay),
                       std::make_pair("Duration", &duration)}) {
        if (error == ERROR_OK)
            error = bridge::ErrorOf(camera->GetFeature(StrobeFeature(strobe->source, field.first), *field.second),
                                    Operation::GetFeature);
    }
    if (error != ERROR_OK)
        return error;
    // The on state is read from the polarity feature alone; SetStrobe writes the same state to all
    // three.
    strobe->onOff = polarity.on;
    strobe->polarity = static_cast<unsigned int>(polarity.value);
    strobe->delay = static_cast<float>(delay.value);
    strobe->duration = static_cast<float>(duration.value);
    return Error();
}

Error CameraBase::SetStrobe(const StrobeControl* strobe, bool)
{
    std::shared_ptr<simcam::Camera> camera;
    Error error = strobe == nullptr || strobe->source >= kPinCount ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    // The table is built before the error is examined, so a null strobe must be handled here; the
    // zeros it then holds are never sent.
    const std::pair<const char*, double> fields[] = {{"Polarity", strobe == nullptr ? 0.0 : strobe->polarity},
                                                     {"Delay", strobe == nullptr ? 0.0 : strobe->delay},
                                                     {"Duration", strobe == nullptr ? 0.0 : strobe->duration}};
    // Writes in the order polarity, delay, duration and stops at the first error. Fields written
    // before it keep their new values, so a failed call can leave the strobe partly changed.
    for (const auto& field : fields) {
        if (error == ERROR_OK)
            error = bridge::ErrorOf(camera->SetFeature(StrobeFeature(strobe->source, field.first),
                                                       simcam::Feature{field.second, strobe->onOff, false, true}),
                                    Operation::SetFeature);
    }
    return error;
}

Error CameraBase::GetEmbeddedImageInfo(EmbeddedImageInfo* info)
{
    std::shared_ptr<simcam::Camera> camera;
    const Error error = info == nullptr ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    if (error != ERROR_OK)
        return error;
    *info = EmbeddedImageInfo();
    // Everything else keeps its default of unavailable and off.
    info->frameCounter.available = camera->Spec().embedsFrameCounter;
    info->frameCounter.onOff = camera->EmbeddedFrameCounter();
    return Error();
}

Error CameraBase::SetEmbeddedImageInfo(EmbeddedImageInfo* info)
{
    std::shared_ptr<simcam::Camera> camera;
    const Error error = info == nullptr ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    if (error != ERROR_OK)
        return error;
    // Checked as a whole before the camera is changed, so one unsupported value also prevents the
    // frame counter from being switched.
    if (!EmbedsOnly(*info, camera->Spec().embedsFrameCounter))
        return Error(ERROR_NOT_IMPLEMENTED, "The camera cannot embed this information");
    return bridge::ErrorOf(camera->SetEmbeddedFrameCounter(info->frameCounter.onOff), Operation::SetFeature);
}

// Chooses the format label for a frame from the camera's current format. The format the caller
// configured is preferred while it still stands for that current format: after configuring MONO8,
// images stay MONO8 and do not turn into the RAW8 chosen below. If the camera's format has moved
// on, the matching raw format is used.
PixelFormat CameraBase::ImageFormat(const simcam::Camera& camera) const
{
    simcam::PixelFormat layer;
    const simcam::PixelFormat current = camera.GetPixelFormat();
    // LayerOf must succeed before layer is compared, as layer has no value until then.
    if (bridge::LayerOf(configuredFormat_, layer) && layer == current)
        return configuredFormat_;
    switch (current) {
    case simcam::PixelFormat::Mono12Packed:
        return PIXEL_FORMAT_RAW12;
    case simcam::PixelFormat::Mono16:
        return PIXEL_FORMAT_RAW16;
    case simcam::PixelFormat::Mono8:
        break;
    }
    return PIXEL_FORMAT_RAW8;
}

Error CameraBase::StartCapture(ImageEventCallback callback, const void* callbackData)
{
    std::shared_ptr<simcam::Camera> camera;
    const Error error = Connected(camera);
    if (error != ERROR_OK)
        return error;
    // Stays empty without a callback; frames are then fetched through RetrieveBuffer.
    simcam::FrameCallback onFrame;
    if (callback != nullptr) {
        // Incomplete frames are not handed to the callback; the callback has no way to tell.
        onFrame = [this, callback, callbackData, camera](const simcam::FramePtr& frame) {
            if (frame->incomplete)
                return;
            // Format and frame counter setting are looked up for each frame, so a change during
            // capture shows in the images that follow.
            Image image = bridge::ImageOver(*frame, ImageFormat(*camera), camera->EmbeddedFrameCounter());
            callback(&image, callbackData);
        };
    }
    const Error started = bridge::ErrorOf(camera->StartCapture(std::move(onFrame)), Operation::StartCapture);
    // A failed start must not clear the flag: calling StartCapture twice gives an error the second
    // time, yet the first capture still runs and the destructor must stop it.
    startedCapture_ = startedCapture_ || started == ERROR_OK;
    return started;
}

Error CameraBase::StopCapture()
{
    std::shared_ptr<simcam::Camera> camera;
    Error error = Connected(camera);
    if (error == ERROR_OK)
        error = bridge::ErrorOf(camera->StopCapture(), Operation::StopCapture);
    // A camera that says no capture is running leaves nothing to stop either, so the flag is
    // cleared although the error is still returned. Other errors keep it set.
    if (error == ERROR_OK || error == ERROR_CAPTURE_NOT_STARTED)
        startedCapture_ = false;
    return error;
}

Error CameraBase::RetrieveBuffer(Image* image)
{
    std::shared_ptr<simcam::Camera> camera;
    const Error error = image == nullptr ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    if (error != ERROR_OK)
        return error;
    simcam::FramePtr frame;
    const simcam::Status status = camera->Retrieve(grabTimeout_, frame);
    // The frame, not the status, decides whether the image is filled: an incomplete frame arrives
    // together with an error and must still reach the caller. With no frame, as after a time-out,
    // the image keeps its old contents.
    if (frame)
        *image = bridge::ImageOf(*frame, ImageFormat(*camera), camera->EmbeddedFrameCounter());
    return bridge::ErrorOf(status, Operation::Retrieve);
}

Error CameraBase::ReadRegister(unsigned int address, unsigned int* value)
{
    std::shared_ptr<simcam::Camera> camera;
    // Read into a local first, so a failed read leaves the caller's value alone.
    std::uint32_t read = 0;
    Error error = value == nullptr ? Error(ERROR_INVALID_PARAMETER) : Connected(camera);
    if (error == ERROR_OK)
        error = bridge::ErrorOf(camera->ReadRegister(address, read), Operation::ReadRegister);
    if (error == ERROR_OK)
        *value = read;
    return error;
}

Error CameraBase::WriteRegister(unsigned int address, unsigned int value, bool)
{
    std::shared_ptr<simcam::Camera> camera;
    const Error error = Connected(camera);
    return error != ERROR_OK ? error : bridge::ErrorOf(camera->WriteRegister(address, value), Operation::WriteRegister);
}

namespace {

// The register offset of a block address; false for an address outside the register space.
bool BlockOffset(unsigned short high, unsigned int low, std::uint32_t& offset)
{
    // The lower bound also keeps the subtraction below from wrapping around.
    if (high != CameraBase::kRegisterBlockHigh || low < CameraBase::kRegisterBlockLow)
        return false;
    // 0xF0F00610 gives offset 0x610, the same number ReadRegister takes for that register. There
    // is no upper limit here; a large offset is passed on to the camera.
    offset = low - CameraBase::kRegisterBlockLow;
    return true;
}

} // namespace

Error CameraBase::ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow, unsigned int* buffer,
                                    unsigned int length)
{
    std::shared_ptr<simcam::Camera> camera;
    std::uint32_t offset = 0;
    // BlockOffset fills offset as part of the test, so offset counts only when no error results.
    const Error error = buffer == nullptr || !BlockOffset(addressHigh, addressLow, offset)
                            ? Error(ERROR_INVALID_PARAMETER, "Invalid register block")
                            : Connected(camera);
    if (error != ERROR_OK)
        return error;
    // The camera counts bytes while the caller counts 32-bit words: a length of 3 asks for 12
    // bytes, and the buffer must have room for them.
    return bridge::ErrorOf(camera->ReadBlock(offset, reinterpret_cast<std::uint8_t*>(buffer), length * 4u),
                           Operation::ReadBlock);
}

Error CameraBase::WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow, const unsigned int* buffer,
                                     unsigned int length)
{
    std::shared_ptr<simcam::Camera> camera;
    std::uint32_t offset = 0;
    const Error error = buffer == nullptr || !BlockOffset(addressHigh, addressLow, offset)
                            ? Error(ERROR_INVALID_PARAMETER, "Invalid register block")
                            : Connected(camera);
    if (error != ERROR_OK)
        return error;
    // The same conversion from words to bytes as in ReadRegisterBlock, so a block written with one
    // length is read back with the same length.
    return bridge::ErrorOf(camera->WriteBlock(offset, reinterpret_cast<const std::uint8_t*>(buffer), length * 4u),
                           Operation::WriteBlock);
}

Error CameraBase::ConfigureImages(unsigned int offsetX, unsigned int offsetY, unsigned int width, unsigned int height,
                                  PixelFormat format)
{
    std::shared_ptr<simcam::Camera> camera;
    Error error = Connected(camera);
    if (error != ERROR_OK)
        return error;
    simcam::PixelFormat layer;
    // Fits judges region and format against this camera; LayerOf then supplies the simcam format
    // that is sent. Either one failing leaves the camera unchanged.
    if (!bridge::Fits(*camera, offsetX, offsetY, width, height, format) || !bridge::LayerOf(format, layer))
        return Error(ERROR_INVALID_PARAMETER, "Image settings not supported by the camera");
    error = bridge::ErrorOf(camera->SetImageFormat(simcam::Region{offsetX, offsetY, width, height}, layer),
                            Operation::SetImageFormat);
    // Remembered only once the camera has accepted it, since ImageFormat labels images with this
    // value; after a refusal the earlier format remains in force.
    if (error == ERROR_OK)
        configuredFormat_ = format;
    return error;
}

} // namespace FlyCapture2
