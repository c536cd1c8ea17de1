// Automatic exposure: exposure time and gain from the intensity histogram of live frames,
// restricted to the LED-lit pixels on sensors newer than hardware 3.5.2.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "core/FrameImpl.h"
#include "core/system_logger.h"
#include "device/DeviceImpl.h"
#include "scanner/DeviceInterface.h"
#include "scanner/TickCount.h"

namespace {

// Limits the darkening steps. Steps 0 to 11 may each correct and measure again; if step 12 still
// finds overexposure, the run ends with -1000.
constexpr unsigned short kMaxSteps = 12;
// The 16-bit range is split into 4096 bins of 16 values each, so bin 3277 begins at 52432, about
// 80% of full scale, and bin 4091 at 65456.
constexpr int kBins = 4096;
constexpr int kBrightBin = 3277;    // bins from here on are bright
constexpr int kSaturatedBin = 4091; // bins from here on are saturated
constexpr int kHardwareWithLedMask = 352;
constexpr int kWideCamera = 2448;

SystemLogger& Log()
{
    return SystemLogger::getInstance();
}

void SleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

cv::Mat SixteenBit(const qor::IFramePtr& frame)
{
    // The cast to a reference throws for a frame of another class instead of giving a null
    // pointer.
    return dynamic_cast<const qor::FrameImpl&>(*frame).GetMat(true);
}

// "3.5.2" gives 352.
int HardwareVersion(const qor::ISettings& settings)
{
    std::string text = settings.GetUserSetting("general:hardwareversion", "general", true);
    text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
    return std::stoi(text);
}

// Measures taken from one histogram. The fractions are relative to the counted pixels, which are
// the masked ones if there is a mask; a topBin of 0 means that no bin qualified.
struct HistogramFigures {
    std::uint32_t total = 0;
    std::uint16_t topBin = 0;
    double brightFraction = 0;
    double saturatedFraction = 0;
};

// Fills the figures, or returns -1000 for an empty histogram before anything is divided by its
// total.
int getHistogramCoefficients(const cv::Mat& histogram, HistogramFigures& figures)
{
    float bright = 0, saturated = 0;
    figures.total = 0;
    for (int bin = 0; bin < kBins; ++bin) {
        const float count = histogram.at<float>(bin);
        figures.total += static_cast<std::uint32_t>(count);
        if (bin >= kBrightBin)
            bright += count;
        if (bin >= kSaturatedBin)
            saturated += count;
    }
    if (figures.total == 0)
        return -1000;
    figures.brightFraction = bright / figures.total;
    figures.saturatedFraction = saturated / figures.total;
    // The top bin is found by adding counts from the brightest bin down until they exceed one
    // percent, so a few hot pixels do not decide it. With 1000000 pixels, it is the bin where the
    // sum first passes 10000. Bin 0 is left out because computeExposureFactor divides by the
    // result.
    const std::uint32_t onePercent = figures.total / 100;
    double sum = 0;
    figures.topBin = 0;
    for (int bin = kBins - 1; bin >= 1; --bin) {
        sum += histogram.at<float>(bin);
        if (sum > onePercent) {
            figures.topBin = static_cast<std::uint16_t>(bin);
            break;
        }
    }
    return 0;
}

// Above 1 underexposed, below 1 overexposed; infinite when no bin gives a measure (the correction
// then brightens as far as the limits allow).
float computeExposureFactor(const cv::Mat& histogram, const HistogramFigures& figures)
{
    const double infinite = std::numeric_limits<double>::infinity();
    const double byTopBin = figures.topBin ? double(kBins) / figures.topBin : infinite;
    if (figures.brightFraction < double(0.1f)) {
        // The number of pixels missing from a bright share of 10%. With 100000 pixels and 4%
        // bright, about 6000 are missing; if the sum downwards from bin 3276 passes that at bin
        // 1638, a factor of about 2 lifts them to the bright limit.
        const double target = figures.total * (double(0.1f) - figures.brightFraction);
        double sum = 0, byTarget = infinite;
        for (int bin = kBrightBin - 1; bin >= 1; --bin) {
            sum += histogram.at<float>(bin);
            if (sum > target) {
                byTarget = double(kBrightBin) / bin;
                break;
            }
        }
        return static_cast<float>(std::max(byTarget, byTopBin));
    }
    // Only this branch gives a factor below 1. A bright share of 11 to 12% gives 0.9, up to 20%
    // gives 0.3, and more gives 0, which applyExposureCorrection takes as a reset to the minimum
    // exposure.
    if (figures.saturatedFraction > 0.015 && figures.brightFraction > double(0.11f)) {
        if (figures.brightFraction < double(0.12f))
            return 0.9f;
        return figures.brightFraction < double(0.2f) ? 0.3f : 0.0f;
    }
    return static_cast<float>(byTopBin);
}

} // namespace

