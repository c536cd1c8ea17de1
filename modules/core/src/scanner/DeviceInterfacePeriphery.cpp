// Files written on scanner commands: point-cloud text and TIFF files, the Z map, the camera image
// and the service container.
#include <cstdio>
#include <ctime>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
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

} // namespace

std::optional<int> DeviceInterface::peripheryWrite(SetCmds id, const std::string& value)
{
    switch (id) {
    case SetCmds::SavePointCloud:
        savePointCloud(value, pointCloudFormat_.Get().find("NN") == std::string::npos);
        return 0;
    case SetCmds::SaveCameraImage:
        saveCameraImage(value);
        return 0;
    case SetCmds::SaveZMap:
        saveZMap(value);
        return 0;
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

void DeviceInterface::savePointCloud(const std::string& path, bool writeInvalid)
{
    const auto cloud = pointCloud_.Get();
    if (!cloud)
        return;
    const std::string format = pointCloudFormat_.Get();
    const bool withIntensity = format.find('I') != std::string::npos;
    const bool withConfidence = format.find('C') != std::string::npos;
    // The confidences of the cloud itself, whether or not a stack was triggered or loaded.
    const cv::Mat confidences = withConfidence ? PerPoint(cloud->GetConfidences(), *cloud, CV_32F) : cv::Mat();
    const cv::Mat intensities = withIntensity ? Intensities(*cloud) : cv::Mat();
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        return;
    const qor::PointTextColumns columns{ColumnOf<std::uint16_t>(intensities), ColumnOf<float>(confidences)};
    qor::PointTextWriter(*cloud, TextFileLayout(format, writeInvalid), columns).Write(out);
    out.flush();
}

void DeviceInterface::saveTIFF(const std::string& path)
{
    // The point cloud's own TIFF writer, in this process.
    if (const auto cloud = pointCloud_.Get())
        cloud->Save(path, qor::TIF);
}

void DeviceInterface::saveZMap(const std::string& path)
{
    const auto stack = loadedStack_.Get();
    if (!stack)
        return;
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
    cv::Mat depth(height, width, CV_64F);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            depth.at<double>(y, x) = cloud->GetPoint(static_cast<long long>(y) * width + x).z;
    cv::Mat image;
    undistorted(depth).convertTo(image, CV_16U, 1.0, 0.0);
    cv::imwrite(path, image);
}

void DeviceInterface::saveCameraImage(const std::string& path)
{
    const cv::Mat image = cameraImage_.Get();
    if (!image.empty())
        cv::imwrite(path, image);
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
