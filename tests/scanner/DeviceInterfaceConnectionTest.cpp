/*
 * Follows a scanner connection from choosing a device to letting it go again, with fake devices in
 * place of cameras and boards. A test fills the backend's device list, builds a scanner over it
 * and calls Connect; the handle that comes back is the chosen device and must accompany later
 * calls. Counters and switches in the fake devices show which ones were touched and provoke
 * failures. While connected, a poll thread carries the device's state into the scanner's status,
 * and several tests depend on when it runs and when it ends.
 */
#include <gtest/gtest.h>

#include "ScannerFixture.h"
#include "device/DeviceDummyImpl.h"
#include "qor/ISensorDB.h"
#include "sim/SensorDatabaseWriter.h"

namespace qortest {
namespace {

using ConnectionTest = ScannerTest;

TEST_F(ConnectionTest, OfflineAddressesConnectTheOfflineDevice)
{
    for (const char* ip : {"OfflineMode", "0.0.0.0"}) {
        scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
        void* handle = scanner->Connect(ip, "", 0);
        ASSERT_NE(handle, nullptr) << ip;
        // The handle is an untyped pointer to the IDevice base, so it is cast back to that type
        // before the dynamic cast can ask for the real class.
        EXPECT_NE(dynamic_cast<qor::DeviceDummyImpl*>(static_cast<qor::IDevice*>(handle)), nullptr);
        EXPECT_EQ(scanner->Status(), DeviceInterface::StatusOffline);
        int status = 0;
        EXPECT_EQ(scanner->GetSensorStatus(nullptr, &status), 0); // offline the handle is not checked
        EXPECT_EQ(status, 32);
        EXPECT_EQ(scanner->Disconnect(handle), 0);
        EXPECT_EQ(scanner->Status(), 0u);
    }
    EXPECT_FALSE(backend->TerminateRequested());
}

TEST_F(ConnectionTest, OnlineConnectTakesTheFirstFreeDeviceThatPassesItsBoardCheck)
{
    // The order in the list matters: both unsuitable devices stand in front, so taking the last
    // one proves that they were passed over, one for being connected already and one for a board
    // that does not answer.
    auto busy = std::make_shared<OnlineDevice>();
    busy->connected = true;
    auto silent = std::make_shared<OnlineDevice>();
    silent->boardAnswers = false;
    auto free = std::make_shared<OnlineDevice>();
    backend->devices = {busy, silent, free};
    scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
    void* handle = scanner->Connect("127.0.0.1", "4000", 0);
    EXPECT_EQ(handle, static_cast<qor::IDevice*>(free.get()));
    EXPECT_EQ(free->connects, 1);
    EXPECT_EQ(busy->connects + silent->connects, 0);
    EXPECT_TRUE(scanner->Status() & DeviceInterface::StatusConnected);
    EXPECT_FALSE(scanner->Status() & DeviceInterface::StatusSdbLoaded); // no database file
    ASSERT_FALSE(free->networkQueries.empty());
    EXPECT_EQ(free->networkQueries.front(), "SdbGetChecksum");
    EXPECT_EQ(free->GetSettings()->Get("CameraSettings:SerialNum"), std::to_string(free->Serial()));
    int status = 0;
    // A device that exists but is not the connected one is refused as a handle.
    EXPECT_EQ(scanner->GetSensorStatus(busy.get(), &status), -2);
}

// Two cameras on the bus, 1 and 2, and a board that names one of them or none: the connect takes
// the device of the camera the board names, or the first one when the board names no camera on
// the bus; a board whose camera another scanner holds gives no connection and says why.
TEST_F(ConnectionTest, OnlineConnectTakesTheDeviceOfTheCameraTheBoardNames)
{
    const struct {
        const char* board;
        int named;
        bool secondBusy;
        int taken; // 1 or 2; 0: none
    } cases[] = {
        {"names the second camera", 2, false, 2}, {"names the first camera", 1, false, 1},
        {"names no camera", 0, false, 1},         {"names a camera not on the bus", 99, false, 1},
        {"names a busy camera", 2, true, 0},
    };
    WriteFile(controlDir.file("Mirelta3DDllDebug.txt"), "filename=" + controlDir.file("scanner.log") + "\n");
    for (const auto& row : cases) {
        std::shared_ptr<OnlineDevice> cameras[2];
        for (std::uint32_t serial = 1; serial <= 2; ++serial) {
            cameras[serial - 1] = std::make_shared<OnlineDevice>();
            cameras[serial - 1]->SetSerial(serial);
            // Both devices report the same board, so each names the same camera whichever of them
            // asks. 0 names none, and 99 is a serial that neither device has.
            cameras[serial - 1]->boardSerial = row.named;
        }
        cameras[1]->connected = row.secondBusy;
        backend->devices = {cameras[0], cameras[1]};
        scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
        void* handle = scanner->Connect("127.0.0.1", "4000", 0);
        // The log is read and the scanner destroyed before the counters are checked. A taken first
        // camera is still expected to show 0 disconnects, so destroying the scanner must not add
        // one.
        const auto log = ReadFile(controlDir.file("scanner.log"));
        scanner.reset();
        if (row.taken == 0) {
            EXPECT_EQ(handle, nullptr) << row.board;
            EXPECT_NE(log.find("camera 2 named by the board is connected by another scanner"), std::string::npos);
            EXPECT_EQ(cameras[0]->disconnects, 1) << row.board; // its board check was undone
            continue;
        }
        const auto& taken = cameras[row.taken - 1];
        EXPECT_EQ(handle, static_cast<qor::IDevice*>(taken.get())) << row.board;
        EXPECT_EQ(taken->connects, 1) << row.board;
        // The sum rules out that the other camera was connected for a moment as well.
        EXPECT_EQ(cameras[0]->connects + cameras[1]->connects, 1) << row.board;
        // The board serves one link: the first device's leaves before the board's camera checks it.
        EXPECT_EQ(cameras[0]->disconnects, row.taken == 2 ? 1 : 0) << row.board;
    }
}

TEST_F(ConnectionTest, OnlineConnectWithoutCamerasAsksToEndTheKernel)
{
    scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
    EXPECT_EQ(scanner->Connect("127.0.0.1", "4000", 0), nullptr);
    EXPECT_TRUE(backend->TerminateRequested());

    // A new backend starts with no request recorded. A camera that is merely busy counts as
    // present, so this time the kernel must not be asked to end.
    backend = std::make_shared<FakeBackend>();
    auto busy = std::make_shared<OnlineDevice>();
    busy->connected = true;
    backend->devices = {busy};
    scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
    EXPECT_EQ(scanner->Connect("127.0.0.1", "4000", 0), nullptr);
    EXPECT_FALSE(backend->TerminateRequested());
    EXPECT_EQ(scanner->Status(), 0u);
}

TEST_F(ConnectionTest, AConnectThatFailsAfterTheDeviceConnectedDisconnectsItAgain)
{
    device = std::make_shared<OnlineDevice>();
    device->GetSettings()->SetUserSetting("general", "ordernumber", "X", true);
    backend->devices = {device};
    scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
    device->failSettings = true;
    // The error reaches the caller as an exception, not as a null handle, and the device must
    // already have been released by then.
    EXPECT_THROW(scanner->Connect("127.0.0.1", "4000", 0), std::runtime_error);
    EXPECT_EQ(device->connects, 1);
    EXPECT_EQ(device->disconnects, 1);
    EXPECT_FALSE(device->Connected());
    EXPECT_EQ(scanner->Status(), 0u);

    // The next connect can take the device.
    device->failSettings = false;
    scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
    EXPECT_EQ(scanner->Connect("127.0.0.1", "4000", 0), static_cast<qor::IDevice*>(device.get()));
}

TEST_F(ConnectionTest, TheBoardChecksumGuardsTheDatabaseLoadedAtConnect)
{
    TempDir sdbDir;
    sim::SimSensor sensor;
    // The file name is made of the order number and serial number that the device's settings are
    // given below; they have to agree for the database to be found.
    const std::string path = sdbDir.file("SDB_QXRT408_20000001.bin");
    sim::WriteSensorDatabase(path, sim::SimSensorDatabase(sensor));
    const std::string bytes = ReadFile(path);
    const std::string checksum =
        sim::ChecksumText(sim::SensorDatabaseChecksum(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    for (const bool matching : {true, false}) {
        device = std::make_shared<OnlineDevice>();
        const auto settings = device->GetSettings();
        settings->SetSensorDatabasePath(sdbDir.path().string());
        settings->SetUserSetting("general", "ordernumber", "QXRT408", true);
        settings->SetUserSetting("general", "serialnumber", "20000001", true);
        // The board replies either with the checksum of the file just written or with a different
        // text.
        device->networkReply = {qor::SerialPort::BoardStatus::Ok, "SdbChecksum=" + (matching ? checksum : "00000000")};
        backend->devices = {device};
        scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
        // Connecting succeeds in both rounds; a wrong checksum only keeps the database from being
        // reported as loaded.
        ASSERT_NE(scanner->Connect("127.0.0.1", "4000", 0), nullptr);
        EXPECT_EQ((scanner->Status() & DeviceInterface::StatusSdbLoaded) != 0, matching);
    }
}

TEST_F(ConnectionTest, PollThreadFollowsConnectionAndTemperature)
{
    void* handle = ConnectOnline();
    ASSERT_NE(handle, nullptr);
    device->overheated = true;
    EXPECT_TRUE(WaitForStatus([](std::uint32_t s) { return (s & DeviceInterface::StatusOverheated) != 0; }));
    device->overheated = false;
    EXPECT_TRUE(WaitForStatus([](std::uint32_t s) { return (s & DeviceInterface::StatusOverheated) == 0; }));
    // Nobody calls Disconnect here. The poll thread notices the loss, and from then on reads and
    // writes with the old handle answer -4.
    device->connected = false; // the camera went away
    EXPECT_TRUE(WaitForStatus([](std::uint32_t s) { return (s & DeviceInterface::StatusConnected) == 0; }));
    EXPECT_EQ(Write(handle, "SetGain=1"), -4);
    EXPECT_EQ(Read(handle, "GetLEDPower", -4), "");
}

TEST_F(ConnectionTest, DisconnectOfAnotherHandleLeavesTheScannerPolling)
{
    void* handle = ConnectOnline();
    int other = 0;
    // A refused handle must be turned away before anything is stopped, which the overheating
    // change below proves by still arriving in the status.
    EXPECT_EQ(scanner->Disconnect(&other), -2);
    EXPECT_EQ(scanner->Disconnect(nullptr), -2);
    device->overheated = true; // the poll thread still runs
    EXPECT_TRUE(WaitForStatus([](std::uint32_t s) { return (s & DeviceInterface::StatusOverheated) != 0; }));
    EXPECT_EQ(scanner->Disconnect(handle), 0);
    EXPECT_EQ(device->disconnects, 1);
    EXPECT_EQ(device->pollsAfterDisconnect.load(), 0); // the poll thread ended first
    EXPECT_EQ(scanner->Status(), 0u);
    int status = 0;
    EXPECT_EQ(scanner->GetSensorStatus(handle, &status), -2);
}

TEST_F(ConnectionTest, AFailingDeviceDisconnectAnswersAnErrorAndEndsPolling)
{
    void* handle = ConnectOnline();
    device->failDisconnect = true;
    // The failure comes back as a code and not as an exception. Polling has ended by then, but the
    // handle stays valid for another try.
    EXPECT_EQ(scanner->Disconnect(handle), -1000);
    EXPECT_EQ(device->pollsAfterDisconnect.load(), 0);
    EXPECT_TRUE(scanner->Status() & DeviceInterface::StatusConnected); // device and status stay
    device->failDisconnect = false;
    EXPECT_EQ(scanner->Disconnect(handle), 0);
    // The failed attempt is counted as well, so two calls reached the device.
    EXPECT_EQ(device->disconnects, 2);
}

TEST_F(ConnectionTest, NumericLocaleFallsBackToC)
{
    const std::string locale = DeviceInterface::SetNumericLocale();
    EXPECT_TRUE(locale == "en_US.UTF-8" || locale == "C") << locale;
    // Whichever of the two locales was set, numbers must be written with a point; a decimal comma
    // would change how values in command texts are read.
    EXPECT_EQ(std::string(std::localeconv()->decimal_point), ".");
}

} // namespace
} // namespace qortest
