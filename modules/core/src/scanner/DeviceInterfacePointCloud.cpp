// Point clouds into the caller's buffers.
#include <algorithm>
#include <cstring>

#include "Mirelta3D.h"
#include "core/ExceptionImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/system_logger.h"
#include "qor/IPointCloud.h"
#include "qor/IPointCloudProcessor.h"
#include "qor/ISensorDB.h"
#include "reconstruction/PointCloudImpl.h"
#include "scanner/DeviceInterface.h"
#include "scanner/NumberText.h"
#include "scanner/TickCount.h"
#include "settings/SensorSettingsImpl.h"

namespace {

constexpr std::int64_t kXyzBytes = 3 * sizeof(double);
constexpr std::int64_t kIntensityBytes = sizeof(unsigned short);
constexpr std::int64_t kConfidenceBytes = sizeof(float);
constexpr std::uint32_t kNormalMode = 1;
constexpr std::uint32_t kConfidenceMode = 2;

SystemLogger& Log()
{
    return SystemLogger::getInstance();
}

// Bytes per point of the coordinates and, when given, the intensities.
std::int64_t XyzAndIntensityBytes(const PointCloudBuffers& buffers)
{
    return kXyzBytes + (buffers.intensity ? kIntensityBytes : 0);
}

// The values of an image on the cloud's grid: point (row, column) takes the pixel at (row * fy,
// column * fx), fx and fy being how many times the image covers the grid (a cloud reduced by a
// filter keeps the full-size texture and confidences). Zero everywhere when there is no image of
// the grid's size or larger, so nothing is read or written past either.
template <class Value>
void CopyOnGrid(const cv::Mat& image, std::uint32_t width, std::uint32_t height, Value* destination)
{
    const std::size_t points = std::size_t(width) * height;
    if (image.empty() || image.elemSize() != sizeof(Value) || std::uint32_t(image.cols) < width ||
        std::uint32_t(image.rows) < height) {
        std::fill_n(destination, points, Value{});
        return;
    }
    const int fx = image.cols / int(width);
    const int fy = image.rows / int(height);
    if (fx == 1 && fy == 1 && image.isContinuous() && std::uint32_t(image.cols) == width) {
        std::memcpy(destination, image.data, points * sizeof(Value));
        return;
    }
#pragma omp parallel for schedule(static)
    for (int row = 0; row < int(height); ++row) {
        const Value* source = image.ptr<Value>(row * fy);
        Value* target = destination + std::size_t(row) * width;
        for (std::uint32_t column = 0; column < width; ++column)
            target[column] = source[column * fx];
    }
}

// The texture's 16-bit pixels as an image; empty when the cloud has no 16-bit texture.
cv::Mat TextureImage(const qor::IFramePtr& texture)
{
    if (!texture || texture->GetBitsPerPixel() != 16 ||
        texture->GetDataSize() < std::size_t(texture->GetWidth()) * texture->GetHeight() * 2)
        return cv::Mat();
    return cv::Mat(int(texture->GetHeight()), int(texture->GetWidth()), CV_16U, const_cast<void*>(texture->GetData()));
}

void CopyPointCloud(const qor::IPointCloud& cloud, const PointCloudBuffers& buffers, bool withConfidence)
{
    cloud.GetDataBuffer2(const_cast<PointCloudBuffers*>(&buffers));
    const std::uint32_t width = cloud.GetWidth();
    const std::uint32_t height = cloud.GetHeight();
    if (buffers.intensity) {
        // The processor's clouds lend their texture: its pixels are copied out here, so no copy of
        // the whole frame is made first.
        const auto* own = dynamic_cast<const qor::PointCloudImpl*>(&cloud);
        const qor::IFramePtr texture = own ? own->SharedTexture() : cloud.GetTexture();
        CopyOnGrid(TextureImage(texture), width, height, buffers.intensity);
    }
    if (withConfidence && buffers.confidence)
        CopyOnGrid(cloud.GetConfidences(), width, height, buffers.confidence);
}

} // namespace

int DeviceInterface::GetPointcloud(void* handle, void* buffers, int size, const std::string& mode)
{
    Log().writeLogFormat(LOG_INFO, "GetPointcloud Buffer size in bytes %d", size);
    const auto device = Device();
    const auto settings = device ? std::dynamic_pointer_cast<qor::SensorSettingsImpl>(device->GetSettings()) : nullptr;
    const bool multiExposure = settings && settings->GetBool("CameraSettings:MultiExposureEnabled");
    const std::uint32_t start = GetTickCount();
    selectOutputMode(mode);
    int result = -1000;
    try {
        result = makePointCloud(handle, buffers, size, multiExposure);
    } catch (const std::exception& error) {
        errorHandler(error);
    }
    Log().writeLogFormat(LOG_INFO, "GetPointcloud - processing time: %d - return: %d ",
                         static_cast<int>(GetTickCount() - start), result);
    return result;
}

