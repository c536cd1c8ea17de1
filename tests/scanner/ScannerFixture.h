#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/system_logger.h"
#include "device/LinkedDevice.h"
#include "reconstruction/PointCloudProcessor.h"
#include "scanner/DeviceInterface.h"
#include "scanner/ScannerRegistry.h"
#include "support/TempDir.h"

namespace qortest {

// A network-board sensor over a fake board link: its board check passes, it counts connects
// and disconnects, and faults can be set on its operations.
class OnlineDevice : public LinkedDevice {
public:
    OnlineDevice() : LinkedDevice(qor::SerialPort::DeviceVendor::Spinnaker, Handlers()) {}

    void Connect(const char*, const char*) override
    {
        ++connects;
        connected = true;
    }
    bool Connected() const override
    {
        if (disconnecting)
            ++pollsAfterDisconnect;
        return connected;
    }
    void Disconnect() override
    {
        disconnecting = true;
        // Gives a poll thread that still ran the time to look at the device.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        disconnecting = false;
        ++disconnects;
        connected = false;
        if (failDisconnect)
            throw std::runtime_error("camera gone");
    }
    bool CheckBoardAddress(const std::string&, const std::string&, int& serial, int) override
    {
        serial = boardSerial;
        return boardAnswers;
    }
    std::shared_ptr<qor::ISettings> GetSettings() override
    {
        if (failSettings)
            throw std::runtime_error("settings unreadable");
        return LinkedDevice::GetSettings();
    }
    void DownloadSensorDatabase() const override
    {
        if (downloadFault)
            downloadFault();
    }
    int UploadDatabase(std::string path) override
    {
        uploaded.push_back(path);
        return uploadResult;
    }

    // Thrown by the gain handler: what the camera does when a gain is written.
    std::function<void()> gainFault;
    std::function<void()> downloadFault;
    using DeviceImpl::SetSerial;

    bool boardAnswers = true;
    // The camera serial the board's settings name.
    int boardSerial = 77;
    bool failSettings = false;
    bool failDisconnect = false;
    // Read by the scanner's poll thread while the test changes them.
    std::atomic<bool> connected{false};
    std::atomic<bool> overheated{false};
    std::atomic<bool> disconnecting{false};
    mutable std::atomic<int> pollsAfterDisconnect{0};
    int connects = 0;
    int disconnects = 0;
    int uploadResult = 0;
    std::vector<std::string> uploaded;
    // The LED as the last board command left it; read by a camera's delivery thread.
    std::atomic<bool> ledOn{true};

protected:
    bool NetworkBoardOverheated() const override { return overheated; }
    BoardReply SendNetworkCommand(Command command, const std::string& value) override
    {
        if (command == Command::SetLEDOn || command == Command::SetLEDOff)
            ledOn = command == Command::SetLEDOn;
        return LinkedDevice::SendNetworkCommand(command, value);
    }

private:
    SettingHandlers Handlers()
    {
        return {{"Gain", [this](const std::string&) {
                     if (gainFault)
                         gainFault();
                 }}};
    }
};

// Devices a test hands to the scanner in place of the kernel's device manager.
class FakeBackend : public ScannerBackend {
public:
    std::vector<std::shared_ptr<qor::IDevice>> ListDevices() override { return devices; }
    std::shared_ptr<qor::IContinuousFrameGrabber> CreateContinuousFrameGrabber() override { return nullptr; }
    std::shared_ptr<qor::IImageStackGrabber> CreateImageStackGrabber(const qor::StackGrabberTiming&) override
    {
        return nullptr;
    }
    std::shared_ptr<qor::IPointCloudProcessor> CreatePointCloudProcessor() override { return nullptr; }

    std::vector<std::shared_ptr<qor::IDevice>> devices;
};

// A scanner backend that gives the scanner a point-cloud processor.
class ProcessorBackend : public FakeBackend {
public:
    std::shared_ptr<qor::IPointCloudProcessor> CreatePointCloudProcessor() override
    {
        return std::make_shared<qor::PointCloudProcessor>();
    }
};

// A scanner over fake devices, with the debug control file looked for in a folder of the test's
// own and the process log closed afterwards.
class ScannerTest : public ::testing::Test {
protected:
    ScannerTest() { DeviceInterface::SetDebugControlDirectory(controlDir.path()); }
    ~ScannerTest() override
    {
        scanner.reset();
        DeviceInterface::SetDebugControlDirectory({});
        SystemLogger::getInstance().finishLogger();
    }

    static DeviceInterface::Timing FastTiming()
    {
        DeviceInterface::Timing timing;
        timing.pollInterval = std::chrono::milliseconds(1);
        return timing;
    }

    void* ConnectOffline()
    {
        scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
        return scanner->Connect("OfflineMode", "0", 0);
    }

    // Connects a fresh online device; the handle is its address.
    void* ConnectOnline()
    {
        device = std::make_shared<OnlineDevice>();
        backend->devices = {device};
        scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
        return scanner->Connect("127.0.0.1", "4000", 0);
    }

    // Waits (bounded) until the status word satisfies the predicate.
    bool WaitForStatus(const std::function<bool(std::uint32_t)>& predicate)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!predicate(scanner->Status())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    int Write(void* handle, const std::string& text) { return scanner->WriteData(handle, text); }
    std::string Read(void* handle, const std::string& text, int expected = 0)
    {
        std::string answer;
        EXPECT_EQ(scanner->ReadData(handle, text, answer), expected) << text;
        return answer;
    }

    TempDir controlDir;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<OnlineDevice> device;
    std::unique_ptr<DeviceInterface> scanner;
};

// The C API over the test's backend: every connect makes a Scanner (the library's or a test's
// subclass of it), the last one kept in `made`.
template <class Scanner = DeviceInterface> class CApiScannerTest : public ScannerTest {
protected:
    CApiScannerTest()
    {
        ScannerRegistry::Instance().SetFactories(
            [this](std::shared_ptr<ScannerBackend> b) {
                made = std::make_shared<Scanner>(std::move(b), FastTiming());
                return made;
            },
            [this] { return backend; });
    }
    ~CApiScannerTest() override { ScannerRegistry::Instance().SetFactories({}, {}); }

    std::shared_ptr<Scanner> made;
};

} // namespace qortest
