// The Spinnaker device around an acquisition: the current mode's camera settings, acquisition
// start and stop, single images, image events and the stream statistics.
#include <algorithm>
#include <memory>

#include "core/FrameSpinnImpl.h"
#include "device/DeviceSpinImpl.h"
#include "device/GenApiUtils.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {

namespace f = Spinnaker::feature;
namespace GenApi = Spinnaker::GenApi;

namespace {

constexpr std::int64_t kCounterDuration = 65520;
constexpr double kThroughputMargin = 1.2;
constexpr double kFrameGapMs = 2.0;

// Values written as they stand to the enumeration nodes of one counter. A row's index in kCounters
// is also the value written to the counter selector, so the order of the rows matters:
// GetStreamBufferStatistics reads the counters back by the same numbers.
struct CounterSetup {
    std::int64_t eventSource;
    std::int64_t eventActivation;
    std::int64_t triggerSource;
    std::int64_t triggerActivation;
};

// Counter 0 counts frame triggers, counter 1 exposure starts, both while acquisition runs.
constexpr CounterSetup kCounters[] = {{2, 3, 1, 3}, {16, 3, 15, 3}};

bool IsBinnedMode(const std::string& mode)
{
    return mode == "HS2_28" || mode == "HS2_16";
}

// Gives the camera's stream buffer back however the frame construction ends.
struct ReleaseOnExit {
    // Held by reference, so the image pointer must outlive the guard. RetrieveFrame declares the
    // image first and the guard after it, and destruction runs in reverse order.
    Spinnaker::ImagePtr& image;
    ~ReleaseOnExit()
    {
        // A destructor is noexcept by default, so an error that left it would end the process.
        try {
            image->Release();
        } catch (const std::exception&) {
            // An image the camera no longer holds a buffer for has nothing to give back.
        }
    }
};

} // namespace

// Brings the camera to the state the current stack mode needs. Size and pixel format cannot be
// changed while the camera streams, so this belongs before StartCapture, which is where the stack
// grabber calls it.
void DeviceSpinImpl::WriteCameraSettings()
{
    SensorSettingsImpl& settings = GetSensorSettings();
    const std::string mode = settings.Get("StackAcquisition:Mode");
    const CameraSettings row = DeviceModeHelper::GetCamSettings(mode, GetModelName());

    GenApi::CEnumerationPtr(Node(f::TestPattern))->SetIntValue(0);
    GenApi::CFloatPtr(Node(f::Brightness))->SetValue(0.0);
    GenApi::CEnumerationPtr(Node(f::GainAuto))->SetIntValue(0);
    GenApi::CFloatPtr(Node(f::Gain))->SetValue(settings.GetDouble("CameraSettings:Gain"));
    // Automatic exposure goes off first, because SetExposureTime ignores its value while it is on.
    SetAutoExposure(false);
    SetExposureTime(settings.GetDouble("CameraSettings:ExposureTime"));

    genapi_utils::TrySetProperty(Node(f::GammaEnable), false);
    genapi_utils::TrySetProperty(Node(f::IspEnable), false);
    // TrySetProperty throws for a node that is not writable, so sharpening is written only when it
    // is on; a camera that already has it off passes even if the node is locked.
    if (GenApi::CBooleanPtr(Node(f::Sharpening))->GetValue())
        genapi_utils::TrySetProperty(Node(f::Sharpening), false);
    if (DeviceModeHelper::GetSensorModel(GetModelName()) != DeviceModeHelper::BlackflyS50S5) {
        int bit12 = 0;
        // The integer behind the 12-bit entry is asked from the camera by the entry's name, so no
        // fixed number has to match the model.
        genapi_utils::TryGetProperty(GenApi::CEnumerationPtr(Node(f::AdcBitDepth))->GetEntryByName(f::AdcBitDepthBit12),
                                     bit12);
        genapi_utils::TrySetProperty(Node(f::AdcBitDepth), bit12);
    }
    WriteRegion(mode, row);
    // Has to come before the throughput limit, which computes the frame size from the
    // bytesPerPixel_ set here.
    WritePixelFormat(row.pixelformat);
    WriteThroughputLimit(settings, row);
    WriteTriggerAndCounters();
}

void DeviceSpinImpl::WriteRegion(const std::string& mode, const CameraSettings& row)
{
    const bool binned = IsBinnedMode(mode);
    const std::int64_t binning = binned ? 2 : 1;
    GenApi::CIntegerPtr(Node(f::BinningHorizontal))->SetValue(binning);
    GenApi::CIntegerPtr(Node(f::BinningVertical))->SetValue(binning);
    GenApi::CIntegerPtr(Node(f::OffsetX))->SetValue(row.left);
    GenApi::CIntegerPtr(Node(f::OffsetY))->SetValue(row.top);
    // Binned modes use this fixed size and ignore the row's width and height, while the offsets
    // above come from the row in either case.
    GenApi::CIntegerPtr(Node(f::Width))->SetValue(binned ? 1224 : row.width);
    GenApi::CIntegerPtr(Node(f::Height))->SetValue(binned ? 1024 : row.height);
}

