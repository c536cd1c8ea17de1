#include "SpinnakerCamera.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "CameraNodeMap.h"
#include "SimcamErrors.h"
#include "simcam/Camera.h"
#include "simcam/NodeStore.h"
#include "simcam/SpinnakerFeatures.h"

namespace Spinnaker {

namespace f = simcam::feature;

namespace {

// GetNextImage waits in slices of this length, so a wait without limit still sees a camera that
// has gone away.
constexpr std::chrono::milliseconds kRetrievalSlice{100};
// The simulated camera's clock: frames are its default frame period (10 ms) apart, so waits
// measured in the camera's time (the automatic exposure's settling delay) take as many frames as
// on a real camera, however late a busy machine delivers them.
constexpr std::uint64_t kNanosecondsPerFrame = 10000000;
// Payload of one stream packet, for the stream's packet count.
constexpr std::size_t kPacketBytes = 1024;

void CountFrame(simcam::NodeStore& nodes, const simcam::Frame& frame)
{
    nodes.Increase(f::StreamTotalPacketCount,
                   static_cast<std::int64_t>((frame.pixels.size() + kPacketBytes - 1) / kPacketBytes));
    if (frame.incomplete) {
        nodes.Increase(f::StreamFailedPacketCount, 1);
        nodes.Increase(f::StreamFailedBufferCount, 1);
    }
}

} // namespace

namespace detail {

// What a camera's delivery thread and its retrieval share: the image event handlers and the stream
// buffers held by images not yet released.
struct ImageDelivery : std::enable_shared_from_this<ImageDelivery> {
    // Held while handlers run, so unregistering waits for a running call; recursive, since a
    // handler may unregister itself or others on the delivery thread.
    std::recursive_mutex handlersMutex;
    std::vector<ImageEvent*> handlers;

    std::mutex buffersMutex;
    unsigned heldBuffers = 0;
    unsigned acquisition = 0; // images of an earlier acquisition hold no buffer of this one

    bool HasHandlers()
    {
        std::lock_guard<std::recursive_mutex> lock(handlersMutex);
        return !handlers.empty();
    }

    bool Registered(ImageEvent* handler) const
    {
        return std::find(handlers.begin(), handlers.end(), handler) != handlers.end();
    }

    // Images delivered by events hold no stream buffer: the buffer returns when the handlers did.
    void Deliver(const ImagePtr& image)
    {
        std::lock_guard<std::recursive_mutex> lock(handlersMutex);
        const std::vector<ImageEvent*> calling = handlers;
        for (ImageEvent* handler : calling) {
            if (!Registered(handler))
                continue;
            try {
                handler->OnImageEvent(image);
            } catch (...) {
                // A handler's error ends here: the delivery thread goes on with the next image.
            }
        }
    }

    void ResetBuffers()
    {
        std::lock_guard<std::mutex> lock(buffersMutex);
        heldBuffers = 0;
        ++acquisition;
    }

