/*
 * Exercises the exported C functions against a simulated camera and a fake board instead of an
 * offline device. Setup first fills the board with its identity, database and version answers,
 * then connects, and both tests work through that one handle. The first test walks through the
 * read commands, and the second loads the database from the board and takes settings through a
 * file and back. Teardown disconnects before the library is terminated.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Mirelta3D.h"
#include "device/DeviceSpinFixture.h"
#include "qor/IKernel.h"
#include "scanner/DeviceInterface.h"
#include "scanner/ScannerRegistry.h"
#include "sim/SensorDatabaseWriter.h"
#include "support/TempDir.h"

namespace spintest {
namespace {

// The scanner C API over a simulated Spinnaker camera and the fake network board, whose sensor
// has a six-digit serial and a database stored on the board.
class OnlineReadsWritesTest : public DeviceSpinTest {
protected:
    void SetUp() override
    {
        DeviceSpinTest::SetUp();
        DeviceInterface::SetDebugControlDirectory(controlDir.path());
        identity.sensorSerial = "123456";
        SetBoardSettings(identity);
        sim::SimSensor sensor;
        sensor.serial = 123456;
        sensor.orderNumber = identity.orderNumber;
        const std::vector<std::uint8_t> database = sim::BuildSensorDatabase(sim::SimSensorDatabase(sensor));
        board.SetStored("Sdb", std::string(database.begin(), database.end()));
        // The checksum answer is computed from the same bytes that are stored as the database, so
        // both must be changed together.
        board.SetAnswer("SdbGetChecksum", sim::ChecksumText(sim::SensorDatabaseChecksum(database)));
        board.SetAnswer("GetFirmwareVersion", "FirmwareVersion=2.1.0");
        board.SetAnswer("GetHardwareVersion", "HardwareVersion=3.5.3");
        handle = Mirelta3D_Connect("127.0.0.1", Port().c_str(), 500);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override
    {
        // Teardown also runs when the connection assertion in setup has failed, and then there is
        // no handle to disconnect.
        if (handle) {
            EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
        }
        DeviceInterface::SetDebugControlDirectory({});
        qor::Terminate();
        DeviceSpinTest::TearDown();
    }

    int Read(const std::string& command, std::string& answer)
    {
        // The buffer holds 1,048,576 bytes, which leaves room for long answers such as the XML
        // descriptors. It is zero-filled, so a call that writes nothing yields an empty answer,
        // and the copy below stops at the first zero byte.
        std::vector<char> buffer(1 << 20, '\0');
        const int result = Mirelta3D_ReadData(handle, command.c_str(), buffer.data(), static_cast<int>(buffer.size()));
        answer = buffer.data();
        return result;
    }
    std::string Read(const std::string& command)
    {
        std::string answer;
        EXPECT_EQ(Read(command, answer), 0) << command;
        return answer;
    }
    int Write(const std::string& command) { return Mirelta3D_WriteData(handle, command.c_str()); }

    bool Connected()
    {
        int status = 0;
        // Only the connected bit is tested, so other status bits may be set at the same time.
        return Mirelta3D_GetSensorStatus(handle, &status) == 0 && (status & DeviceInterface::StatusConnected);
    }

    qortest::TempDir controlDir;
    qortest::TempDir files;
    void* handle = nullptr;
};

TEST_F(OnlineReadsWritesTest, EveryReadAnswersAndTheBoardIsAsked)
{
    for (const auto& entry : ReadCommandNames()) {
        std::string answer;
        // The board stores a database, but connecting does not load it, so the intrinsics are
        // still refused here.
        const int expected = entry.first == "GetIntrinsicCameraParameter" ? -105 : 0;
        EXPECT_EQ(Read(entry.first, answer), expected) << entry.first;
    }
    EXPECT_EQ(Read("GetFirmwareVersion"), "2.1.0");
    EXPECT_EQ(Read("GetHardwareVersion"), "3.5.3");
    EXPECT_EQ(Read("GetSerialNumber"), "123456");
    EXPECT_EQ(Read("GetCameraSerialnumber"), std::to_string(kSerial));
    EXPECT_EQ(Read("GetStacksPerSecond"), "0.000000");
    EXPECT_EQ(Read("GetConnectionStatus"), "1");
    EXPECT_TRUE(Connected());
}

TEST_F(OnlineReadsWritesTest, DatabaseFromTheBoardSettingsFilesAndCancel)
{
    EXPECT_EQ(Read("GetSdbLoaded"), "0");
    const std::string directory = files.path().string() + "/";
    ASSERT_EQ(Write("SetSdbPath=" + directory), 0);
    EXPECT_EQ(Read("GetSdbPath"), directory);
    EXPECT_EQ(Write("SetLoadSdbFromSensor"), 0);
    EXPECT_EQ(Read("GetSdbLoaded"), "1");
    EXPECT_EQ(Read("GetSdbDownloadProgress"), "100");
    EXPECT_EQ(Read("GetIntrinsicCameraParameter").rfind("<?xml", 0), 0u);

    EXPECT_EQ(Write("SetSdbDownloadCancel"), 0);
    // The test polls for the cancel message because the board may record it only after the write
    // has returned.
    EXPECT_TRUE(Eventually([&] { return BoardReceived("SdbDownloadCancel"); }));

    const std::string saved = files.file("online");
    ASSERT_EQ(Write("SetLEDPower=5"), 0);
    EXPECT_EQ(Write("SetSaveSettings=" + saved), 0);
    // The descriptor has to be read before the LED power changes again, because the file holds the
    // state at the time of saving.
    EXPECT_EQ(qortest::ReadFile(saved + ".set"), Read("GetXmlDescriptor"));
    // Moving the power to 7 first makes the 5 read below proof that the file was applied. Saving
    // appended ".set" to the given name, whereas loading takes the full name.
    ASSERT_EQ(Write("SetLEDPower=7"), 0);
    EXPECT_EQ(Write("SetLoadSettings=" + saved + ".set"), 0);
    EXPECT_EQ(Read("GetLEDPower"), "5");
    EXPECT_EQ(Write("SetLoadSettings=" + saved + ".missing"), -11);
    EXPECT_TRUE(Connected()); // bad input leaves the sensor connected
}

} // namespace
} // namespace spintest