// Also records the bytes a pixel takes on the link. A format that matches none of the three leaves
// the camera's format as it is and counts two bytes per pixel.
void DeviceSpinImpl::WritePixelFormat(std::uint32_t pixelFormat)
{
    const GenApi::CEnumerationPtr format(Node(f::PixelFormat));
    bytesPerPixel_ = 2.0f;
    if (pixelFormat == DeviceModeHelper::PIXEL_FORMAT_RAW16) {
        format->SetIntValue(Spinnaker::PixelFormat_Mono16);
    } else if (pixelFormat == DeviceModeHelper::PIXEL_FORMAT_RAW8) {
        format->SetIntValue(Spinnaker::PixelFormat_Mono8);
        bytesPerPixel_ = 1.0f;
    } else if (pixelFormat == DeviceModeHelper::PIXEL_FORMAT_RAW12) {
        format->SetIntValue(Spinnaker::PixelFormat_Mono12Packed);
        // Packed, two 12-bit pixels share three bytes.
        bytesPerPixel_ = 1.5f;
    }
}

// Bytes per second: the configured rate, or one frame of the mode with a margin per frame period
// of the mode's maximum exposure plus the gap between frames; a rate beyond what the camera's link
// carries (a full-size mode on GigE, say) gets the link's maximum instead of failing the set-up.
void DeviceSpinImpl::WriteThroughputLimit(SensorSettingsImpl& settings, const CameraSettings& row)
{
    const GenApi::CIntegerPtr limit(Node(f::ThroughputLimit));
    const auto write = [&limit](std::int64_t rate) {
        // The clamp works at both ends: a rate below the node's minimum is raised to it.
        limit->SetValue(std::clamp(rate, limit->GetMin(), limit->GetMax()));
    };
    if (!settings.GetBool("CameraSettings:BW_Limit_Enabled")) {
        limit->SetValue(limit->GetMax());
        return;
    }
    const std::int64_t megabits = std::stoi(settings.Get("CameraSettings:BW_Limit"));
    // Zero selects the rate derived from the mode below. Any other value is in megabits per second
    // and becomes bytes: 400 gives 400000000 >> 3 = 50000000.
    if (megabits != 0) {
        write((megabits * 1000000) >> 3);
        return;
    }
    const std::string mode = settings.GetUserSetting("settings:stackacquisitionmode", "current", false);
    // The current mode's name completes the key of its factory entry, so mode "3" reads
    // "factory:stackacquisitionmode:mode3".
    const double maxExposureUs =
        std::stod(settings.GetUserSetting("factory:stackacquisitionmode:mode" + mode, "maxexposuretime", true));
    const float frameBytes = static_cast<float>(row.width) * static_cast<float>(row.height) * bytesPerPixel_;
    // Exposure goes from microseconds to milliseconds, gets the gap added, and becomes seconds. A
    // 1000 x 1000 frame at 2 bytes is 2000000 bytes, 2400000 with the margin; with 8000 us of
    // exposure the period is 10 ms, which gives 240000000 bytes per second.
    const double rate = (frameBytes * kThroughputMargin) / ((maxExposureUs / 1000.0 + kFrameGapMs) / 1000.0);
    write(static_cast<std::int64_t>(static_cast<std::uint64_t>(rate)));
}

void DeviceSpinImpl::WriteTriggerAndCounters()
{
    // The selector decides which trigger the following nodes refer to, so it is written first.
    GenApi::CEnumerationPtr(Node(f::TriggerSelector))->SetIntValue(1);
    GenApi::CEnumerationPtr(Node(f::TriggerActivation))->SetIntValue(1);
    GenApi::CEnumerationPtr(Node(f::TriggerSource))->SetIntValue(3);
    GenApi::CEnumerationPtr(Node(f::TriggerOverlap))->SetIntValue(1);
    for (std::int64_t counter = 0; counter < 2; ++counter) {
        const CounterSetup& setup = kCounters[counter];
        // The nodes below act on the selected counter, so the selector has to change before each
        // row is written.
        GenApi::CEnumerationPtr(Node(f::CounterSelector))->SetIntValue(counter);
        GenApi::CEnumerationPtr(Node(f::CounterEventSource))->SetIntValue(setup.eventSource);
        GenApi::CEnumerationPtr(Node(f::CounterEventActivation))->SetIntValue(setup.eventActivation);
        GenApi::CIntegerPtr(Node(f::CounterDuration))->SetValue(kCounterDuration);
        GenApi::CEnumerationPtr(Node(f::CounterTriggerSource))->SetIntValue(setup.triggerSource);
        GenApi::CEnumerationPtr(Node(f::CounterTriggerActivation))->SetIntValue(setup.triggerActivation);
    }
}

