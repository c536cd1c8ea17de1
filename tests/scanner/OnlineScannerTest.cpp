#include <gtest/gtest.h>

#include "Mirelta3D.h"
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

    qortest::TempDir files;
    const std::string sdb = files.file("sdb.bin");
    qortest::WriteFile(sdb, std::string(4096, '\x5a'));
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

} // namespace
} // namespace spintest
