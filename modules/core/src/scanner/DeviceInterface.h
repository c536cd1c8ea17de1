#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <opencv2/core.hpp>

#include "board/SerialPort.h"
#include "device/ImageStackGrabberImpl.h"
#include "qor/IDevice.h"
#include "scanner/CommandVocabulary.h"
#include "scanner/FrameGetter.h" // output group
#include "scanner/Guarded.h"
#include "scanner/PropertyModel.h"
#include "scanner/ScannerBackend.h"

namespace qor {
class DeviceImpl;
class HdrImageStackImpl;
class IImageStack;
class IPointCloud;
class IException;
} // namespace qor

// Time-outs of the scanner object; tests shorten them.
struct DeviceInterfaceTiming {
    // Pause between two passes of the connection-poll thread.
    std::chrono::milliseconds pollInterval{100};
    // Acquisition group: the waits of the image stack grabber (the pause after its start, the
    // frame time-out of a grab).
    qor::StackGrabberTiming stackGrabber;
};

// The scanner object: one connected sensor (or the offline device) and the command language on
// top of it. The handle of a scanner is the address of its device.
//
// Locks: statusMutex_ for every change of the status word, deviceMutex_ for the device pointer;
// each is held only for the access itself, never across a call into the device.
class DeviceInterface {
public:
    // Bits of the status word.
    enum StatusBit : std::uint32_t {
        StatusConnected = 1,
        StatusSdbLoaded = 2,
        StatusAcquiring = 4,
        StatusOverheated = 8,
        StatusTriggerRunning = 16,
        StatusOffline = 32,
    };

    using Timing = DeviceInterfaceTiming;

    explicit DeviceInterface(std::shared_ptr<ScannerBackend> backend, Timing timing = {});
    virtual ~DeviceInterface();

    DeviceInterface(const DeviceInterface&) = delete;
    DeviceInterface& operator=(const DeviceInterface&) = delete;

    // "OfflineMode" or "0.0.0.0" connect the offline device; otherwise the first free device whose
    // board answers at ip:port within timeout ms (0: 500 ms). The handle, or null when no device
    // could be taken. Exceptions of the connect pass to the caller; a device that connected is
    // disconnected again first.
    void* Connect(const std::string& ip, const std::string& port, int timeout);
    // 0; -2 for a handle other than the device's; -1000 when the device's disconnect failed.
    int Disconnect(void* handle);
    int GetSensorStatus(void* handle, int* status);
    int GetConnectionStatus(void* handle, int& connected);

    // The command language: '\r'-separated commands of name, '=' and value.
    int WriteData(void* handle, const std::string& command);
    int ReadData(void* handle, const std::string& command, std::string& answer);
    // Raw bytes to the board: the bytes written; -2 offline or for another handle; -4 when not
    // connected; -10 when the board did not take them (nothing written, or an awaited reply that
    // was not "OK"); -1000 after an exception.
    int WriteBuffer(void* handle, const unsigned char* data, unsigned int length, bool waitForReply, int value);
    // Sends a database file to the board: 0; -2 for another handle; -105 or -106, with nothing sent,
    // when the file is no sound database of this sensor (CheckDatabaseOfSensor); -10 when the
    // upload failed. Exceptions pass.
    int UploadDatabaseToSensor(void* handle, const std::string& path,
                               const std::function<void(unsigned short)>& progress);
    // Progress of a database download: kept for "GetSdbDownloadProgress" and shown on stdout.
    static void UpdateProgress(unsigned short percent);

    // The text split at every '=' (getMultiString) or '\r' (getMultiCommands): each separator ends
    // a part, a last part without separator counts, no empty part follows a final separator.
    static std::vector<std::string> getMultiString(const std::string& text);
    static std::vector<std::string> getMultiCommands(const std::string& text);

    // The directory the debug control file "Mirelta3DDllDebug.txt" is looked for in: the
    // executable's by default; a non-empty folder replaces it (tests use their own).
    static void SetDebugControlDirectory(const boost::filesystem::path& folder);
    static boost::filesystem::path DebugControlFile();

    // The numeric locale the constructor sets: "en_US.UTF-8", or "C" when that is missing.
    static std::string SetNumericLocale();

    std::uint32_t Status() const { return status_.load(); }
    // The connected device; empty when none is.
    std::shared_ptr<qor::IDevice> Device() const;

    // Point cloud and camera image into the caller's buffers.
    virtual int GetPointcloud(void* handle, void* buffers, int size, const std::string& mode);
    virtual int GetCameraImage(void* handle, void* buffer, int size, const std::string& mode);

