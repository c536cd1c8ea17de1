#include "Mirelta3D.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>

#include "board/SimpleNetworking.h" // periphery group
#include "core/Raw12BitConverter.h"
#include "core/system_logger.h"
#include "qor/IDeviceMgr.h"
#include "qor/IKernel.h"
#include "scanner/ScannerRegistry.h"

namespace {

const char* const kVersion = "1.5.0";
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

ScannerRegistry& Registry()
{
    return ScannerRegistry::Instance();
}

// The one boundary of every export: the body's result, or onError after any exception (a
// standard exception's text follows message on standard output when one is given).
template <class Result, class Body> Result Boundary(Result onError, const char* message, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& error) {
        if (message)
            std::cout << message << error.what() << std::endl;
    } catch (...) {
    }
    return onError;
}

// Runs the operation on the scanner's worker while the calling thread waits in 10 ms slices; the
// call never returns before the operation has finished, since it writes into the caller's
// buffers. With a positive time-out, -6 when the operation itself ran longer than it; a negative
// time-out is always -6. -1000 when the operation threw; -3 when the scanner has meanwhile been
// disconnected.
template <class Operation> int RunOnWorker(void* handle, Operation&& operation, int timeoutMs = 0)
{
    const std::shared_ptr<ScannerWorker> worker = Registry().Worker(handle);
    if (!worker)
        return -3;
    std::chrono::steady_clock::duration ran{};
    std::future<int> result = worker->Start([&] {
        const auto start = std::chrono::steady_clock::now();
        struct Stopwatch {
            std::chrono::steady_clock::time_point start;
            std::chrono::steady_clock::duration& ran;
            ~Stopwatch() { ran = std::chrono::steady_clock::now() - start; }
        } stopwatch{start, ran};
        return operation();
    });
    while (result.wait_for(kWaitSlice) != std::future_status::ready) {
    }
    if (timeoutMs < 0 || (timeoutMs > 0 && ran > std::chrono::milliseconds(timeoutMs)))
        return -6;
    try {
        return result.get();
    } catch (...) {
        return -1000;
    }
}

int CopyAnswer(const std::string& answer, char* buffer, int size, int result)
{
    if (size < 0 || answer.size() + 1 > static_cast<std::size_t>(size))
        return -13;
    std::memcpy(buffer, answer.c_str(), answer.size() + 1);
    return result;
}

// --- Periphery group: the sensor listing. The discovery answers of every local address (or of
// the one after '='), concatenated; where the request goes and how long each address waits come
// from the discovery configuration. The answers are the boards' texts, bounded per address by the
// listing and copied out only when they fit the caller's buffer.
int ListDevices(const std::string& command, std::string& answer)
{
    std::string filter;
    if (command != "ListDevices") {
        const auto parts = DeviceInterface::getMultiString(command);
        if (parts.size() == 2)
            filter = parts[1];
    }
    SimpleNetworking listing(qor::BoardNetworkConfig::FromEnvironment());
    for (const std::string& each : listing.GetKexaAnswers(filter))
        answer += each;
    return 0;
}
// --- end of the periphery group

int CameraSerialList(std::string& answer)
{
    std::vector<std::shared_ptr<qor::IDevice>> devices;
    qor::Kernel()->GetDeviceManager()->GetDeviceList(devices);
    SystemLogger& log = SystemLogger::getInstance();
    log.writeLogFormat(LOG_DEBUG, "AMOUNT OF SERIALS FOUNDED: %d", static_cast<int>(devices.size()));
    if (devices.empty()) {
        log.writeLogFormat(LOG_DEBUG, "NO SERIALS");
        return -4;
    }
    for (const auto& device : devices) {
        log.writeLogFormat(LOG_DEBUG, "NEW SERIAL FOUND: %d", static_cast<int>(device->Serial()));
        answer += std::to_string(device->Serial()) + "\r";
    }
    return 0;
}

// The commands the C API answers without a scanner; -1 for any other.
int AnswerWithoutScanner(const std::string& command, std::string& answer)
{
    if (command.find("ListDevices") != std::string::npos)
        return ListDevices(command, answer);
    if (command == "GetVersion") {
        answer = kVersion;
        return 0;
    }
    if (command == "GetCameraSerialList")
        return CameraSerialList(answer);
    return -1;
}

