#include "SimSensorScanner.h"

#include "qor/IDevice.h"

#include <thread>
#include <utility>

#include <boost/filesystem/operations.hpp>

namespace e2e {
namespace {

using ScannerSystemTest = SimSensorScannerTest;

// Two sensors, each used from a thread of its own at the same time: each triggers and gives its
// point cloud.
TEST_F(ScannerSystemTest, TwoSensorsTriggerAndDeliverPointCloudsFromTwoThreads)
{
    const sim::RenderedStack truth = kSpinnaker.Truth(); // both sensors see the same plane
    StartSimSensor({kSpinnaker, kFlyCapture});
    void* spinnaker = Connect(kSpinnaker);
    ASSERT_NE(spinnaker, nullptr);
    void* flyCapture = Connect(kFlyCapture); // the network device is taken, the register one is next
    ASSERT_NE(flyCapture, nullptr);
    ASSERT_NE(spinnaker, flyCapture);
    ASSERT_EQ(LoadDatabase(spinnaker, kSpinnaker), 0);
    ASSERT_EQ(LoadDatabase(flyCapture, kFlyCapture), 0);
    ASSERT_EQ(Read(spinnaker, "GetSerialNumber"), std::to_string(kSpinnaker.serial));

    auto scan = [&truth](void* handle) {
        ASSERT_EQ(TriggerStack(handle), 0);
        ASSERT_NO_FATAL_FAILURE(ExpectPointCloudOnTruth(handle, truth));
    };
    std::thread first(scan, spinnaker);
    std::thread second(scan, flyCapture);
    first.join();
    second.join();
}

// Two sensors of the network kind on one simulator: each board, connected by its address, gets its
// own camera, also when the second board is connected first while the bus lists its camera second.
TEST_F(ScannerSystemTest, EachNetworkBoardIsConnectedWithItsOwnCamera)
{
    const sim::RenderedStack truth = kSpinnaker.Truth();
    SensorSpec other = kSpinnaker;
    other.serial = kSpinnaker.serial + 2;
    StartSimSensor({kSpinnaker, other});
    void* second = Connect(other);
    ASSERT_NE(second, nullptr);
    void* first = Connect(kSpinnaker);
    ASSERT_NE(first, nullptr);
    for (const auto& [handle, sensor] : {std::pair<void*, SensorSpec>{first, kSpinnaker}, {second, other}}) {
        const std::string serial = std::to_string(sensor.serial);
        EXPECT_EQ(static_cast<qor::IDevice*>(handle)->Serial(), sensor.serial);
        EXPECT_EQ(Read(handle, "GetSerialNumber"), serial);
        ASSERT_EQ(LoadDatabase(handle, sensor), 0) << serial;
        ASSERT_EQ(TriggerStack(handle), 0) << serial;
        ASSERT_NO_FATAL_FAILURE(ExpectPointCloudOnTruth(handle, truth)) << serial;
    }
}

// The board's high temperature reaches the status word, keeps acquisition from starting, and
// clears again when the board cools down.
TEST_F(ScannerSystemTest, OverheatingIsReportedInTheStatusAndClearsAgain)
{
    environment.Set("QOR_BOARD_WATCH_IDLE_MS", "50");
    environment.Set("QOR_BOARD_WATCH_PERIOD_MS", "20");
    StartSimSensor({kSpinnaker});
    void* handle = Connect(kSpinnaker);
    ASSERT_NE(handle, nullptr);
    auto statusWithin = [handle](bool overheated) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        do
            EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
        while (((status & 8) != 0) != overheated && std::chrono::steady_clock::now() < deadline);
        return status;
    };
    int status = 0;
    EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
    EXPECT_EQ(status & 9, 1);

    simsensor->Command("fault " + std::to_string(kSpinnaker.serial) + " overheat on");
    EXPECT_EQ(statusWithin(true) & 9, 9); // connected and overheated
    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetCameraMode=1"), 0);
    EXPECT_EQ(Mirelta3D_WriteData(handle, "SetAcquisitionStart=1"), -5);

    simsensor->Command("fault " + std::to_string(kSpinnaker.serial) + " overheat off");
    EXPECT_EQ(statusWithin(false) & 9, 1);
    EXPECT_EQ(Mirelta3D_WriteData(handle, "SetAcquisitionStart=1"), 0);
}

std::size_t ThreadCount()
{
    return std::size_t(std::distance(boost::filesystem::directory_iterator("/proc/self/task"),
                                     boost::filesystem::directory_iterator()));
}

// The thread count once the threads of the calls that just returned are gone (bounded).
std::size_t SettledThreadCount(std::size_t expected)
{
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::size_t count = ThreadCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        count = ThreadCount();
    }
    return count;
}

// Connecting and disconnecting both kinds of sensor again and again leaves no thread behind.
TEST_F(ScannerSystemTest, ConnectDisconnectCyclesLeaveTheThreadCountAsItWas)
{
    StartSimSensor({kSpinnaker, kFlyCapture});
    auto cycle = [this] {
        for (const SensorSpec& sensor : {kSpinnaker, kFlyCapture}) {
            void* handle = Connect(sensor);
            ASSERT_NE(handle, nullptr);
            int status = 0;
            EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
            EXPECT_EQ(status & 1, 1);
            EXPECT_EQ(Disconnect(handle), 0);
        }
    };
    ASSERT_NO_FATAL_FAILURE(cycle()); // the camera bus connects its cameras once
    const std::size_t before = ThreadCount();
    for (int i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle());
    EXPECT_EQ(SettledThreadCount(before), before);
}

} // namespace
} // namespace e2e