    // Acquisition group: what the acquisition commands hold, for inspection.
    std::size_t QueuedStacks() const;
    std::shared_ptr<qor::IImageStack> LoadedStack() const { return loadedStack_.Get(); }
    std::shared_ptr<qor::HdrImageStackImpl> HdrStack() const { return hdrStack_.Get(); }
    std::vector<std::string> MultiExposureTimes() const { return multiExposureTimes_.Get(); }
    std::vector<std::string> MultiExposureGains() const { return multiExposureGains_.Get(); }
    std::string PointCloudFormat() const { return pointCloudFormat_.Get(); }
    std::uint32_t DistortionMode() const { return distortionMode_; }

protected:
    // One command of the write table; the cases of the write commands.
    virtual int handleWriteCommand(SetCmds id, const std::string& value);
    // One command of the read table; the cases of the read commands.
    virtual int handleReadCommand(GetCmds id, std::string& answer);

private:
    // The command groups beside the property cases, each in the file named after it; an empty
    // answer: the id is not one of the group's.
    std::optional<int> settingsAndFilesWrite(SetCmds id, const std::string& value); // Writes
    std::optional<int> acquisitionWrite(SetCmds id, const std::string& value);      // Acquisition
    std::optional<int> outputWrite(SetCmds id, const std::string& value);           // Output
    std::optional<int> groupRead(GetCmds id, std::string& answer);                  // Reads

    void* ConnectOffline();
    void* ConnectOnline(const std::string& ip, const std::string& port, int timeout);
    void FinishOnlineConnect(const std::shared_ptr<qor::IDevice>& device, const std::string& ip);
    void ReleaseAfterFailedConnect(qor::IDevice& device);
    void StopPolling();
    void checkConnectionThreadFunc();

    int loadSensorDatabase(const std::string& path);
    void writeCalibrationData();
    void fillMaps();
    void errorHandler(const std::exception& error);
    void configureAfterConnect();

    int ExecuteWriteCommand(const std::vector<std::string>& parts, const std::string& command);
    int WriteFailure(const std::vector<std::string>& parts, const std::exception& error);
    int plainPropertyWrite(SetCmds id, const std::string& value);
    int functionLoggingEnabled(const std::string& value);
    int functionLogFilename(const std::string& value);
    void resetLogging();
    void activateLogging();
    void deactivateLogging();

    qor::DeviceImpl& DeviceBase(const std::shared_ptr<qor::IDevice>& device) const;
    // The board's reply to a query; empty when the exchange failed because the link is down, which
    // also clears the connected bit (the read then answers -4).
    std::optional<qor::SerialPort::BoardReply> queryBoard(const std::string& text);
    // After a read failed: -4, with the connected bit cleared, when the sensor is gone; else -1000.
    int readFailure();
    bool IsOwnHandle(void* handle) const;
    bool ConnectedOrOffline() const { return (Status() & (StatusConnected | StatusOffline)) != 0; }
    void SetStatusBits(std::uint32_t bits, bool on);
    void SetStatus(std::uint32_t status);

    const std::shared_ptr<ScannerBackend> backend_;
    const Timing timing_;
    mutable std::mutex statusMutex_;
    mutable std::mutex deviceMutex_;
    std::shared_ptr<qor::IDevice> device_;
    std::atomic<bool> offlineMode_{false};
    const std::map<std::string, SetCmds>& setCmdMap_;
    const std::map<std::string, GetCmds>& getCmdMap_;
    // --- Output group: point-cloud and camera-image output and the frame keeper. Declared before
    // the grabbers, so the keeper outlives the continuous grabber that feeds it.
    friend class DeviceInterfaceOutputAccess; // tests
    // The next camera frame at least minDeltaMs newer than lastTimeMs, polled every 5 ms within
    // timeoutMs: 0 with frame and its time (ms), or -6.
    int getNextFrame(const int& timeoutMs, const unsigned& minDeltaMs, const unsigned long& lastTimeMs,
                     qor::IFramePtr& frame, unsigned long& timeMs);
    void resetPointCloudBuffer(void* buffers, int size);
    void selectOutputMode(const std::string& mode);
    int makePointCloud(void* handle, void* buffers, int size, bool multiExposure);
    std::shared_ptr<qor::IImageStack> stackToProcess(bool multiExposure);
    // -2, -4, -5 or -32 when the output cannot be given now (stackOutput: a point cloud); else 0.
    int refuseOutput(void* handle, bool stackOutput) const;
    int deliverCameraImage(const qor::IFrame& frame, void* buffer, int size);
    // The image without the lens distortion of the loaded calibration (camera images and Z maps);
    // throws ExceptionImpl while no calibration is loaded.
    cv::Mat undistorted(const cv::Mat& image);
    qor::IFramePtr nextOfflineFrame(const qor::IImageStack& stack);
    qor::IFramePtr waitForCameraFrame();

    FrameGetter frameGetter_;
    // Written by "SetCameraMode" (1 stack mode, 0 camera-image mode) and "SetCameraImageDistortion"
    // (0 "normal", 1 "undistorted").
    std::atomic<std::uint32_t> stackMode_{0};
    std::atomic<std::uint32_t> distortionMode_{0};
    // 1 "XYZI", 2 confidence mode; set by every point-cloud call.
    std::atomic<std::uint32_t> outputMode_{1};
    // The next point-cloud call first fills the caller's buffers with invalid points.
    std::atomic<bool> resetBufferPending_{true};
    std::atomic<std::uint32_t> offlineImageIndex_{0};
    // How long a camera image waits for a frame.
    std::chrono::milliseconds cameraFrameWait_{2000};
    // The last camera image handed out: 8-bit, height x width.
    Guarded<cv::Mat> cameraImage_;
    // --- end of the output group