bool SkipsReadWait(const std::string& command)
{
    return command == "SetAcquisitionStart=0" || command == "SetAcquisitionStart=1" ||
           command == "SetTriggerSoftware" || command == "SetLoadSdbFromSensor" ||
           command == "SetLoadSensorDatabaseFromSensor";
}

// Copies frame i into its slot of width x height 16-bit values, whatever its pixel format, never
// past the slot.
void CopyFrame(const qor::IFrame& frame, std::uint16_t* slot, std::size_t pixels)
{
    const auto* data = static_cast<const unsigned char*>(frame.GetData());
    const std::size_t bytes = frame.GetDataSize();
    switch (frame.GetBitsPerPixel()) {
    case 12: {
        const std::size_t packed = std::min(bytes, pixels / 2 * 3);
        qor::Raw12BitConverter::Convert12Bit16Bit(data, static_cast<std::uint32_t>(packed), slot, 1);
        break;
    }
    case 16:
        std::memcpy(slot, data, std::min(bytes, pixels * 2));
        break;
    default:
        std::copy(data, data + std::min(bytes, pixels), slot);
        break;
    }
}

// A stack of the scanner's camera through a grabber of the call's own. Offline there is no camera
// (-4). While the scanner's acquisition runs, its own grabber holds the camera: a grab of another
// grabber would take the camera's frames and leave it disarmed, so the call is refused (-30).
int GrabImageStack(const DeviceInterface& scanner, unsigned char* buffer, unsigned int imageCount)
{
    const auto device = scanner.Device();
    if (!device || (scanner.Status() & DeviceInterface::StatusOffline))
        return -4;
    if (scanner.Status() & DeviceInterface::StatusAcquiring)
        return -30;
    if (imageCount != 28 && imageCount != 42)
        return -120;
    const auto grabber = imageCount == 28 ? qor::Kernel()->CreateImageStackGrabber()
                                          : qor::Kernel()->CreateCalibrationStackGrabber(false);
    grabber->CaptureDevice(device);
    grabber->Start();
    const auto stack = grabber->Grab(false);
    grabber->Stop();
    if (!stack) {
        std::cout << "STACK IS NULL!!!" << std::endl;
        return -101;
    }
    if (stack->Size() != imageCount)
        return -102;
    const std::size_t pixels = static_cast<std::size_t>(stack->Width()) * stack->Height();
    auto* slots = reinterpret_cast<std::uint16_t*>(buffer);
    for (unsigned int i = 0; i < imageCount; ++i)
        CopyFrame(*stack->Frame(i), slots + i * pixels, pixels);
    return 0;
}

void* ConnectScanner(const std::shared_ptr<ScannerBackend>& backend, const std::string& ip, const std::string& port,
                     int timeout)
{
    const auto scanner = Registry().MakeScanner(backend);
    void* handle = scanner->Connect(ip, port, timeout);
    if (handle)
        Registry().Add(handle, scanner);
    return handle;
}

} // namespace

std::vector<std::string> getMultiString(const std::string& text)
{
    return DeviceInterface::getMultiString(text);
}