    // A free stream buffer and what gives it back; false when all are held.
    bool TakeBuffer(std::function<void()>& release)
    {
        std::lock_guard<std::mutex> lock(buffersMutex);
        if (heldBuffers == Camera::kStreamBufferCount)
            return false;
        ++heldBuffers;
        release = [delivery = weak_from_this(), taken = acquisition] {
            if (auto owner = delivery.lock()) {
                std::lock_guard<std::mutex> lock(owner->buffersMutex);
                if (owner->acquisition == taken && owner->heldBuffers > 0)
                    --owner->heldBuffers;
            }
        };
        return true;
    }
};

} // namespace detail

Camera::Camera(std::shared_ptr<simcam::Camera> camera)
    : camera_(std::move(camera)),
      nodeMap_(std::make_unique<detail::CameraNodeMap>(camera_->Nodes(), simcam::NodeMap::Camera)),
      deviceNodeMap_(std::make_unique<detail::CameraNodeMap>(camera_->Nodes(), simcam::NodeMap::Device)),
      streamNodeMap_(std::make_unique<detail::CameraNodeMap>(camera_->Nodes(), simcam::NodeMap::Stream)),
      delivery_(std::make_shared<detail::ImageDelivery>())
{
}

// The last handle gone leaves the camera idle for whoever lists it next; its handlers are dropped
// first, should acquisition refuse to end (the last handle dropped by a handler itself).
Camera::~Camera()
{
    {
        std::lock_guard<std::recursive_mutex> lock(delivery_->handlersMutex);
        delivery_->handlers.clear();
    }
    try {
        DeInit();
    } catch (const Exception&) {
        // A camera failing or gone while it is released has nothing more to give back.
    }
}

void Camera::Init()
{
    if (!camera_->Present())
        throw Exception(SPINNAKER_ERR_NOT_AVAILABLE, "Init: the camera has gone away");
    if (IsInitialized())
        return;
    detail::Check(camera_->Connect(), "Init");
    detail::Check(camera_->SetInitialised(true), "Init");
}

void Camera::DeInit()
{
    if (!IsInitialized())
        return;
    if (IsStreaming())
        EndAcquisition();
    detail::Check(camera_->SetInitialised(false), "DeInit");
    detail::Check(camera_->Disconnect(), "DeInit");
}

bool Camera::IsInitialized() const
{
    return camera_->Initialised();
}

bool Camera::IsValid() const
{
    return camera_->Present();
}

bool Camera::IsStreaming() const
{
    return camera_->Capturing();
}

void Camera::RequireInitialised() const
{
    if (!camera_->Present())
        throw Exception(SPINNAKER_ERR_NOT_AVAILABLE, "The camera has gone away");
    if (!camera_->Initialised())
        throw Exception(SPINNAKER_ERR_NOT_INITIALIZED, "The camera is not initialised");
}

void Camera::BeginAcquisition()
{
    RequireInitialised();
    delivery_->ResetBuffers();
    simcam::FrameCallback callback;
    if (delivery_->HasHandlers()) {
        // The simulated camera calls this only while it captures, so it is alive then.
        simcam::Camera* camera = camera_.get();
        callback = [delivery = delivery_, camera](const simcam::FramePtr& frame) {
            CountFrame(camera->Nodes(), *frame);
            delivery->Deliver(ImageOf(*frame));
        };
    }
    detail::Check(camera_->StartCapture(std::move(callback)), "BeginAcquisition");
}

void Camera::EndAcquisition()
{
    RequireInitialised();
    detail::Check(camera_->StopCapture(), "EndAcquisition");
}

ImagePtr Camera::GetNextImage(std::uint64_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    RequireInitialised();
    const bool limited = timeoutMs != EVENT_TIMEOUT_INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(timeoutMs, 1u << 30));
    for (;;) {
        auto wait = kRetrievalSlice;
        if (limited)
            wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                              std::chrono::milliseconds(0), kRetrievalSlice);
        simcam::FramePtr frame;
        const simcam::Status status = camera_->Retrieve(wait, frame);
        if (status == simcam::Status::Timeout) {
            if (limited && Clock::now() >= deadline)
                throw Exception(SPINNAKER_ERR_TIMEOUT, "GetNextImage: no image within the time-out");
            continue;
        }
        detail::Check(status, "GetNextImage");
        CountFrame(camera_->Nodes(), *frame);
        std::function<void()> release;
        if (!delivery_->TakeBuffer(release)) {
            camera_->Nodes().Increase(f::StreamBufferUnderrunCount, 1);
            continue;
        }
        ImagePtr image = ImageOf(*frame);
        image->releaseBuffer_ = std::move(release);
        return image;
    }
}

void Camera::RegisterEvent(ImageEvent& handler)
{
    std::lock_guard<std::recursive_mutex> lock(delivery_->handlersMutex);
    if (!delivery_->Registered(&handler))
        delivery_->handlers.push_back(&handler);
}

void Camera::UnregisterEvent(ImageEvent& handler)
{
    std::lock_guard<std::recursive_mutex> lock(delivery_->handlersMutex);
    auto& handlers = delivery_->handlers;
    handlers.erase(std::remove(handlers.begin(), handlers.end(), &handler), handlers.end());
}

GenApi::INodeMap& Camera::GetNodeMap() const
{
    return *nodeMap_;
}

GenApi::INodeMap& Camera::GetTLDeviceNodeMap() const
{
    return *deviceNodeMap_;
}

GenApi::INodeMap& Camera::GetTLStreamNodeMap() const
{
    return *streamNodeMap_;
}

std::string Camera::GetUniqueID() const
{
    return std::to_string(camera_->Spec().serial);
}

ImagePtr Camera::ImageOf(const simcam::Frame& frame)
{
    ImagePtr image = Image::Create(frame.region.width, frame.region.height, frame.region.offsetX, frame.region.offsetY,
                                   static_cast<PixelFormatEnums>(simcam::PixelFormatNodeValue(frame.format)), nullptr);
    std::memcpy(image->GetData(), frame.pixels.data(), std::min(frame.pixels.size(), image->GetBufferSize()));
    image->timeStamp_ = (frame.counter + 1) * kNanosecondsPerFrame;
    image->frameId_ = frame.counter;
    image->incomplete_ = frame.incomplete;
    image->status_ = frame.incomplete ? IMAGE_MISSING_PACKETS : IMAGE_NO_ERROR;
    return image;
}

} // namespace Spinnaker