void DeviceSpinImpl::StartCapture()
{
    if (Capturing())
        return;
    // The capturing flag can be false while the camera still streams; such a stream is ended
    // before a new one begins.
    EndCameraAcquisition();
    // Registration comes before the acquisition starts so that the first image already reaches the
    // handler. The listener is looked at only here: one set during a capture gets no image events
    // until the next start.
    if (HasFrameListener()) {
        camera_->RegisterEvent(*this);
        eventRegistered_ = true;
    }
    try {
        camera_->BeginAcquisition();
    } catch (...) {
        // The capturing flag is still false, so StopCapture would return early and leave the
        // handler registered.
        UnregisterImageEvent();
        throw;
    }
    SetCapturing(true);
}

void DeviceSpinImpl::StopCapture()
{
    if (!Capturing())
        return;
    camera_->EndAcquisition();
    UnregisterImageEvent();
    SetCapturing(false);
}

// The handler goes whenever it is registered, also when the listener was cleared meanwhile: the
// camera would otherwise keep calling a device that may be gone.
void DeviceSpinImpl::UnregisterImageEvent()
{
    // The exchange lets one caller through per registration; a repeated call finds false and does
    // nothing.
    if (camera_ && eventRegistered_.exchange(false))
        camera_->UnregisterEvent(*this);
}

void DeviceSpinImpl::EndCameraAcquisition()
{
    if (camera_->IsStreaming())
        camera_->EndAcquisition();
}

IFramePtr DeviceSpinImpl::RetrieveFrame()
{
    Spinnaker::ImagePtr image = camera_->GetNextImage(static_cast<std::uint64_t>(frameTimeout_.count()));
    // Created only once an image has arrived, so a time-out leaves nothing to release. It covers
    // the incomplete image, a failing frame constructor and the normal return, where the frame is
    // built before the buffer goes back.
    const ReleaseOnExit release{image};
    if (image->IsIncomplete())
        return {};
    return std::make_shared<FrameSpinnImpl>(image, false);
}

void DeviceSpinImpl::OnImageEvent(Spinnaker::ImagePtr image)
{
    // The listener is checked for each image, because it can be cleared while the handler stays
    // registered.
    if (image->IsIncomplete() || image->GetImageStatus() != Spinnaker::IMAGE_NO_ERROR || !HasFrameListener())
        return;
    DeliverFrame(std::make_shared<FrameSpinnImpl>(image, false));
}

void DeviceSpinImpl::GetStreamBufferStatistics(SpinStreamBufferDiagnostics& statistics)
{
    statistics_.TotalPacketCount = static_cast<std::uint64_t>(StreamCounter(f::StreamTotalPacketCount));
    statistics_.FailedPacketCount = static_cast<std::uint32_t>(StreamCounter(f::StreamFailedPacketCount));
    statistics_.ResendPacketCount = static_cast<std::uint32_t>(StreamCounter(f::StreamResendPacketCount));
    statistics_.FailedBufferCount = static_cast<std::uint32_t>(StreamCounter(f::StreamFailedBufferCount));
    statistics_.BufferUnderrunCount = static_cast<std::uint32_t>(StreamCounter(f::StreamBufferUnderrunCount));
    statistics_.ResendRequestCount = static_cast<std::uint32_t>(StreamCounter(f::StreamResendRequestCount));
    const GenApi::CEnumerationPtr selector(Node(f::CounterSelector));
    const GenApi::CIntegerPtr value(Node(f::CounterValue));
    // Both counters are read through the same value node, so each read needs its selector written
    // first. The selector is left on counter 1 afterwards.
    selector->SetIntValue(0);
    const std::int64_t triggers = value->GetValue();
    selector->SetIntValue(1);
    const std::int64_t exposures = value->GetValue();
    // Triggers that led to no exposure: 46 triggers and 44 exposure starts give 2.
    statistics_.MissingTriggers = static_cast<std::uint32_t>(triggers - exposures);
    statistics = statistics_;
}

// Reads from the transport layer's stream node map, not from the camera's own nodes that Node
// serves.
std::int64_t DeviceSpinImpl::StreamCounter(const char* name) const
{
    return GenApi::CIntegerPtr(camera_->GetTLStreamNodeMap().GetNode(name))->GetValue();
}

} // namespace qor
