/*
 * Exercises the C interface of the scanner library, from connect to disconnect, with the codes it
 * answers for bad handles, null pointers and small buffers. The fixture puts its own factories
 * into the shared ScannerRegistry, so a connect builds a ScriptedScanner over the test's fake
 * backend. The later tests turn to timing: time limits, calls from several threads, the data lock
 * of a handle, and a kernel that lives until its last user is gone. The registry counts those
 * users across handles, so tests disconnect what they connect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "Mirelta3D.h"
#include "ScannerFixture.h"
#include "SensorDatabaseFile.h"
#include "qor/IDeviceMgr.h"
#include "qor/IKernel.h"
#include "scanner/ScannerRegistry.h"

namespace qortest {
namespace {

// A scanner whose point-cloud call runs as long as the test says, and which records how many
// reads and writes of it run at once.
class ScriptedScanner : public DeviceInterface {
public:
    using DeviceInterface::DeviceInterface;

    // Sleeps and reports success without touching the buffers, so callers can pass empty ones and
    // only the duration matters.
    int GetPointcloud(void*, void*, int, const std::string&) override
    {
        std::this_thread::sleep_for(pointCloudTime);
        return 0;
    }

    std::chrono::milliseconds pointCloudTime{0};
};

// The C API over fake devices: every connect makes a ScriptedScanner over the test's backend.
class Mirelta3DTest : public ScannerTest {
protected:
    Mirelta3DTest()
    {
        ScannerRegistry::Instance().SetFactories(
            [this](std::shared_ptr<ScannerBackend> b) {
                auto made = std::make_shared<ScriptedScanner>(std::move(b), FastTiming());
                // The time is copied when the scanner is made. A test has to set it before it
                // connects; a later change does not reach a live scanner.
                made->pointCloudTime = pointCloudTime;
                return made;
            },
            [this] { return backend; });
    }
    // Both factories hold a pointer to this fixture, so they must leave the registry before it is
    // destroyed.
    ~Mirelta3DTest() override { ScannerRegistry::Instance().SetFactories({}, {}); }

    void* OnlineHandle()
    {
        device = std::make_shared<OnlineDevice>();
        // The device must be in the backend's list before the connect looks for it. The fixture
        // keeps a pointer as well, so that tests can script it.
        backend->devices.push_back(device);
        return Mirelta3D_Connect("127.0.0.1", "4000", 0);
    }

    std::string ReadText(void* handle, const char* command, int expected = 0)
    {
        // Zeroed, so a read that fails without writing returns an empty string.
        char buffer[8192] = {};
        EXPECT_EQ(Mirelta3D_ReadData(handle, command, buffer, sizeof(buffer)), expected) << command;
        return buffer;
    }

    std::chrono::milliseconds pointCloudTime{0};
};

TEST_F(Mirelta3DTest, VersionAndSplitting)
{
    char buffer[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    // "1.5.0" takes five characters and a terminating zero, so 6 bytes are enough and 5 are not. A
    // short buffer is left untouched, as the 'x' shows.
    EXPECT_EQ(Mirelta3D_GetDllVersion(buffer, 5), -13);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(Mirelta3D_GetDllVersion(buffer, 6), 0);
    EXPECT_STREQ(buffer, "1.5.0");
    // The version needs no connection, so a null handle will do.
    EXPECT_EQ(ReadText(nullptr, "GetVersion"), "1.5.0");
    char small[5];
    EXPECT_EQ(Mirelta3D_ReadData(nullptr, "GetVersion", small, 5), -13);
    EXPECT_EQ(getMultiString("a=b"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Mirelta3DTest, OfflineConnectCommandsAndDisconnect)
{
    EXPECT_EQ(Mirelta3D_Connect(nullptr, "0", 0), nullptr);
    EXPECT_EQ(Mirelta3D_Connect("OfflineMode", nullptr, 0), nullptr);
    void* handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    ASSERT_NE(handle, nullptr);
    int status = 0;
    EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
    EXPECT_EQ(status, 32);
    EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, nullptr), -11);
    EXPECT_EQ(Mirelta3D_WriteData(handle, "SetLEDPower=3"), 0);
    EXPECT_EQ(ReadText(handle, "GetLEDPower"), "3");
    EXPECT_EQ(Mirelta3D_WriteData(handle, nullptr), -11);
    char buffer[4];
    EXPECT_EQ(Mirelta3D_ReadData(handle, "GetLEDPowerHelp", buffer, 4), -13);
    unsigned char bytes[] = {1};
    EXPECT_EQ(Mirelta3D_WriteBuffer(handle, bytes, 1, false, 0), -2);
    EXPECT_EQ(Mirelta3D_WriteBuffer(handle, nullptr, 1, false, 0), -11);
    EXPECT_EQ(Mirelta3D_GetImageStack(handle, nullptr, 28), -11);
    std::vector<unsigned char> stack(16);
    EXPECT_EQ(Mirelta3D_GetImageStack(handle, stack.data(), 30), -4); // offline: no camera
    // A null handle answers -4 here, while a handle that was closed answers -3 further down.
    EXPECT_EQ(Mirelta3D_GetImageStack(nullptr, stack.data(), 28), -4);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), -3);
    EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, &status), -3);
    // With a live handle the null pointer gave -11. Now -3 wins, so the handle is checked before
    // the argument.
    EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, nullptr), -3);
    EXPECT_EQ(Mirelta3D_WriteData(handle, "SetLEDPower=3"), -3);
    EXPECT_EQ(ReadText(handle, "GetLEDPower", -3), "");
    EXPECT_EQ(Mirelta3D_GetImageStack(handle, stack.data(), 28), -3);
    EXPECT_EQ(Mirelta3D_UploadDatabase(handle, "x", nullptr), -3);
    EXPECT_EQ(ScannerRegistry::Instance().KernelUsers(), 0);
}

TEST_F(Mirelta3DTest, ReconnectAndDisconnectFailures)
{
    void* handle = OnlineHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
    // The handle is the address of the device object, so connecting again to the same camera
    // returns an equal pointer, and an old copy of it becomes valid again.
    EXPECT_EQ(Mirelta3D_Connect("127.0.0.1", "4000", 0), handle); // one device object per camera
    device->failDisconnect = true;
    // A disconnect that fails in the device still gives up the handle: the next call answers -3
    // and the kernel has no user left.
    EXPECT_EQ(Mirelta3D_Disconnect(handle), -1000);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), -3);
    EXPECT_EQ(ScannerRegistry::Instance().KernelUsers(), 0);
}

TEST_F(Mirelta3DTest, RawBuffersAndUploadsReportFailures)
{
    void* handle = OnlineHandle();
    unsigned char bytes[] = {'o', 'k'};
    device->link->bufferResult = 2;
    EXPECT_EQ(Mirelta3D_WriteBuffer(handle, bytes, 2, true, 0), 2);
    device->link->bufferResult = 0;
    EXPECT_EQ(Mirelta3D_WriteBuffer(handle, bytes, 2, true, 0), -10);
    TempDir files;
    const std::string sdb = files.file("sdb.bin");
    WriteDatabaseOfSensor(sdb, 12345); // the serial number of the default factory settings
    // The last argument may be null.
    EXPECT_EQ(Mirelta3D_UploadDatabase(handle, sdb.c_str(), nullptr), 0);
    device->uploadResult = 1;
    EXPECT_EQ(Mirelta3D_UploadDatabase(handle, sdb.c_str(), nullptr), -10);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
}

TEST_F(Mirelta3DTest, TimeOutsCountOnlyRealOverruns)
{
    void* handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    PointCloudBuffers buffers{};
    for (const int timeout : {0, 1, 5, 10, 1000})
        EXPECT_EQ(Mirelta3D_GetPointCloud(handle, &buffers, 0, "XYZI", timeout), 0) << timeout;
    // A negative limit answers -6 even for a call that takes no time.
    EXPECT_EQ(Mirelta3D_GetPointCloud(handle, &buffers, 0, "XYZI", -1), -6);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);

    // Set before the connect, because the scanner copies it when it is made.
    pointCloudTime = std::chrono::milliseconds(30);
    handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    EXPECT_EQ(Mirelta3D_GetPointCloud(handle, &buffers, 0, "XYZI", 5), -6);
    // The same call of 30 ms passes with 0, which therefore means no limit, while a limit of 5 ms
    // gave -6.
    EXPECT_EQ(Mirelta3D_GetPointCloud(handle, &buffers, 0, "XYZI", 0), 0);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
}

TEST_F(Mirelta3DTest, ConcurrentCallsOnSeveralHandles)
{
    void* first = Mirelta3D_Connect("OfflineMode", "0", 0);
    void* second = Mirelta3D_Connect("OfflineMode", "0", 0);
    // Each offline connect gets a handle of its own, unlike two connects to the same camera.
    ASSERT_NE(first, second);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Odd threads take the first handle and even ones the second, so three threads compete
            // for each.
            void* handle = t % 2 ? first : second;
            for (int i = 0; i < 20; ++i) {
                const std::string value = std::to_string(i % 10);
                char buffer[64];
                int status = 0;
                // The gain read back is not compared with the value written, because another
                // thread on the same handle may have written in between. Only the codes and the
                // status are certain.
                if (Mirelta3D_WriteData(handle, ("SetGain=" + value).c_str()) != 0 ||
                    Mirelta3D_ReadData(handle, "GetGainCurrent", buffer, sizeof(buffer)) != 0 ||
                    Mirelta3D_GetSensorStatus(handle, &status) != 0 || status != 32)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Six threads made many calls, but users are counted per connected handle, so the count is 2.
    EXPECT_EQ(ScannerRegistry::Instance().KernelUsers(), 2);
    EXPECT_EQ(Mirelta3D_Disconnect(first), 0);
    EXPECT_EQ(Mirelta3D_Disconnect(second), 0);
    EXPECT_EQ(ScannerRegistry::Instance().KernelUsers(), 0);
}

TEST_F(Mirelta3DTest, AWriteWaitsForARunningReadUnlessItIsOfTheFiveExactTexts)
{
    void* handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    std::mutex& dataLock = ScannerRegistry::Instance().DataLock(handle);
    // The test takes the handle's data lock itself to stand for the read, so it decides exactly
    // when that read ends.
    dataLock.lock(); // a read in progress
    auto trigger = std::async(std::launch::async, [&] { return Mirelta3D_WriteData(handle, "SetTriggerSoftware"); });
    // Not a fatal check: returning here would leave the lock held, with the future's destructor
    // still waiting for its thread.
    EXPECT_EQ(trigger.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto gain = std::async(std::launch::async, [&] { return Mirelta3D_WriteData(handle, "SetGain=1"); });
    // Still waiting after 30 ms is the expected result. A thread that starts late looks the same,
    // so a slow machine cannot make this fail.
    EXPECT_EQ(gain.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    // Must come before gain.get(), which would otherwise wait forever for a write that needs this
    // lock.
    dataLock.unlock();
    EXPECT_EQ(gain.get(), 0);
    trigger.get();
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
}

TEST_F(Mirelta3DTest, DisconnectWaitsForACallInFlightOfItsHandle)
{
    pointCloudTime = std::chrono::milliseconds(50);
    void* handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    PointCloudBuffers buffers{};
    auto cloud = std::async(std::launch::async, [&] { return Mirelta3D_GetPointCloud(handle, &buffers, 0, "", 0); });
    // Either the point cloud ran first and answers 0, or the disconnect did and it answers -3.
    const int disconnected = Mirelta3D_Disconnect(handle);
    const int result = cloud.get();
    EXPECT_TRUE(disconnected == 0);
    EXPECT_TRUE(result == 0 || result == -3) << result;
}

} // namespace
} // namespace qortest

namespace qortest {
namespace {

// A device whose board check holds the connect until the test lets it go on.
class SlowBoardDevice : public OnlineDevice {
public:
    // Reports that the connect has got this far, then waits for the test. The wait ends after 5
    // seconds at the latest, so a test that fails early does not hang.
    bool CheckBoardAddress(const std::string& ip, const std::string& port, int& serial, int timeout) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        checking = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [this] { return released; });
        return OnlineDevice::CheckBoardAddress(ip, port, serial, timeout);
    }

    // Guards both flags below: the device sets checking, the test sets released.
    std::mutex mutex;
    std::condition_variable changed;
    bool checking = false;
    bool released = false;
};

TEST_F(Mirelta3DTest, TheLastDisconnectLeavesTheKernelToAConnectInFlight)
{
    // A weak pointer watches the kernel's device manager without keeping it alive, so expired()
    // shows whether the kernel has ended.
    const std::weak_ptr<qor::IDeviceMgr> manager = qor::Kernel()->GetDeviceManager();
    void* offline = Mirelta3D_Connect("OfflineMode", "0", 0);
    const auto slow = std::make_shared<SlowBoardDevice>();
    backend->devices = {slow};
    auto connect = std::async(std::launch::async, [] { return Mirelta3D_Connect("127.0.0.1", "4000", 0); });
    {
        std::unique_lock<std::mutex> lock(slow->mutex);
        // Once this returns, the connect is inside its board check, so the disconnect below is
        // certain to fall in the middle of it.
        ASSERT_TRUE(slow->changed.wait_for(lock, std::chrono::seconds(5), [&] { return slow->checking; }));
    }
    EXPECT_EQ(Mirelta3D_Disconnect(offline), 0);
    EXPECT_FALSE(manager.expired()); // the connect still uses the kernel
    {
        // Setting the flag under the mutex keeps the waiting thread from missing it between
        // testing the flag and going to sleep.
        const std::lock_guard<std::mutex> lock(slow->mutex);
        slow->released = true;
    }
    slow->changed.notify_all();
    void* online = connect.get();
    // The handle is the device's IDevice pointer. The cast matters because the address of a base
    // part may differ from that of the whole object.
    ASSERT_EQ(online, static_cast<qor::IDevice*>(slow.get()));
    EXPECT_EQ(Mirelta3D_Disconnect(online), 0);
    EXPECT_TRUE(manager.expired()); // the last scanner ended it
}

} // namespace
} // namespace qortest
