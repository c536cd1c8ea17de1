// Files written on scanner commands: point-cloud text and TIFF files, the Z map, the camera image
// and the service container.
#include <cstdio>
#include <ctime>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "core/ExceptionImpl.h"
#include "core/FrameImpl.h"
#include "qor/IImageStack.h"
#include "qor/IPointCloud.h"
#include "qor/IPointCloudProcessor.h"
#include "reconstruction/PointTextWriter.h"
#include "scanner/DeviceInterface.h"
#include "scanner/SaveFileName.h"

namespace {

// One value per point of the cloud from an image of the cloud's size; empty when there is no such
// image, so the column stays empty rather than reading past the image.
cv::Mat PerPoint(const cv::Mat& image, const qor::IPointCloud& cloud, int type)
{
    if (image.empty() || image.total() != std::size_t(cloud.GetWidth()) * cloud.GetHeight())
        return cv::Mat();
    cv::Mat values;
    image.reshape(1, 1).convertTo(values, type);
    return values;
}

cv::Mat Intensities(const qor::IPointCloud& cloud)
{
    const qor::IFramePtr texture = cloud.GetTexture();
    const auto* frame = dynamic_cast<const qor::FrameImpl*>(texture.get());
    return frame ? PerPoint(frame->GetMat(false), cloud, CV_16U) : cv::Mat();
}

// The text file's lines: a field per letter of the format, each followed by a tab; points with
// z below 0 are left out unless invalid points are written (a NaN z is not below 0).
qor::PointTextLayout TextFileLayout(const std::string& format, bool writeInvalid)
{
    return {format, true, [](const qor::Point3d& point) { return !(point.z < 0); },
            writeInvalid ? qor::UnmeasuredPoint::Written : qor::UnmeasuredPoint::LeftOut};
}

template <class Value> const Value* ColumnOf(const cv::Mat& values)
{
    return values.empty() ? nullptr : values.ptr<Value>();
}

// The service container's name: order and serial number come from the board's factory settings,
// so they are held to what may be part of a file name.
std::string ContainerFileName(const std::string& orderNumber, const std::string& serialNumber, const std::tm& time)
{
    RequireSafeFileNameParts(orderNumber, serialNumber);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.2d%.2d%.2d_%.2d%.2d%.2d", time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
                  time.tm_hour, time.tm_min, time.tm_sec);
    return orderNumber + "_" + serialNumber + "_Container_" + stamp + ".bin";
}

// The answer of a save whose source (current point cloud, camera image) is not there yet.
constexpr int kNoSource = -1000;

// The z of every camera pixel: a cloud computed on a reduced grid gives each pixel the point of
// the block the pixel lies in.
cv::Mat DepthOnCameraGrid(const qor::IPointCloud& cloud, int width, int height)
{
    const int columns = static_cast<int>(cloud.GetWidth());
    const int rows = static_cast<int>(cloud.GetHeight());
    if (columns <= 0 || rows <= 0)
        throw qor::ExceptionImpl("The point cloud has no points");
    cv::Mat depth(rows, columns, CV_64F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            depth.at<double>(y, x) = cloud.GetPoint(static_cast<long long>(y) * columns + x).z;
    if (depth.size() == cv::Size(width, height))
        return depth;
    cv::Mat onCameraGrid;
    cv::resize(depth, onCameraGrid, cv::Size(width, height), 0.0, 0.0, cv::INTER_NEAREST);
    return onCameraGrid;
}

} // namespace

std::optional<int> DeviceInterface::peripheryWrite(SetCmds id, const std::string& value)
{
    switch (id) {
    case SetCmds::SavePointCloud:
        return savePointCloud(value, pointCloudFormat_.Get().find("NN") == std::string::npos);
    case SetCmds::SaveCameraImage:
        return saveCameraImage(value);
    case SetCmds::SaveZMap:
        return saveZMap(value);
    case SetCmds::SaveTIFF:
        saveTIFF(value);
        return 0;
    case SetCmds::SetAutoExposure:
        return autoExposure();
    case SetCmds::AnalyzeFading:
        return analyzeLEDFading();
    default:
        return std::nullopt;
    }
}

int DeviceInterface::savePointCloud(const std::string& path, bool writeInvalid)
{
    const auto cloud = pointCloud_.Get();
    if (!cloud)
        return kNoSource;
    const std::string format = pointCloudFormat_.Get();
    const bool withIntensity = format.find('I') != std::string::npos;
    const bool withConfidence = format.find('C') != std::string::npos;
    // The confidences of the cloud itself, whether or not a stack was triggered or loaded.
    const cv::Mat confidences = withConfidence ? PerPoint(cloud->GetConfidences(), *cloud, CV_32F) : cv::Mat();
    const cv::Mat intensities = withIntensity ? Intensities(*cloud) : cv::Mat();
    const qor::PointTextColumns columns{ColumnOf<std::uint16_t>(intensities), ColumnOf<float>(confidences)};
    return SaveCommandAnswer(qor::SaveStream(path, std::ios::openmode(), [&](std::ofstream& out) {
        qor::PointTextWriter(*cloud, TextFileLayout(format, writeInvalid), columns).Write(out);
    }));
}

void DeviceInterface::saveTIFF(const std::string& path)
{
    // The point cloud's own TIFF writer, in this process.
    if (const auto cloud = pointCloud_.Get())
        cloud->Save(path, qor::TIF);
}

int DeviceInterface::saveZMap(const std::string& path)
{
    const auto stack = loadedStack_.Get();
    if (!stack)
        return 0; // nothing to map
    const qor::IFramePtr first = stack->Frame(0)->Get8Bit();
    const int width = static_cast<int>(first->GetWidth());
    const int height = static_cast<int>(first->GetHeight());
    auto cloud = pointCloud_.Get();
    if (!cloud) {
        if (!processor_)
            throw qor::ExceptionImpl("No point cloud processor");
        cloud = processor_->Process(stack, Device()->GetSettings());
        pointCloud_.Set(cloud);
    }
    cv::Mat image;
    undistorted(DepthOnCameraGrid(*cloud, width, height)).convertTo(image, CV_16U, 1.0, 0.0);
    return SaveCommandAnswer(SaveImageFile(path, image));
}

int DeviceInterface::saveCameraImage(const std::string& path)
{
    const cv::Mat image = cameraImage_.Get();
    if (image.empty())
        return kNoSource;
    return SaveCommandAnswer(SaveImageFile(path, image));
}

void DeviceInterface::saveImageStackContainer(const std::string& directory)
{
    const auto stack = loadedStack_.Get();
    if (!stack)
        return; // nothing to put first in the container
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const auto device = Device();
    const auto settings = device->GetSettings();
    const std::string name = ContainerFileName(settings->GetUserSetting("general", "ordernumber", true),
                                               settings->GetUserSetting("general", "serialnumber", true), local);
    const std::string path = directory.empty() ? name : directory + "/" + name;
    std::string userText, factoryText;
    device->GetInfo(userText, "XML");
    device->GetInfo(factoryText, "XMLexpert");
    stack->Save(path);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << userText << factoryText;
}
