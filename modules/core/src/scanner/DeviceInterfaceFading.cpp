// LED fading analysis: for each LED power from the maximum down, the mean brightness of 80 live
// frames over the time since acquisition started, appended to the analysis file.
#include <chrono>
#include <fstream>
#include <locale>
#include <thread>
#include <vector>

#include "core/FrameImpl.h"
#include "core/system_logger.h"
#include "device/DeviceImpl.h"
#include "scanner/DeviceInterface.h"

namespace {

constexpr int kFramesPerLevel = 80;
constexpr int kPowerStep = 2;
constexpr std::chrono::milliseconds kPollSlice{1};

SystemLogger& Log()
{
    return SystemLogger::getInstance();
}

struct TimedFrame {
    qor::IFramePtr frame;
    std::int64_t timeMs;
};

void AppendLevel(const std::string& path, int power, const std::vector<TimedFrame>& frames)
{
    std::ofstream out(path, std::ios::app);
    if (!out)
        return; // not reported: the sweep goes on
    out.imbue(std::locale::classic());
    out << "LED Power: " << power << "\n"
        << "time \t avgIntensity: \n";
    const auto& first = *frames.front().frame;
    const double pixels = double(first.GetWidth()) * first.GetHeight();
    for (const TimedFrame& each : frames) {
        const cv::Mat image = dynamic_cast<const qor::FrameImpl&>(*each.frame).GetMat(true);
        out << each.timeMs << "\t" << cv::sum(image)[0] / pixels << "\n";
    }
}

} // namespace

int DeviceInterface::analyzeLEDFading()
{
    const auto settings = Device()->GetSettings();
    const int minPower = std::stoi(settings->GetUserSetting("settings:ledpower", "min", false));
    const int maxPower = std::stoi(settings->GetUserSetting("settings:ledpower", "max", false));
    const int dlpcTime =
        std::stoi(settings->GetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", true));
    Log().writeLogFormat(LOG_INFO, "AnalyzeFading");
    Log().writeLogFormat(LOG_INFO, "dlpcTime: %i", dlpcTime);
    // The sweep starts and stops the continuous grabber itself: a running acquisition, of stack
    // mode too, is stopped before the mode changes, so no grabber is left running untracked.
    if (acquisitionRunning_)
        stopAcquisition();
    handleWriteCommand(SetCmds::SetCameraMode, "0");
    const auto frameWait = std::chrono::milliseconds(peripheryTiming_.frameWaitMs);
    for (int power = maxPower; power >= minPower; power -= kPowerStep) {
        DeviceBase(Device()).SendSerialPort(qor::SerialPort::Command::SetLEDOff, "");
        handleWriteCommand(SetCmds::SetLEDPower, std::to_string(power));
        startAcquisition();
        const auto start = std::chrono::steady_clock::now();
        auto lastFrame = start;
        std::vector<TimedFrame> frames;
        // Each frame must come within the frame wait of the one before, so a camera that stops
        // delivering ends the analysis.
        while (int(frames.size()) < kFramesPerLevel && std::chrono::steady_clock::now() - lastFrame <= frameWait) {
            qor::IFramePtr frame;
            if (!frameGetter_.getData(frame)) {
                std::this_thread::sleep_for(kPollSlice);
                continue;
            }
            lastFrame = std::chrono::steady_clock::now();
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(lastFrame - start);
            frames.push_back({frame, static_cast<std::int64_t>(elapsed.count())});
            Log().writeLogFormat(LOG_INFO, "Got Frame %i", static_cast<int>(frames.size()));
        }
        stopAcquisition();
        Log().writeLogFormat(LOG_INFO, "Frames got %i", static_cast<int>(frames.size()));
        if (int(frames.size()) < kFramesPerLevel)
            return -6;
        AppendLevel(fadingAnalysisPath_, power, frames);
    }
    return 0;
}