// Runs the measurement on live single frames and then restores the camera mode and acquisition
// state found at the start. Returns 0 on success, -4 when neither connected nor offline, -5 when
// overheated, -6 without a usable frame, and -1000 for other failures, exceptions included.
int DeviceInterface::autoExposure()
{
    const std::uint32_t start = GetTickCount();
    Log().writeLogFormat(LOG_INFO, "Start AutoExposure <--------[Start]---------->");
    const std::uint32_t status = Status();
    if ((status & (StatusConnected | StatusOffline)) == 0)
        return -4;
    if (status & StatusOverheated)
        return -5;
    // The search starts from zero gain, so gain is added only when the longest exposure is not
    // enough.
    handleWriteCommand(SetCmds::SetGain, "0");
    const bool wasRunning = acquisitionRunning_;
    const bool wasStackMode = stackMode_ == 1;
    int result = -1000;
    try {
        // Inside the guarded part: a camera that fails to start still gets mode and acquisition back.
        if (wasStackMode) {
            if (wasRunning)
                stopAcquisition();
            // Switched between stop and start, because both choose their grabber by the current
            // mode.
            handleWriteCommand(SetCmds::SetCameraMode, "0");
            startAcquisition();
        } else if (!wasRunning) {
            startAcquisition();
        }
        // Reference time for the first measurement: getNextFrame accepts only frames at least
        // delayMs newer than this.
        unsigned long lastTimeMs = static_cast<unsigned long>(frameGetter_.getLastFrameTimeMs());
        unsigned delayMs = 0;
        if (peripheryTiming_.settlingDelayMs) {
            delayMs = *peripheryTiming_.settlingDelayMs;
        } else {
            const double maxExposure =
                std::stod(properties_.Property(*PropertyModel::PropertyOfWrite(SetCmds::SetExposureTime)).max);
            const int width = std::stoi(Device()->GetSettings()->GetUserSetting("general", "pixel_x_max", true));
            // One and a half times the longest exposure, converted from microseconds to
            // milliseconds, plus a margin that depends on the sensor width. A limit of 40000 gives
            // 60 + 100 = 160 ms, or 360 ms above 2448 pixels.
            delayMs = static_cast<unsigned>(maxExposure * 1.5 / 1000 + (width > kWideCamera ? 300 : 100));
        }
        SleepMs(delayMs);
        // Starts empty and is passed through all steps, so a mask once accepted is reused without
        // switching the LED off again.
        cv::Mat mask;
        result = computeAutoExposure(kMaxSteps, delayMs, lastTimeMs, mask, 0);
    } catch (const std::exception& error) {
        // A failed run is reported as one; the mode and acquisition are restored all the same.
        errorHandler(error);
    }
    if (!wasStackMode && !wasRunning)
        stopAcquisition();
    // Single-frame acquisition has to end before the mode returns to stacks; stacks are started
    // again only if they were running before.
    if (wasStackMode) {
        stopAcquisition();
        handleWriteCommand(SetCmds::SetCameraMode, "1");
        if (wasRunning)
            startAcquisition();
    }
    Log().writeLogFormat(LOG_INFO, "Auto Exposure Finished - processing time: %d - return: %d",
                         static_cast<int>(GetTickCount() - start), result);
    return result;
}

// One step: measure a frame, derive a factor, correct, and call itself again unless finished. A
// brightening correction is final and is not measured again, whereas a darkening one is repeated
// until its effect is within 2%.
int DeviceInterface::computeAutoExposure(const unsigned short& maxSteps, const unsigned int& delayMs,
                                         unsigned long& lastTimeMs, cv::Mat& mask, unsigned short step)
{
    Log().writeLogFormat(LOG_INFO, "compute AutoExposure <----------[!]");
    qor::IFramePtr frame;
    unsigned long frameTimeMs = 0;
    if (getNextFrame(peripheryTiming_.frameWaitMs, delayMs, lastTimeMs, frame, frameTimeMs) != 0)
        return -6;
    const cv::Mat image = SixteenBit(frame);
    const int hardware = HardwareVersion(*Device()->GetSettings());
    if (hardware > kHardwareWithLedMask && mask.empty()) {
        // The call moves frameTimeMs on to the time of the dark frame, so the next step cannot
        // measure a frame taken before the LED was back on.
        if (const int masked = generateHDDiffMask(image, delayMs, frameTimeMs, mask))
            return masked;
    }
    cv::Mat histogram;
    const int channels[] = {0};
    const int bins[] = {kBins};
    const float range[] = {0.0f, 65536.0f};
    const float* ranges[] = {range};
    // An empty mask makes calcHist count all pixels. The upper end of the range is exclusive,
    // hence 65536 to include 65535.
    cv::calcHist(&image, 1, channels, mask, histogram, 1, bins, ranges, true, false);
    // Without a mask, bins of 25 pixels or fewer are set to zero, so sparse noise does not count
    // towards the total or the top bin.
    if (hardware <= kHardwareWithLedMask)
        cv::threshold(histogram, histogram, 25.0, 0.0, cv::THRESH_TOZERO);
    HistogramFigures figures;
    if (getHistogramCoefficients(histogram, figures) != 0)
        return -1000;
    float factor = computeExposureFactor(histogram, figures);
    // Decided before the correction, because applyExposureCorrection overwrites the factor with
    // the change actually made.
    const bool lastStep = factor >= 1.0f;
    if (!lastStep && step >= maxSteps)
        return -1000;
    applyExposureCorrection(factor);
    // When the exposure is already at its minimum, the change made is 1, and the run ends here
    // with 0 rather than using up the remaining steps.
    if (lastStep || std::fabs(factor - 1.0f) <= 0.02f)
        return 0;
    SleepMs(delayMs);
    return computeAutoExposure(maxSteps, delayMs, frameTimeMs, mask, static_cast<unsigned short>(step + 1));
}

