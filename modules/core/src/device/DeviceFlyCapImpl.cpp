/*
 * Runs a FlyCapture2 camera together with the control board that is reached through it.
 * Construction connects the camera briefly to learn its model, then gives the same camera object
 * to the serial link. Connect brings up the camera first and the link second, and Disconnect takes
 * them down in reverse, because the board's commands travel through the camera. Images arrive
 * either by the SDK's callback, which passes a mutex-guarded gate that starting and stopping
 * capture open and close, or by polling RetrieveFrame. SDK errors are turned into exceptions by
 * CHECK_FC_ERROR, except in teardown and where an error counts as a normal outcome.
 */
#include "device/DeviceFlyCapImpl.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/ExceptionImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {

namespace {

// This upper limit counts while no settings are bound; afterwards MaxExposureTime takes it from
// the user settings. The lower limit below holds in both cases.
constexpr double kMaxExposureMs = 7.0;
constexpr double kMinExposureMs = 0.005;
constexpr unsigned int kStrobePin = 1;
constexpr unsigned int kOutput = 1;
constexpr unsigned int kTriggerMode = 14;
// The largest 48-bit value: a block address is sent as a 16-bit high part and a 32-bit low part.
constexpr unsigned long long kMaxRegisterAddress = 0xFFFFFFFFFFFFull;

// The class chosen here matters later: WriteImageFormat casts the camera down to GigECamera or
// Camera according to the interface type.
std::shared_ptr<FlyCapture2::CameraBase> MakeCamera(FlyCapture2::InterfaceType type)
{
    if (type == FlyCapture2::INTERFACE_GIGE)
        return std::make_shared<FlyCapture2::GigECamera>();
    return std::make_shared<FlyCapture2::Camera>();
}

// Runs a step whose failure must not stop what follows.
template <class Step> void TryStep(Step step) noexcept
{
    // The function is noexcept, so a step may throw only types derived from std::exception;
    // anything else would end the program.
    try {
        step();
    } catch (const std::exception&) {
    }
}

// The region and pixel format of a mode's row in one of the SDK's image-settings records.
template <class ImageSettings> ImageSettings ImageSettingsOf(const CameraSettings& row)
{
    // Both SDK records share these field names, which is what lets one template fill either.
    // Format7 also has a mode, which WriteFormat7 sets afterwards.
    ImageSettings image;
    image.offsetX = static_cast<unsigned int>(row.left);
    image.offsetY = static_cast<unsigned int>(row.top);
    image.width = static_cast<unsigned int>(row.width);
    image.height = static_cast<unsigned int>(row.height);
    image.pixelFormat = static_cast<FlyCapture2::PixelFormat>(row.pixelformat);
    return image;
}

std::string LowerHex(std::uint32_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

} // namespace

DeviceFlyCapImpl::DeviceFlyCapImpl(const FlyCapture2::PGRGuid& guid, unsigned int serial,
                                   FlyCapture2::InterfaceType type)
    : DeviceFlyCapImpl(guid, serial, type, Timing())
{
}

// The handlers capture this device before cam_ exists, so the base may store them but must not run
// them while it is being constructed. UpdateCameraSetting runs them later, once the device is
// connected.
DeviceFlyCapImpl::DeviceFlyCapImpl(const FlyCapture2::PGRGuid& guid, unsigned int serial,
                                   FlyCapture2::InterfaceType type, Timing timing)
    : DeviceImpl(SerialPort::DeviceVendor::FlyCapture, kMaxExposureMs, kMinExposureMs,
                 {
                     {"ExposureTime", [this](const std::string& value) { SetExposureTime(std::stod(value)); }},
                     {"Autoexposure", [this](const std::string& value) { SetAutoExposure(value == "on"); }},
                     {"Brightness",
                      [this](const std::string& value) {
                          // Brightness is parsed as a whole number, so "12.7" sends 12, while the
                          // gain below keeps its fraction.
                          SetFCProperty(FlyCapture2::BRIGHTNESS, static_cast<float>(std::stoul(value)), true, false,
                                        true);
                      }},
                     {"Gain",
                      [this](const std::string& value) {
                          SetFCProperty(FlyCapture2::GAIN, static_cast<float>(std::stod(value)), true, false, true);
                      }},
                     {"LEDPWM", [this](const std::string& value) { SetLedPower(value); }},
                 }),
      interfaceType_(type), guid_(guid), cam_(MakeCamera(type))
{
    SetSerial(serial);
    cam_->SetGrabTimeout(timing.frameWait);
    CHECK_FC_ERROR(cam_->Connect(&guid_));
    FlyCapture2::CameraInfo info;
    // Both results are kept and checked after the disconnect, so a failed query does not leave the
    // camera connected. The query's error is the one reported first.
    const FlyCapture2::Error infoError = cam_->GetCameraInfo(&info);
    const FlyCapture2::Error disconnectError = cam_->Disconnect();
    CHECK_FC_ERROR(infoError);
    CHECK_FC_ERROR(disconnectError);
    SetModelName(info.modelName);
    // The camera's own answer replaces the caller's type and decides which branch WriteImageFormat
    // takes.
    interfaceType_ = info.interfaceType;
    if (DeviceModeHelper::GetSensorVendor(info.modelName) != DeviceModeHelper::FlyCaptureCamera)
        throw ExceptionImpl("Unsupported device");
    // The link works on the same camera object, so it is useful only while that camera is
    // connected. The base gets it too, for sending board commands.
    link_ = std::make_shared<SerialPortFlyCap>(cam_, timing.link);
    SetSerialPort(link_);
}

DeviceFlyCapImpl::~DeviceFlyCapImpl()
{
    // Nobody can be told of a failure here; releasing the camera below stops what still runs.
    TryStep([this] { Disconnect(); });
    // Link and camera go while this object lives: should the camera still capture, its
    // destruction ends the capture before a callback could reach a device that is gone.
    StopLink();
    // The base has to give up its reference as well, or resetting link_ would not destroy the
    // link. The link was handed the camera's shared pointer, so it goes before the camera.
    SetSerialPort(nullptr);
    link_.reset();
    cam_.reset();
}

void DeviceFlyCapImpl::Connect()
{
    // Camera and link must both be up to count as connected; if either is down, the whole sequence
    // runs again.
    if (Connected() && linkStarted_)
        return;
    CHECK_FC_ERROR(cam_->Connect(&guid_));
    try {
        ConnectLinkAndBoard();
    } catch (...) {
        // The cleanup cannot throw, so the caller receives the error that made the connect fail.
        AbandonConnect();
        throw;
    }
}

void DeviceFlyCapImpl::ConnectLinkAndBoard()
{
    // The LED command below travels over the link, so the link has to run first.
    link_->Start();
    linkStarted_ = true;
    // Asking HasSettings first matters, because GetSettings would create and bind a default object
    // when none is there.
    if (HasSettings())
        SetLedPower(GetSettings()->Get("CameraSettings:LEDPWM"));
}

void DeviceFlyCapImpl::AbandonConnect() noexcept
{
    StopLink();
    // The returned error is dropped on purpose: Connect is already rethrowing the first failure.
    cam_->Disconnect();
}

void DeviceFlyCapImpl::StopLink() noexcept
{
    if (!link_)
        return;
    // Only a stop on the link's own receive thread fails; the link's destructor retries.
    TryStep([this] { link_->Stop(); });
    // The flag falls even when the stop failed, so the next Connect starts the link again.
    linkStarted_ = false;
}

void DeviceFlyCapImpl::Connect(const char* /*ip*/, const char* /*port*/)
{
    Connect();
}

void DeviceFlyCapImpl::Disconnect()
{
    // Closing the gate first waits for a frame being delivered on another thread and drops those
    // that follow, so the listener sees nothing of the teardown.
    SetFrameDelivery(false);
    // Remembered once, so that the unlock and the final disconnect act on the same answer even if
    // the camera drops out in between.
    const bool cameraConnected = Connected();
    if (!cameraConnected && linkStarted_)
        UnlockSerialPort(); // nothing can acknowledge any more: the stop command fails at once
    // Each step is tried on its own; the link and the camera are closed below in any case.
    TryStep([this] { StopCapture(); });
    TryStep([this] { SetStreaming(false); });
    // Capturing() stays true when the first attempt failed, so this is a second try after the
    // board has been told to stop streaming. If the first succeeded, it returns at once.
    TryStep([this] { StopCapture(); });
    StopLink();
    // Unlike the steps above, a failure here reaches the caller, with the link already stopped.
    if (cameraConnected)
        CHECK_FC_ERROR(cam_->Disconnect());
}

bool DeviceFlyCapImpl::Connected() const
{
    return cam_->IsConnected();
}

int DeviceFlyCapImpl::GetInfo(std::string& /*out*/, const std::string& /*kind*/) const
{
    return 0;
}

bool DeviceFlyCapImpl::CheckBoardAddress(const std::string& /*ip*/, const std::string& /*port*/, int& /*serial*/,
                                         int /*timeoutMs*/)
{
    return true;
}

void DeviceFlyCapImpl::StartCapture()
{
    if (Capturing())
        return;
    // The choice is made once per capture: a listener set later gets no frames until capture is
    // stopped and started again.
    const bool withCallback = HasFrameListener();
    // The gate opens before the camera starts, because the first callback may come before
    // StartCapture returns.
    SetFrameDelivery(withCallback);
    try {
        StartCaptureOnCamera(withCallback);
    } catch (...) {
        SetFrameDelivery(false);
        throw;
    }
    SetCapturing(true);
}

void DeviceFlyCapImpl::StartCaptureOnCamera(bool withCallback)
{
    // The device pointer passed along comes back as the second argument of OnFrameReady.
    const auto start = [&] {
        return withCallback ? cam_->StartCapture(&DeviceFlyCapImpl::OnFrameReady, this) : cam_->StartCapture();
    };
    const FlyCapture2::Error error = start();
    // A capture already running may have been started with another callback choice, so it is
    // stopped and started anew with this one. A second failure is reported, not retried.
    if (error == FlyCapture2::ERROR_CAPTURE_ALREADY_STARTED) {
        CHECK_FC_ERROR(cam_->StopCapture());
        CHECK_FC_ERROR(start());
        return;
    }
    CHECK_FC_ERROR(error);
}

void DeviceFlyCapImpl::StopCapture()
{
    if (!Capturing())
        return;
    // Closed before the camera is told to stop, so callbacks that still come in meanwhile are
    // dropped.
    SetFrameDelivery(false);
    const FlyCapture2::Error error = cam_->StopCapture();
    // A camera that has gone away, or that no longer captures, has stopped all the same.
    if (error != FlyCapture2::ERROR_NOT_CONNECTED && error != FlyCapture2::ERROR_CAPTURE_NOT_STARTED)
        CHECK_FC_ERROR(error);
    // Reached only when the camera has stopped; after any other error the flag stays set and the
    // stop can be tried again.
    SetCapturing(false);
}

// Blocks for up to the grab timeout set in the constructor. Callers must test for null, which is
// an ordinary result here; other errors throw.
IFramePtr DeviceFlyCapImpl::RetrieveFrame()
{
    FlyCapture2::Image image;
    const FlyCapture2::Error error = cam_->RetrieveBuffer(&image);
    if (error == FlyCapture2::ERROR_TIMEOUT || error == FlyCapture2::ERROR_IMAGE_INCOMPLETE)
        return nullptr;
    CHECK_FC_ERROR(error);
    return std::make_shared<FrameFlyCapImpl>(image, false);
}

void DeviceFlyCapImpl::OnFrameReady(FlyCapture2::Image* image, const void* device)
{
    // The registered object was not const, so casting away the const that the SDK's signature adds
    // is allowed.
    if (image != nullptr && device != nullptr)
        const_cast<DeviceFlyCapImpl*>(static_cast<const DeviceFlyCapImpl*>(device))->ForwardFrame(*image);
}

void DeviceFlyCapImpl::ForwardFrame(const FlyCapture2::Image& image)
{
    // Held for the whole delivery, which is what makes closing the gate wait. DeliverFrame takes
    // the listener mutex inside it, so code holding the listener mutex must not then ask for this
    // one.
    std::lock_guard<std::recursive_mutex> lock(deliveryMutex_);
    if (!deliveryOpen_)
        return;
    try {
        DeliverFrame(std::make_shared<FrameFlyCapImpl>(image, false));
    } catch (const std::exception&) {
        // The camera's thread cannot take an error: the image is lost.
    }
}

void DeviceFlyCapImpl::SetFrameDelivery(bool open)
{
    std::lock_guard<std::recursive_mutex> lock(deliveryMutex_);
    deliveryOpen_ = open;
}

// The trigger methods read the current mode, change some fields and write it back, so that fields
// they don't touch keep the camera's values.
FlyCapture2::TriggerMode DeviceFlyCapImpl::ReadTriggerMode()
{
    FlyCapture2::TriggerMode trigger;
    CHECK_FC_ERROR(cam_->GetTriggerMode(&trigger));
    return trigger;
}

void DeviceFlyCapImpl::SetTrigger()
{
    FlyCapture2::TriggerMode trigger = ReadTriggerMode();
    trigger.onOff = true;
    trigger.polarity = 1;
    trigger.mode = kTriggerMode;
    trigger.parameter = 0;
    // The last argument turns broadcasting off: the write goes to this camera alone.
    CHECK_FC_ERROR(cam_->SetTriggerMode(&trigger, false));
}

void DeviceFlyCapImpl::ResetTrigger()
{
    FlyCapture2::TriggerMode trigger = ReadTriggerMode();
    // Mode, polarity and parameter stay as they are; only the switch changes.
    trigger.onOff = false;
    CHECK_FC_ERROR(cam_->SetTriggerMode(&trigger, false));
}

void DeviceFlyCapImpl::SetStrobe()
{
    CHECK_FC_ERROR(cam_->SetGPIOPinDirection(kStrobePin, kOutput, false));
    FlyCapture2::StrobeControl strobe;
    // The source selects which strobe GetStrobe reads, so it has to be set before the call. Fields
    // not assigned afterwards are written back as read.
    strobe.source = kStrobePin;
    CHECK_FC_ERROR(cam_->GetStrobe(&strobe));
    strobe.polarity = 1;
    strobe.delay = 0.0f;
    strobe.duration = 0.0f;
    CHECK_FC_ERROR(cam_->SetStrobe(&strobe, false));
}

void DeviceFlyCapImpl::SetImageCounter() const
{
    FlyCapture2::EmbeddedImageInfo info;
    CHECK_FC_ERROR(cam_->GetEmbeddedImageInfo(&info));
    if (!info.frameCounter.available)
        std::cout << "Frame Counter not available" << std::endl;
    // A missing counter is only reported above; the request is still sent, and the SDK's answer
    // decides whether the call fails.
    info.frameCounter.onOff = true;
    CHECK_FC_ERROR(cam_->SetEmbeddedImageInfo(&info));
}

// The values are written one after another, so an exception, such as an exposure outside the
// limits, leaves the earlier ones applied and the later ones unsent.
void DeviceFlyCapImpl::WriteCameraSettings()
{
    SensorSettingsImpl& settings = GetSensorSettings();
    SetFCProperty(FlyCapture2::BRIGHTNESS, static_cast<float>(settings.GetInt("CameraSettings:Brightness")), true,
                  false, true);
    SetFCProperty(FlyCapture2::GAIN, static_cast<float>(settings.GetDouble("CameraSettings:Gain")), true, false, true);
    const bool autoExposure = AutoExposureSetting();
    SetExposureTime(settings.GetDouble("CameraSettings:ExposureTime"));
    // With the setting off, the property is switched off altogether, not just put into manual
    // mode.
    SetFCProperty(FlyCapture2::AUTO_EXPOSURE, 0.0f, autoExposure, autoExposure, false);

    const CameraSettings row = DeviceModeHelper::GetCamSettings(settings.Get("StackAcquisition:Mode"), GetModelName());
    // The frame rate limits the exposure only when one frame period is shorter than the longest
    // exposure.
    const bool limitFrameRate = row.framerate > 1000.0 / MaxExposureTime();
    SetFCProperty(FlyCapture2::FRAME_RATE, static_cast<float>(row.framerate), limitFrameRate, false, true);
    WriteImageFormat(row);
}

void DeviceFlyCapImpl::WriteImageFormat(const CameraSettings& row)
{
    // The casts are to references, so a camera object whose class doesn't fit the interface type
    // raises std::bad_cast.
    if (interfaceType_ != FlyCapture2::INTERFACE_GIGE) {
        WriteFormat7(dynamic_cast<FlyCapture2::Camera&>(*cam_), row);
        return;
    }
    const auto image = ImageSettingsOf<FlyCapture2::GigEImageSettings>(row);
    CHECK_FC_ERROR(dynamic_cast<FlyCapture2::GigECamera&>(*cam_).SetGigEImageSettings(&image),
                   "camera.SetGigEImageSettings(imgSettings)");
}

void DeviceFlyCapImpl::WriteFormat7(FlyCapture2::Camera& camera, const CameraSettings& row)
{
    FlyCapture2::Format7Info info;
    info.mode = static_cast<FlyCapture2::Mode>(row.videomode);
    bool supported = false;
    CHECK_FC_ERROR(camera.GetFormat7Info(&info, &supported), "cam_.GetFormat7Info");
    // The mode reports its formats as a bit field, and sharing a bit is enough: a format of 0x4
    // passes against 0x6 and is refused against 0x3.
    if ((row.pixelformat & info.pixelFormatBitField) == 0)
        throw ExceptionImpl("The pixel format 0x" + LowerHex(row.pixelformat) + " is not supported");

    auto image = ImageSettingsOf<FlyCapture2::Format7ImageSettings>(row);
    image.mode = info.mode;
    bool valid = false;
    FlyCapture2::Format7PacketInfo packet;
    // Validation also fills in the packet information, whose recommended size the configuration
    // call below needs, so it can't be skipped.
    CHECK_FC_ERROR(camera.ValidateFormat7Settings(&image, &valid, &packet), "cam_.ValidateFormat7Settings");
    if (!valid)
        throw ExceptionImpl("Format 7 validation failed");
    CHECK_FC_ERROR(camera.SetFormat7Configuration(&image, packet.recommendedBytesPerPacket),
                   "cam_.SetFormat7Configuration");
}

void DeviceFlyCapImpl::UnlockSerialPort()
{
    dynamic_cast<SerialPortFlyCap&>(*GetSerialPort()).UnlockReceive(true);
}

void DeviceFlyCapImpl::SetFCProperty(FlyCapture2::PropertyType type, float value, bool onOff, bool autoManual,
                                     bool absolute)
{
    // Built from scratch, not read from the camera, so fields not set here go out with the SDK's
    // defaults. Use ReadProperty and WriteProperty when the other fields must survive.
    FlyCapture2::Property property;
    property.type = type;
    property.onOff = onOff;
    property.autoManualMode = autoManual;
    property.absControl = absolute;
    if (absolute)
        property.absValue = value;
    else
        property.valueA = static_cast<unsigned int>(value);
    CHECK_FC_ERROR(cam_->SetProperty(&property, false), std::to_string(static_cast<int>(type)));
}

void DeviceFlyCapImpl::SetExposureTime(double ms)
{
    // Checked first, so a refused value doesn't reach the camera.
    CheckExposureTime(ms);
    SetFCProperty(FlyCapture2::SHUTTER, static_cast<float>(ms), true, false, true);
}

void DeviceFlyCapImpl::SetAutoExposure(bool on)
{
    SetFCProperty(FlyCapture2::AUTO_EXPOSURE, 0.0f, on, on, false);
    // The shutter is read and written back with just its automatic mode changed, which keeps the
    // exposure value it holds.
    FlyCapture2::Property shutter = ReadProperty(FlyCapture2::SHUTTER);
    shutter.autoManualMode = on;
    WriteProperty(shutter);
}

FlyCapture2::Property DeviceFlyCapImpl::ReadProperty(FlyCapture2::PropertyType type)
{
    FlyCapture2::Property property;
    // The type tells the SDK which property to read, so it must be set before the call.
    property.type = type;
    CHECK_FC_ERROR(cam_->GetProperty(&property));
    return property;
}

void DeviceFlyCapImpl::WriteProperty(const FlyCapture2::Property& property)
{
    CHECK_FC_ERROR(cam_->SetProperty(&property, false));
}

void DeviceFlyCapImpl::WriteRegister(unsigned int offset, unsigned int value)
{
    CHECK_FC_ERROR(cam_->WriteRegister(offset, value, false));
}

unsigned int DeviceFlyCapImpl::ReadRegister(unsigned int offset)
{
    unsigned int value = 0;
    CHECK_FC_ERROR(cam_->ReadRegister(offset, &value));
    return value;
}

void DeviceFlyCapImpl::WriteRegister(unsigned long long address, const std::vector<unsigned int>& words)
{
    unsigned short high = 0;
    unsigned int low = 0;
    DecomposeAddress(address, high, low);
    CHECK_FC_ERROR(cam_->WriteRegisterBlock(high, low, words.data(), static_cast<unsigned int>(words.size())));
}

void DeviceFlyCapImpl::ReadRegister(unsigned long long address, std::vector<unsigned int>& words, unsigned int count)
{
    unsigned short high = 0;
    unsigned int low = 0;
    DecomposeAddress(address, high, low);
    // Sized before the read because the SDK writes straight into the vector; after a failed read
    // it still has count entries.
    words.resize(count);
    CHECK_FC_ERROR(cam_->ReadRegisterBlock(high, low, words.data(), count));
}

void DeviceFlyCapImpl::DecomposeAddress(unsigned long long address, unsigned short& high, unsigned int& low)
{
    // Without this check the cast to 16 bits would silently drop the bits above 47.
    if (address > kMaxRegisterAddress)
        throw std::runtime_error("Invalid register address");
    // For example, 0x123456789ABC gives 0x1234 here and 0x56789ABC below.
    high = static_cast<unsigned short>(address >> 32);
    low = static_cast<unsigned int>(address & 0xFFFFFFFFull);
}

} // namespace qor