extern "C" {

int Mirelta3D_GetDllVersion(char* buffer, int size)
{
    return Boundary(-1000, nullptr, [&] { return buffer ? CopyAnswer(kVersion, buffer, size, 0) : -11; });
}

void* Mirelta3D_Connect(const char* ip, const char* port, int timeout)
{
    if (!ip || !port)
        return nullptr;
    // The connect counts as a user of the kernel from its start, so no disconnect ends it meanwhile.
    return Boundary<void*>(nullptr, nullptr, [&]() -> void* {
        const auto backend = Registry().MakeBackend();
        Registry().EnterKernel();
        void* handle = Boundary<void*>(
            nullptr, "[!] Error @ connect: ", [&] { return ConnectScanner(backend, ip, port, timeout); });
        if (!handle)
            Registry().LeaveKernel(backend->TerminateRequested());
        return handle;
    });
}

int Mirelta3D_Disconnect(void* handle)
{
    return Boundary(-1000, nullptr, [&] {
        if (!handle || !Registry().Find(handle))
            return -3;
        const std::lock_guard<std::mutex> lock(Registry().CommandLock(handle));
        // A disconnect of the same handle that held the lock before may have removed it meanwhile.
        const auto scanner = Registry().Find(handle);
        if (!scanner)
            return -3;
        int result = -1000;
        Boundary(0, "[!] Exception in Mirelta3D_Disconnect: ", [&] { return result = scanner->Disconnect(handle); });
        // Only the call that removed the scanner gives up its use of the kernel.
        if (Registry().Remove(handle))
            Registry().LeaveKernel(true);
        return result;
    });
}

int Mirelta3D_ReadData(void* handle, const char* command, char* buffer, int size)
{
    return Boundary(-1000, nullptr, [&] {
        const std::lock_guard<std::mutex> lock(Registry().DataLock(handle));
        if (!command || !buffer)
            return -11;
        std::string answer;
        int result = AnswerWithoutScanner(command, answer);
        if (result == -1) {
            const auto scanner = Registry().Find(handle);
            if (!handle || !scanner)
                return -3;
            result = RunOnWorker(handle, [&] { return scanner->ReadData(handle, command, answer); });
        }
        return CopyAnswer(answer, buffer, size, result);
    });
}

int Mirelta3D_WriteData(void* handle, const char* command)
{
    return Boundary(-1000, nullptr, [&] {
        if (!command)
            return -11;
        const auto scanner = Registry().Find(handle);
        if (!handle || !scanner)
            return -3;
        if (!SkipsReadWait(command)) {
            // Waits until no read of this handle is in progress, without blocking later reads.
            const std::lock_guard<std::mutex> wait(Registry().DataLock(handle));
        }
        return RunOnWorker(handle, [&] { return scanner->WriteData(handle, command); });
    });
}

int Mirelta3D_WriteBuffer(void* handle, unsigned char* data, unsigned int length, bool waitForReply, int value)
{
    return Boundary(-1000, nullptr, [&] {
        if (!data)
            return -11;
        const auto scanner = Registry().Find(handle);
        if (!handle || !scanner)
            return -3;
        return RunOnWorker(handle, [&] { return scanner->WriteBuffer(handle, data, length, waitForReply, value); });
    });
}

namespace {

// A point-cloud or camera-image call: under the handle's command lock, on a worker of its own.
// output is DeviceInterface::GetPointcloud or GetCameraImage.
int RunOutput(void* handle, void* buffer, int size, const char* mode, int timeout,
              int (DeviceInterface::*output)(void*, void*, int, const std::string&))
{
    return Boundary(-1000, nullptr, [&] {
        const std::lock_guard<std::mutex> lock(Registry().CommandLock(handle));
        const auto scanner = Registry().Find(handle);
        if (!handle || !scanner)
            return -3;
        const std::string modeText = mode ? mode : "";
        return RunOnWorker(
            handle, [&] { return ((*scanner).*output)(handle, buffer, size, modeText); }, timeout);
    });
}

} // namespace

int Mirelta3D_GetPointCloud(void* handle, void* buffers, int size, const char* mode, int timeout)
{
    // A null mode is the normal mode.
    return RunOutput(handle, buffers, size, mode ? mode : "XYZI", timeout, &DeviceInterface::GetPointcloud);
}

int Mirelta3D_GetCameraImage(void* handle, void* buffer, int size, const char* mode, int timeout)
{
    return RunOutput(handle, buffer, size, mode, timeout, &DeviceInterface::GetCameraImage);
}

int Mirelta3D_GetImageStack(void* handle, unsigned char* buffer, unsigned int imageCount)
{
    return Boundary(-1000, nullptr, [&] {
        if (!handle)
            return -4;
        const std::lock_guard<std::mutex> lock(Registry().CommandLock(handle));
        const auto scanner = Registry().Find(handle);
        if (!scanner)
            return -3;
        if (!buffer)
            return -11;
        return GrabImageStack(*scanner, buffer, imageCount);
    });
}

int Mirelta3D_GetSensorStatus(void* handle, int* status)
{
    return Boundary(-1000, nullptr, [&] {
        const auto scanner = Registry().Find(handle);
        if (!handle || !scanner)
            return -3;
        if (!status)
            return -11;
        return scanner->GetSensorStatus(handle, status);
    });
}

int Mirelta3D_UploadDatabase(void* handle, const char* path, void (*progress)(unsigned short percent))
{
    return Boundary(-1000, nullptr, [&] {
        const auto scanner = Registry().Find(handle);
        if (!handle || !scanner)
            return -3;
        if (!path)
            return -11;
        std::function<void(unsigned short)> callback;
        if (progress)
            callback = progress;
        return scanner->UploadDatabaseToSensor(handle, path, callback);
    });
}

} // extern "C"