void DeviceInterface::selectOutputMode(const std::string& mode)
{
    // The C API passes a null mode as "XYZI"; any other text, the empty one included, asks for
    // confidences.
    const bool normal = mode == "XYZI";
    outputMode_ = normal ? kNormalMode : kConfidenceMode;
    if (processor_)
        processor_->SetConfidenceComputation(!normal);
    Log().writeLogFormat(LOG_INFO, normal ? "Normal Mode" : "Confidence Mode");
}

int DeviceInterface::makePointCloud(void* handle, void* buffers, int size, bool multiExposure)
{
    if (const int refused = refuseOutput(handle, true))
        return refused;
    const auto settings = Device()->GetSettings();
    if (!settings->SensorDatabase()->Loaded())
        return -105;
    const auto* record = static_cast<const PointCloudBuffers*>(buffers);
    if (!record || !record->xyz)
        return -11;
    if (resetBufferPending_)
        resetPointCloudBuffer(buffers, size);
    const auto stack = stackToProcess(multiExposure);
    if (!stack)
        return -102;
    if (!processor_)
        throw qor::ExceptionImpl("No point cloud processor");
    const auto cloud = processor_->Process(stack, settings);
    pointCloud_.Set(cloud);
    const std::int64_t points = std::int64_t(cloud->GetWidth()) * cloud->GetHeight();
    const bool withConfidence = outputMode_ == kConfidenceMode;
    const std::int64_t confidenceBytes = withConfidence && record->confidence ? kConfidenceBytes : 0;
    if (points * (XyzAndIntensityBytes(*record) + confidenceBytes) > size)
        return -13;
    CopyPointCloud(*cloud, *record, withConfidence);
    return 0;
}

std::shared_ptr<qor::IImageStack> DeviceInterface::stackToProcess(bool multiExposure)
{
    if (multiExposure)
        return hdrStack_.Get();
    if (offlineMode_)
        return loadedStack_.Get();
    // The oldest queued stack is consumed even when its processing fails.
    return stackQueue_.Update([](std::deque<std::shared_ptr<qor::IImageStack>>& queue) {
        std::shared_ptr<qor::IImageStack> oldest;
        if (!queue.empty()) {
            oldest = std::move(queue.front());
            queue.pop_front();
        }
        return oldest;
    });
}

int DeviceInterface::refuseOutput(void* handle, bool stackOutput) const
{
    if (!IsOwnHandle(handle))
        return -2;
    if (!ConnectedOrOffline())
        return -4;
    if (Status() & StatusOverheated)
        return -5;
    if ((stackMode_ == 1) != stackOutput)
        return -32;
    return 0;
}

void DeviceInterface::resetPointCloudBuffer(void* buffers, int size)
{
    resetBufferPending_ = false;
    const std::uint32_t mode = outputMode_;
    if (mode != kNormalMode && mode != kConfidenceMode)
        return;
    const auto roiSide = [this](SetCmds write) {
        return std::int64_t(
            LeadingInteger(properties_.Property(*PropertyModel::PropertyOfWrite(write)).current).value_or(0));
    };
    const std::int64_t points = roiSide(SetCmds::SetRoi1Width) * roiSide(SetCmds::SetRoi1Height);
    if (points < 1)
        return;
    const auto& record = *static_cast<const PointCloudBuffers*>(buffers);
    const std::int64_t baseBytes = points * XyzAndIntensityBytes(record);
    const bool confidenceFits = record.confidence && baseBytes + points * kConfidenceBytes <= size;
    // In confidence mode a given confidence buffer must fit as well; in normal mode it is reset
    // only when it fits.
    const bool baseFits = baseBytes <= size && (mode == kNormalMode || !record.confidence || confidenceFits);
    const std::size_t n = static_cast<std::size_t>(points);
    if (baseFits) {
        for (std::size_t i = 0; i < n; ++i) {
            record.xyz[3 * i] = 0.0;
            record.xyz[3 * i + 1] = 0.0;
            record.xyz[3 * i + 2] = -1.0;
        }
        if (record.intensity)
            std::fill_n(record.intensity, n, static_cast<unsigned short>(0));
    }
    if (confidenceFits)
        std::fill_n(record.confidence, n, 0.0f);
}
