#include <gtest/gtest.h>

#include "Mirelta3D.h"
#include "SensorDatabaseFile.h"
#include "device/DeviceSpinFixture.h"
#include "qor/IKernel.h"
#include "scanner/DeviceInterface.h"
#include "scanner/ScannerRegistry.h"
#include "support/TempDir.h"

namespace spintest {
namespace {

// The scanner C API over the kernel's device manager: a simulated Spinnaker camera and the fake
// network board on loopback.
class OnlineScannerTest : public DeviceSpinTest {
protected:
    void SetUp() override
    {
        DeviceSpinTest::SetUp();
        DeviceInterface::SetDebugControlDirectory(controlDir.path());
    }
    void TearDown() override
    {
        DeviceInterface::SetDebugControlDirectory({});
        qor::Terminate();
        DeviceSpinTest::TearDown();
    }

    void* Connect() { return Mirelta3D_Connect("127.0.0.1", Port().c_str(), 500); }

    qortest::TempDir controlDir;
    qortest::TempDir files;
};

TEST_F(OnlineScannerTest, ConnectCommandsBuffersUploadAndReconnect)
{
    void* handle = Connect();
    ASSERT_NE(handle, nullptr);
    int status = 0;
    ASSERT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
    EXPECT_TRUE(status & DeviceInterface::StatusConnected);
    EXPECT_FALSE(status & DeviceInterface::StatusOffline);

    board.SetAnswer("SensorThing", "SensorThing=42");
    char buffer[256] = {};
    EXPECT_EQ(Mirelta3D_ReadData(handle, "SensorThing", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "42");
    EXPECT_EQ(Mirelta3D_WriteData(handle, "SetLEDPower=5"), 0);
    EXPECT_EQ(Mirelta3D_ReadData(handle, "GetLEDPower", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "5");

    const std::string sdb = files.file("sdb.bin");
    qortest::WriteDatabaseOfSensor(sdb, std::stoul(identity.sensorSerial));
    EXPECT_EQ(Mirelta3D_UploadDatabase(handle, sdb.c_str(), nullptr), 0);

    // Last: the board's answer to a raw buffer sent without reading it could otherwise arrive late
    // and be read as the answer of the next exchange.
    unsigned char bytes[] = {'R', 'a', 'w', '\r'};
    EXPECT_EQ(Mirelta3D_WriteBuffer(handle, bytes, sizeof(bytes), false, 0), 4);

    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
    EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, &status), -3);
    void* again = Connect();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Mirelta3D_Disconnect(again), 0);
}

TEST_F(OnlineScannerTest, NoBoardAtTheAddressGivesNoHandle)
{
    EXPECT_EQ(Mirelta3D_Connect("127.0.0.1", "1", 50), nullptr);
    EXPECT_EQ(ScannerRegistry::Instance().KernelUsers(), 0);
}

struct RefusedUpload {
    const char* file;
    std::string bytes; // empty: the path is used as it is
    int expected;
};

// A database upload erases the board's whole flash before it sends the file: a file that is no
// sound database of the connected sensor is refused before anything reaches the board.
TEST_F(OnlineScannerTest, OnlyASoundDatabaseOfTheSensorReachesTheBoard)
{
    void* handle = Connect();
    ASSERT_NE(handle, nullptr);
    const std::uint32_t serial = std::stoul(identity.sensorSerial);
    const std::string sound = files.file("sound.bin");
    qortest::WriteDatabaseOfSensor(sound, serial);
    const std::string soundBytes = qortest::ReadFile(sound);
    qortest::WriteDatabaseOfSensor(files.file("other.bin"), serial + 1);
    std::string changed = soundBytes;
    changed[0x20004] ^= 0x01; // inside the checksummed region, in bytes the parse skips

    const RefusedUpload cases[] = {
        {"passwd", "root:x:0:0:root:/root:/bin/bash\n", -106},
        {"changed.bin", changed, -106},
        {"short.bin", soundBytes.substr(0, 0x20000), -106},
        {"other.bin", "", -106},
        {"missing.bin", "", -105},
        {"", "", -105}, // the folder itself
    };
    for (const RefusedUpload& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = files.file(c.file);
        if (!c.bytes.empty())
            qortest::WriteFile(path, c.bytes);
        EXPECT_EQ(Mirelta3D_UploadDatabase(handle, path.c_str(), nullptr), c.expected);
        EXPECT_EQ(BoardReceivedCount("SpiFlashEraseAll"), 0u);
    }

    EXPECT_EQ(Mirelta3D_UploadDatabase(handle, sound.c_str(), nullptr), 0);
    EXPECT_EQ(BoardReceivedCount("SpiFlashEraseAll"), 1u);
    EXPECT_TRUE(BoardReceived("SdbUpload=" + std::to_string(soundBytes.size())));
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
}

TEST_F(OnlineScannerTest, AnOfflineUploadOfAMissingFileIsRefused)
{
    void* handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Mirelta3D_UploadDatabase(handle, files.file("missing.bin").c_str(), nullptr), -105);
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
}

} // namespace
} // namespace spintest