// Marks the pixels lit by the LED by comparing the lit image with one taken while the LED is off.
// Returns -6 if no dark frame arrives; a discarded mask still returns 0.
int DeviceInterface::generateHDDiffMask(const cv::Mat& litImage, const unsigned int& delayMs, unsigned long& lastTimeMs,
                                        cv::Mat& mask)
{
    qor::DeviceImpl& device = DeviceBase(Device());
    device.SendSerialPort(qor::SerialPort::Command::SetLEDOff, "");
    const unsigned wait = std::max(delayMs, 200u);
    SleepMs(wait);
    qor::IFramePtr frame;
    unsigned long darkTimeMs = 0;
    const int got = getNextFrame(peripheryTiming_.frameWaitMs, wait, lastTimeMs, frame, darkTimeMs);
    // Sent before the result is checked, so the LED is switched on again when no frame came.
    device.SendSerialPort(qor::SerialPort::Command::SetLEDOn, "");
    if (got != 0)
        return -6;
    lastTimeMs = darkTimeMs;
    const cv::Mat dark = SixteenBit(frame);
    cv::Mat diff;
    cv::subtract(litImage, dark, diff); // saturates at 0
    // Half the mean difference: with a mean of 800, pixels that gained more than 400 count as lit.
    const auto threshold = static_cast<std::uint16_t>(0.5 * cv::sum(diff)[0] / double(diff.total()));
    cv::Mat lit = diff > threshold; // 255 where lit
    mask = lit / 255;
    const float ratio = static_cast<float>(cv::countNonZero(mask)) / float(dark.total());
    if (ratio < 0.05f) {
        // With less than 5% lit pixels, the empty mask makes this step's histogram use the whole
        // image, and the next step tries to build a mask again.
        mask.release();
        Log().writeLogFormat(LOG_DEBUG, "Not enough Points in Mask %f [%%], mask discarded", ratio);
    }
    return 0;
}

// Spends the factor on exposure first and on gain for what exceeds the exposure limit. On return,
// the factor holds the change that was really achieved.
void DeviceInterface::applyExposureCorrection(float& factor)
{
    const auto settings = Device()->GetSettings();
    const double exposure = std::stoi(settings->GetUserSetting("settings:exposuretime", "current", false));
    const double gain = std::stof(settings->GetUserSetting("settings:gain", "current", false));
    const Properties exposureProperty = properties_.Property(*PropertyModel::PropertyOfWrite(SetCmds::SetExposureTime));
    const Properties gainProperty = properties_.Property(*PropertyModel::PropertyOfWrite(SetCmds::SetGain));
    const double minExposure = std::stoi(exposureProperty.min);
    const double maxExposure = std::stoi(exposureProperty.max);
    const double maxGain = std::stof(gainProperty.max);
    double newExposure = std::trunc(exposure * factor);
    double newGain = gain;
    bool gainChanged = false;
    if (factor > 1.0f) {
        Log().writeLogFormat(LOG_INFO, "UnderExposed !!!");
        if (newExposure > maxExposure) {
            // The part the exposure cannot cover, in decibels. From exposure 10000 with a limit of
            // 20000, a factor of 4 leaves 2, which adds about 6.02 dB. An infinite factor ends at
            // the maximum gain.
            newGain = std::min(gain + 20.0 * std::log10(factor / (maxExposure / exposure)), maxGain);
            gainChanged = true;
        }
    } else {
        Log().writeLogFormat(LOG_INFO, "OverExposed !!!");
        if (factor == 0.0f) {
            // No gain command follows in this case; autoExposure has already requested gain 0
            // before the first step.
            newExposure = minExposure;
            newGain = 0.0;
        }
    }
    // The exposure stays within the mode's limits, whatever the factor (also an infinite one).
    newExposure = std::min(std::max(newExposure, minExposure), maxExposure);
    // The inverse of the split above: exposure doubled and 6.02 dB added give 2 * 2 = 4. Limits or
    // truncation make the result differ from the requested factor.
    factor = static_cast<float>(newExposure / exposure * std::pow(10.0, (newGain - gain) / 20.0));
    const int exposureUs = static_cast<int>(newExposure);
    Log().writeLogFormat(LOG_INFO, "Set Exp Time to: %i", exposureUs);
    handleWriteCommand(SetCmds::SetExposureTime, std::to_string(exposureUs));
    if (gainChanged) {
        Log().writeLogFormat(LOG_INFO, "Set Gain to: %f", newGain);
        char text[64];
        std::snprintf(text, sizeof text, "%f", newGain);
        handleWriteCommand(SetCmds::SetGain, text);
    }
}
