// Camera images into the caller's buffer, and the frame wait of the automatic exposure.
#include <algorithm>
#include <cstring>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/ExceptionImpl.h"
#include "core/system_logger.h"
#include "qor/IImageStack.h"
#include "scanner/DeviceInterface.h"

namespace {

constexpr std::chrono::milliseconds kPollSlice{5};

// The n bytes of the frame's 8-bit version as a height x width matrix of its own; zero where the
// frame holds fewer bytes.
cv::Mat EightBitImage(const qor::IFrame& frame)
{
    const qor::IFramePtr eight = frame.Get8Bit();
    cv::Mat image = cv::Mat::zeros(int(frame.GetHeight()), int(frame.GetWidth()), CV_8U);
    std::memcpy(image.data, eight->GetData(), std::min<std::size_t>(image.total(), eight->GetDataSize()));
    return image;
}

} // namespace

int DeviceInterface::GetCameraImage(void* handle, void* buffer, int size, const std::string& /*mode*/)
{
    try {
        if (const int refused = refuseOutput(handle, false))
            return refused;
        if (!buffer)
            return -11;
        const auto stack = offlineMode_ ? loadedStack_.Get() : nullptr;
        qor::IFramePtr frame;
        if (stack) {
            frame = nextOfflineFrame(*stack);
            if (!frame)
                return -1000; // an empty entry of the stack
        } else {
            frame = waitForCameraFrame();
            if (!frame)
                return -6;
        }
        return deliverCameraImage(*frame, buffer, size);
    } catch (const std::exception& error) {
        errorHandler(error);
        return -1000;
    }
}

qor::IFramePtr DeviceInterface::nextOfflineFrame(const qor::IImageStack& stack)
{
    const std::uint32_t frames = stack.Size();
    // A stack shorter than the counter's position starts again at its first frame.
    const std::uint32_t index = offlineImageIndex_ < frames ? offlineImageIndex_.load() : 0;
    qor::IFramePtr frame = stack.Frame(index);
    offlineImageIndex_ = index + 1 < frames ? index + 1 : 0;
    return frame;
}

qor::IFramePtr DeviceInterface::waitForCameraFrame()
{
    qor::IFramePtr frame;
    if (frameGetter_.getData(frame))
        return frame;
    auto budget = cameraFrameWait_;
    bool taken = false;
    while (!taken && budget.count() > 0) {
        taken = frameGetter_.getData(frame);
        std::this_thread::sleep_for(kPollSlice);
        budget -= kPollSlice;
    }
    // A frame taken in the poll that used up the budget comes too late.
    return budget.count() > 0 ? frame : nullptr;
}

int DeviceInterface::deliverCameraImage(const qor::IFrame& frame, void* buffer, int size)
{
    const std::int64_t pixels = std::int64_t(frame.GetWidth()) * frame.GetHeight();
    if (pixels > size)
        return -13;
    cv::Mat image = EightBitImage(frame);
    if (distortionMode_ == 1)
        image = undistorted(image);
    std::memcpy(buffer, image.data, static_cast<std::size_t>(pixels));
    cameraImage_.Set(image);
    return 0;
}

int DeviceInterface::getNextFrame(const int& timeoutMs, const unsigned& minDeltaMs, const unsigned long& lastTimeMs,
                                  qor::IFramePtr& frame, unsigned long& timeMs)
{
    int budget = timeoutMs;
    do {
        if (frameGetter_.getData(frame)) {
            timeMs = static_cast<unsigned long>(FrameGetter::FrameTimeMs(*frame));
            if (static_cast<std::int64_t>(timeMs) - static_cast<std::int64_t>(lastTimeMs) >=
                static_cast<std::int64_t>(minDeltaMs)) {
                std::this_thread::sleep_for(kPollSlice);
                if (budget > kPollSlice.count())
                    return 0;
                break;
            }
        }
        budget -= static_cast<int>(kPollSlice.count());
        std::this_thread::sleep_for(kPollSlice);
    } while (budget > 0);
    SystemLogger::getInstance().writeLogFormat(LOG_INFO, "Command timeout");
    return -6;
}

cv::Mat DeviceInterface::undistorted(const cv::Mat& image)
{
    cv::Mat cameraMatrix, distortion;
    {
        const std::lock_guard<std::mutex> lock(calibrationMutex_);
        cameraMatrix = cameraMatrix_;
        distortion = distortion_;
    }
    // The image library does not check an empty camera matrix (before a sensor database was
    // loaded) and would read past it.
    if (cameraMatrix.rows != 3 || cameraMatrix.cols != 3 || distortion.total() != 4)
        throw qor::ExceptionImpl("No camera calibration for the undistortion");
    cv::Mat mapX, mapY, result;
    cv::initUndistortRectifyMap(cameraMatrix, distortion, cv::Mat(), cameraMatrix, image.size(), CV_32FC1, mapX, mapY);
    cv::remap(image, result, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    return result;
}