    std::shared_ptr<qor::IContinuousFrameGrabber> frameGrabber_;
    std::shared_ptr<qor::IImageStackGrabber> stackGrabber_;
    std::shared_ptr<qor::IPointCloudProcessor> processor_;
    PropertyModel properties_;
    std::mutex pollMutex_;
    std::condition_variable pollWake_;
    std::atomic<bool> pollRunning_{false};
    std::thread pollThread_;
    std::atomic<std::uint32_t> status_{0};
    // 3 x 3 camera matrix and 4 x 1 distortion (k1, k2, p1, p2), 32-bit floats, of the loaded database.
    std::mutex calibrationMutex_;
    cv::Mat cameraMatrix_;
    cv::Mat distortion_;
    std::mutex loggingMutex_;
    bool loggingEnabled_ = false;
    std::string logFileName_;

    // Acquisition results shared by the command groups (see Guarded).
    Guarded<std::shared_ptr<qor::IImageStack>> loadedStack_;
    Guarded<std::shared_ptr<qor::HdrImageStackImpl>> hdrStack_;
    Guarded<std::deque<std::shared_ptr<qor::IImageStack>>> stackQueue_;
    Guarded<std::shared_ptr<qor::IPointCloud>> pointCloud_;
    Guarded<std::vector<std::string>> multiExposureTimes_;
    Guarded<std::vector<std::string>> multiExposureGains_;

    static std::atomic<std::int32_t> progressUpdate_;

    // Acquisition group: acquisition, trigger, stack queue and multi-exposure
    // (DeviceInterfaceAcquisition.cpp, DeviceInterfaceMultiExposure.cpp).
    static constexpr std::size_t kMaxQueuedStacks = 5;
    int startAcquisition();
    int stopAcquisition();
    int triggerSoftware();
    int triggerSingleStack();
    int triggerMultiExposureStacks();
    int setCameraMode(const std::string& value);
    int setStackAcquisitionMode(const std::string& value);
    void sendProjectorExposure(const std::string& maxExposure);
    int setCameraHeartbeat(SetCmds id, const std::string& value);
    std::optional<int> multiExposureWrite(SetCmds id, const std::string& value);
    int setMultiExposureEnabled(const std::string& value);
    int setMultiExposureNumber(const std::string& value);
    int setMultiExposureEntry(PropertyId property, Guarded<std::vector<std::string>>& list, std::size_t entry,
                              const std::string& value);
    int setTemperatureLogging(const std::string& value);
    qor::IImageStackGrabber& StackGrabber() const;
    qor::IContinuousFrameGrabber& FrameGrabber() const;
    std::atomic<bool> acquisitionRunning_{false};
    Guarded<std::string> pointCloudFormat_{"XYZ"};
    // Triggers that passed the queue test and grab now; counted under the queue's lock, so that
    // concurrent triggers never queue more than kMaxQueuedStacks.
    std::size_t queueReservations_ = 0;

    // Reads, settings and files group (DeviceInterfaceReads.cpp, DeviceInterfaceWrites.cpp).
    // The camera intrinsics as XML text; empty while no sensor database gave a calibration.
    std::optional<std::string> getCameraParameterIntrinsic();
    std::string defaultFileName(const std::string& prefix) const;
    int saveAcquisitionState(const std::string& value);
    int loadAcquisitionState(const std::string& value);
    int loadHdrFromStackList(const std::string& value);
    int setMaskImagePath(const std::string& value);
    Guarded<std::string> maskImagePath_;

    // --- Periphery group: files written on command, automatic exposure, LED fading analysis
    // (DeviceInterfacePeriphery.cpp, DeviceInterfaceAutoExposure.cpp, DeviceInterfaceFading.cpp).
public:
    struct PeripheryTiming {
        // Wait for each frame of the automatic exposure and the fading analysis.
        int frameWaitMs = 2000;
        // Settling delay of the automatic exposure; empty: derived from the maximum exposure.
        std::optional<unsigned> settlingDelayMs;
    };

private:
    friend class DeviceInterfacePeripheryAccess; // tests
    std::optional<int> peripheryWrite(SetCmds id, const std::string& value);
    // The point-cloud, Z-map and camera-image saves answer as their commands do.
    int savePointCloud(const std::string& path, bool writeInvalid);
    void saveTIFF(const std::string& path);
    int saveZMap(const std::string& path);
    int saveCameraImage(const std::string& path);
    void saveImageStackContainer(const std::string& directory);
    int autoExposure();
    int computeAutoExposure(const unsigned short& maxSteps, const unsigned int& delayMs, unsigned long& lastTimeMs,
                            cv::Mat& mask, unsigned short step);
    int generateHDDiffMask(const cv::Mat& litImage, const unsigned int& delayMs, unsigned long& lastTimeMs,
                           cv::Mat& mask);
    void applyExposureCorrection(float& factor);
    int analyzeLEDFading();
    PeripheryTiming peripheryTiming_;
    std::string fadingAnalysisPath_ = "FadingAnalysis.txt";
    // --- end of the periphery group
};
