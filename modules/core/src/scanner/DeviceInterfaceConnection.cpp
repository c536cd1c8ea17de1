/*
 * Connect turns an address into a live device: offline addresses get a dummy device, others the
 * camera that the board there names or is paired with. The device is published in device_, from
 * which the later setup steps fetch it through Device(), and its raw pointer becomes the handle
 * that later calls present. Once online setup has finished, a poll thread keeps the status bits
 * current until StopPolling joins it. deviceMutex_ guards changes of device_, pollMutex_ the wait
 * of the poll thread, and calibrationMutex_ the camera matrices. If a setup step throws, the
 * connection is undone before the exception travels on.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/system_logger.h"
#include "device/DeviceDummyImpl.h"
#include "qor/ISensorDB.h"
#include "scanner/DeviceInterface.h"
#include "settings/SensorDB.h"

namespace {

SystemLogger& Log()
{
    return SystemLogger::getInstance();
}

bool IsOfflineAddress(const std::string& ip)
{
    return ip == "OfflineMode" || ip == "0.0.0.0";
}

// Undoes a connect that failed after its device connected, so the next connect can take it.
void DisconnectQuietly(qor::IDevice& device)
{
    // This runs inside catch blocks that rethrow the first error, so a second std::exception from
    // the disconnect is logged and must not replace it.
    try {
        device.Disconnect();
    } catch (const std::exception& error) {
        Log().writeLogFormat(LOG_ERROR, "disconnect after failed connect: %s", error.what());
    }
}

// The board check of one device; serial: the camera serial the board names (0 for none).
bool CheckBoard(qor::IDevice& device, const std::string& ip, const std::string& port, int timeout, int& serial)
{
    Log().writeLogFormat(LOG_DEBUG, "check board ip");
    // Cleared first, so a check that leaves the serial untouched reads as "no camera named" and
    // not as the result of an earlier check.
    serial = 0;
    const bool passed = device.CheckBoardAddress(ip, port, serial, timeout);
    Log().writeLogFormat(LOG_DEBUG, "check board ip result %d", passed ? 1 : 0);
    Log().writeLogFormat(LOG_DEBUG, "camera serialnumber from settings %d", serial);
    return passed;
}

using DeviceList = std::vector<std::shared_ptr<qor::IDevice>>;

// The first device that no scanner holds and whose board check passes.
std::shared_ptr<qor::IDevice> FirstFreeDeviceWithBoard(const DeviceList& devices, const std::string& ip,
                                                       const std::string& port, int timeout, int& serial)
{
    for (const auto& device : devices) {
        // The order matters: null entries and devices already in use drop out before the board
        // check, so a connected device is not disturbed by it. On success serial belongs to the
        // returned device.
        if (device && !device->Connected() && CheckBoard(*device, ip, port, timeout, serial))
            return device;
    }
    return nullptr;
}

// Connected devices are found too, because DeviceOfBoard has to tell a camera held by another
// scanner from one that is not on the bus.
std::shared_ptr<qor::IDevice> FindByCameraSerial(const DeviceList& devices, std::uint32_t serial)
{
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [serial](const auto& device) { return device && device->Serial() == serial; });
    return found == devices.end() ? nullptr : *found;
}

// The device of the camera the board at ip:port names. A board that names no camera, or one not
// on the bus (its sensor got a new camera), goes with the first free device, which pairs with it
// at connect. Null when no board answers or when the board's camera belongs to another scanner.
std::shared_ptr<qor::IDevice> DeviceOfBoard(const DeviceList& devices, const std::string& ip,
                                            const std::string& port, int timeout)
{
    int named = 0;
    const auto checked = FirstFreeDeviceWithBoard(devices, ip, port, timeout, named);
    // The board reports a signed int but device serials are compared unsigned; the cast maps a
    // negative value to its upper-half serial, -1 to 4294967295 for example.
    const auto namedSerial = static_cast<std::uint32_t>(named);
    // With device 100 checked, a board naming 0 or 100 settles on that device at once; a board
    // naming 200 goes on to search the list for 200.
    if (!checked || named == 0 || namedSerial == checked->Serial())
        return checked;
    const auto own = FindByCameraSerial(devices, namedSerial);
    if (!own) {
        Log().writeLogFormat(LOG_INFO, "camera %u named by the board is not on the bus: the board is paired with camera %u",
                             namedSerial, checked->Serial());
        return checked;
    }
    // The board serves one link at a time: the link of the device checked first goes before the
    // board's own camera checks the board.
    DisconnectQuietly(*checked);
    if (own->Connected()) {
        Log().writeLogFormat(LOG_WARN, "camera %u named by the board is connected by another scanner", namedSerial);
        return nullptr;
    }
    // The check is repeated through the board's own camera, since the first one went over a link
    // that is now closed. If it fails there is no fallback to the device checked first.
    return CheckBoard(*own, ip, port, timeout, named) ? own : nullptr;
}

} // namespace

void* DeviceInterface::Connect(const std::string& ip, const std::string& port, int timeout)
{
    resetLogging();
    Log().writeLogFormat(LOG_INFO, "\n\n\n\n");
    return IsOfflineAddress(ip) ? ConnectOffline() : ConnectOnline(ip, port, timeout);
}

void* DeviceInterface::ConnectOffline()
{
    Log().writeLogFormat(LOG_INFO, "offline mode");
    offlineMode_ = true;
    const auto device = std::make_shared<qor::DeviceDummyImpl>();
    {
        // Published before the setup below, because configureAfterConnect asks Device() for it.
        // The lock covers just the assignment and is not held during the connect.
        const std::lock_guard<std::mutex> lock(deviceMutex_);
        device_ = device;
    }
    try {
        Log().writeLogFormat(LOG_DEBUG, "try to connect");
        device->Connect();
        Log().writeLogFormat(LOG_INFO, "connected");
        SetStatus(StatusOffline);
        Log().writeLogFormat(LOG_DEBUG, "configure");
        configureAfterConnect();
        Log().writeLogFormat(LOG_DEBUG, "fillMaps");
        fillMaps();
        Log().writeLogFormat(LOG_DEBUG, "offline mode started");
    } catch (...) {
        // Catching everything, not just std::exception, keeps device_, the status and offlineMode_
        // from describing a connection that did not come about.
        ReleaseAfterFailedConnect(*device);
        throw;
    }
    // The caller borrows this pointer: ownership stays with device_, so the handle must not be
    // deleted and is meaningless once device_ is reset.
    return device.get();
}

void* DeviceInterface::ConnectOnline(const std::string& ip, const std::string& port, int timeout)
{
    Log().writeLogFormat(LOG_INFO, "online mode");
    Log().writeLogFormat(LOG_DEBUG, "search for camera devices");
    const auto devices = backend_->ListDevices();
    if (devices.empty()) {
        Log().writeLogFormat(LOG_DEBUG, "no cameras found");
        backend_->RequestTerminate();
        return nullptr;
    }
    const auto device = DeviceOfBoard(devices, ip, port, timeout);
    if (!device) {
        SetStatusBits(StatusConnected, false);
        Log().writeLogFormat(LOG_INFO, "no connection established");
        return nullptr;
    }
    // Outside the try block: an exception here reaches the caller before device_ is assigned or
    // polling begins for this device.
    device->Connect(ip.c_str(), port.c_str());
    Log().writeLogFormat(LOG_DEBUG, "connected");
    try {
        FinishOnlineConnect(device, ip);
    } catch (...) {
        ReleaseAfterFailedConnect(*device);
        throw;
    }
    return device.get();
}

void DeviceInterface::FinishOnlineConnect(const std::shared_ptr<qor::IDevice>& device, const std::string& ip)
{
    const auto settings = device->GetSettings();
    settings->Set("CameraSettings:SerialNum", std::to_string(device->Serial()));
    {
        const std::lock_guard<std::mutex> lock(deviceMutex_);
        // This must come before loadSensorDatabase and configureAfterConnect, which both get the
        // device from Device() and not as an argument.
        device_ = device;
    }
    Log().writeLogFormat(LOG_DEBUG, "load sensor database");
    // A database that cannot be loaded does not fail the connect. A non-zero result or a
    // std::exception is logged and setup continues; with a non-zero result the load does not set
    // StatusSdbLoaded.
    try {
        const int result = loadSensorDatabase("");
        if (result != 0)
            Log().writeLogFormat(LOG_ERROR, "error in loading sensor database. Err. Code: %i", result);
        else
            Log().writeLogFormat(LOG_DEBUG, "sensor database loaded succesfully");
    } catch (const std::exception&) {
        Log().writeLogFormat(LOG_ERROR, "exception: error in loading sensor database");
    }
    configureAfterConnect();
    SetStatusBits(StatusConnected, true);
    // Set before the thread starts, because checkConnectionThreadFunc tests the flag first and
    // would end at once if it were still false.
    pollRunning_ = true;
    Log().writeLogFormat(LOG_DEBUG, "fillMaps");
    fillMaps();
    const std::string order = settings->GetUserSetting("general", "ordernumber", true);
    const std::string serial = settings->GetUserSetting("general", "serialnumber", true);
    Log().writeLogFormat(LOG_INFO, "connected to: ip: %s ordernumber: %s serialnumber: %s", ip.c_str(), order.c_str(),
                         serial.c_str());
    pollThread_ = std::thread(&DeviceInterface::checkConnectionThreadFunc, this);
}

void DeviceInterface::configureAfterConnect()
{
    try {
        // The grabbers and the processor are created once and kept over reconnects; each later
        // connect just hands the grabbers the new device.
        if (!frameGrabber_)
            frameGrabber_ = backend_->CreateContinuousFrameGrabber();
        if (!stackGrabber_)
            stackGrabber_ = backend_->CreateImageStackGrabber(timing_.stackGrabber);
        if (!processor_)
            processor_ = backend_->CreatePointCloudProcessor();
        const auto device = Device();
        if (!device)
            return;
        if (frameGrabber_)
            frameGrabber_->CaptureDevice(device);
        // Output group: live camera frames reach the frame keeper.
        if (frameGrabber_)
            frameGrabber_->SetFrameListener(&frameGetter_);
        if (stackGrabber_)
            stackGrabber_->CaptureDevice(device);
    } catch (const std::exception& error) {
        errorHandler(error);
    }
}

void DeviceInterface::ReleaseAfterFailedConnect(qor::IDevice& device)
{
    // Polling ends first because its thread calls the device. The caller's shared pointer keeps
    // the device alive through the reset of device_ below.
    StopPolling();
    DisconnectQuietly(device);
    {
        const std::lock_guard<std::mutex> lock(deviceMutex_);
        device_.reset();
    }
    SetStatus(0);
    offlineMode_ = false;
}

int DeviceInterface::Disconnect(void* handle)
{
    Log().writeLogFormat(LOG_INFO, "Disconnect");
    deactivateLogging();
    if (!IsOwnHandle(handle))
        return -2;
    // The poll thread reads the device: it ends before the device goes.
    StopPolling();
    const auto device = Device();
    try {
        device->Disconnect();
    } catch (const std::exception& error) {
        errorHandler(error);
        // A failed disconnect returns before the cleanup, so device_, the status and offlineMode_
        // keep their values, although polling has already ended.
        return -1000;
    }
    {
        const std::lock_guard<std::mutex> lock(deviceMutex_);
        device_.reset();
    }
    SetStatus(0);
    offlineMode_ = false;
    return 0;
}

int DeviceInterface::GetSensorStatus(void* handle, int* status)
{
    // Offline, a handle that is not this scanner's is accepted as well; GetConnectionStatus below
    // insists on the own handle in both modes.
    if (!offlineMode_ && !IsOwnHandle(handle))
        return -2;
    *status = static_cast<int>(Status());
    return 0;
}

int DeviceInterface::GetConnectionStatus(void* handle, int& connected)
{
    if (!IsOwnHandle(handle))
        return -2;
    // The result is the masked bit, so callers should test it for non-zero and not compare it with
    // 1.
    connected = static_cast<int>(Status() & StatusConnected);
    return 0;
}

void DeviceInterface::StopPolling()
{
    {
        const std::lock_guard<std::mutex> lock(pollMutex_);
        // Cleared under pollMutex_ so that the change cannot fall between the poll thread's test
        // of the flag and its wait; the notification would then be missed and the join would last
        // up to a full poll interval.
        pollRunning_ = false;
    }
    pollWake_.notify_all();
    // The test makes the call harmless when no thread runs, as in offline mode or on a second
    // call. The poll thread itself must not call this, since a thread cannot join itself.
    if (pollThread_.joinable())
        pollThread_.join();
}

void DeviceInterface::checkConnectionThreadFunc()
{
    const auto device = Device();
    // Null for a device that is not a DeviceImpl; such a device is reported as not overheated.
    const auto* base = dynamic_cast<const qor::DeviceImpl*>(device.get());
    std::unique_lock<std::mutex> lock(pollMutex_);
    while (pollRunning_ && device) {
        // The mutex is released while the device is queried, so a slow device call does not hold
        // up StopPolling in clearing the flag.
        lock.unlock();
        const bool connected = device->Connected();
        if (!connected) {
            SetStatusBits(StatusConnected, false);
            lock.lock();
            // A lost link ends the polling for good: the thread does not reconnect, and it stays
            // joinable until StopPolling collects it.
            pollRunning_ = false;
            break;
        }
        SetStatusBits(StatusConnected, true);
        SetStatusBits(StatusOverheated, base && base->GetOverheatedStatus());
        lock.lock();
        pollWake_.wait_for(lock, timing_.pollInterval, [this] { return !pollRunning_.load(); });
    }
    Log().writeLogFormat(LOG_DEBUG, "status from thread %d", static_cast<int>(Status()));
}

int DeviceInterface::loadSensorDatabase(const std::string& path)
{
    const auto device = Device();
    const auto settings = device->GetSettings();
    const auto database = settings->SensorDatabase();
    if (!offlineMode_) {
        std::string text = "SdbGetChecksum";
        qor::DeviceImpl::Bytes query(text.begin(), text.end());
        std::string answer;
        const auto reply = DeviceBase(device).ReadSerialPort(query, answer);
        const auto parts = getMultiString(reply.answer);
        const bool split = reply.status == qor::SerialPort::BoardStatus::Ok && parts.size() >= 2;
        // If an Ok reply splits into "SdbGetChecksum" and "1A2B", then "1A2B" is stored; a reply
        // that does not split, or has another status, is stored whole. This happens before the
        // load below.
        database->setDbCRC(split ? parts[1] : reply.answer);
    }
    int result = 0;
    if (path.empty())
        result = database->Load();
    else
        result = database->Load(path, offlineMode_);
    if (result != 0)
        return result;
    if (!path.empty() && offlineMode_)
        fillMaps(); // the file's factory and user settings replaced the current ones
    SetStatusBits(StatusSdbLoaded, true);
    writeCalibrationData();
    return 0;
}

void DeviceInterface::writeCalibrationData()
{
    const auto database = std::dynamic_pointer_cast<qor::SensorDB>(Device()->GetSettings()->SensorDatabase());
    // With another kind of database the matrices of the previous load stay in place.
    if (!database)
        return;
    const qor::SCalibrationParameterBlock& camera = database->GetCalibrationData().camera;
    // Row by row this is the pinhole matrix fx 0 cx, 0 fy cy, 0 0 1. The distortion vector below
    // follows OpenCV's order k1, k2, p1, p2, which must not be rearranged.
    cv::Mat matrix = (cv::Mat_<float>(3, 3) << static_cast<float>(camera.fx), 0.0f, static_cast<float>(camera.cx), 0.0f,
                      static_cast<float>(camera.fy), static_cast<float>(camera.cy), 0.0f, 0.0f, 1.0f);
    cv::Mat distortion = (cv::Mat_<float>(4, 1) << static_cast<float>(camera.k1), static_cast<float>(camera.k2),
                          static_cast<float>(camera.p1), static_cast<float>(camera.p2));
    // Both matrices are built before the lock and replaced together under it, so a reader holding
    // the lock cannot pair a new matrix with an old distortion.
    const std::lock_guard<std::mutex> lock(calibrationMutex_);
    cameraMatrix_ = matrix;
    distortion_ = distortion;
}
