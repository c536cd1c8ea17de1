/*
 * Moves a sensor database between the fake board and a temporary folder, in both directions, over
 * a connected device. The fixture stores a known byte pattern on the board before connecting, and
 * the tests compare files and board contents with it. Failed downloads must leave an existing file
 * as it was and no partial file beside it. The last test uses the plain device fixture and covers
 * the board's temperature reading.
 */
#include "DeviceSpinFixture.h"

#include <boost/filesystem.hpp>

#include "core/ExceptionImpl.h"
#include "support/TempDir.h"

namespace spintest {
namespace {

// Non-zero bytes that differ from position to position.
std::string DatabaseBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // Values run from 1 to 251: position 0 gives 1, position 1 gives 8, and position 36 gives 1 +
    // 252 % 251 = 2. The pattern repeats after 251 bytes, which is no power of two, so blocks of
    // such a size that are swapped or lost show up in a comparison.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(1 + (i * 7) % 251);
    return bytes;
}

class DeviceSpinDatabaseTest : public DeviceSpinTest {
public:
    void SetUp() override
    {
        DeviceSpinTest::SetUp();
        board.SetStored("Sdb", stored);
        ConnectDevice();
    }

    std::string Directory() const { return dir.path().string() + "/"; }
    // The sensor serial 1234 printed with six digits.
    std::string DatabasePath() const { return dir.file("SDB_QX1_001234.bin"); }

    // The size is above 65535, so a length or offset cut to 16 bits would damage the result.
    const std::string stored = DatabaseBytes(70000);
    qortest::TempDir dir;
};

TEST_F(DeviceSpinDatabaseTest, DownloadWritesTheBoardsDatabaseWithProgress)
{
    std::vector<unsigned short> progress;
    device->SetProgressCallback([&](unsigned short percent) { progress.push_back(percent); });
    device->DownloadSensorDatabase(Directory());
    EXPECT_EQ(qortest::ReadFile(DatabasePath()), stored);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_FALSE(boost::filesystem::exists(DatabasePath() + ".part"));

    // Into the settings' database directory.
    boost::filesystem::remove(DatabasePath());
    // The call without a folder takes it from the settings. The earlier file was removed first, so
    // the file found afterwards comes from this second download.
    device->GetSettings()->SetSensorDatabasePath(Directory());
    device->DownloadSensorDatabase();
    EXPECT_EQ(qortest::ReadFile(DatabasePath()), stored);
}

// The board's order number names the file; one that would leave the folder is refused.
TEST_F(DeviceSpinDatabaseTest, DownloadRefusesAnOrderNumberThatLeavesTheFolder)
{
    // The file name starts with "SDB_" plus the order number, so the path becomes SDB_x/../../ and
    // then the outside name. With SDB_x present that path resolves, and the refusal cannot be
    // mistaken for a missing folder.
    boost::filesystem::create_directory(dir.path() / "SDB_x");
    const boost::filesystem::path outside = dir.path().parent_path() / (dir.path().filename().string() + "_001234.bin");
    device->GetSettings()->SetUserSetting("general", "ordernumber", "x/../../" + dir.path().filename().string(), true);
    EXPECT_THROW(device->DownloadSensorDatabase(Directory()), qor::ExceptionImpl);
    EXPECT_FALSE(boost::filesystem::exists(outside));
    boost::filesystem::remove(outside);
}

TEST_F(DeviceSpinDatabaseTest, RefusedOrBrokenDownloadLeavesTheEarlierDatabase)
{
    const sim::BoardFault faults[] = {sim::BoardFault::Bad, sim::BoardFault::CloseMidTransfer, sim::BoardFault::Garbage,
                                      sim::BoardFault::OversizedSize};
    for (const sim::BoardFault fault : faults) {
        qortest::WriteFile(DatabasePath(), "earlier database");
        board.InjectFault("SdbDownload", fault);
        EXPECT_THROW(device->DownloadSensorDatabase(Directory()), qor::ExceptionImpl) << static_cast<int>(fault);
        EXPECT_EQ(qortest::ReadFile(DatabasePath()), "earlier database") << static_cast<int>(fault);
        EXPECT_FALSE(boost::filesystem::exists(DatabasePath() + ".part")) << static_cast<int>(fault);
        // A broken connection needs a new board check before the next transfer.
        if (!device->Connected() || fault != sim::BoardFault::Bad) {
            device->Disconnect();
            ConnectDevice();
        }
    }
}

TEST_F(DeviceSpinDatabaseTest, UploadAndCancelReachTheBoard)
{
    const std::string path = dir.file("upload.bin");
    qortest::WriteFile(path, stored);
    EXPECT_EQ(device->UploadDatabase(path), 0);
    EXPECT_EQ(board.Stored("SdbUpload"), stored);
    // A refused erase is a failed upload.
    board.InjectFault("SpiFlashEraseAll", sim::BoardFault::Bad);
    // An upload reports failure through its return value, whereas a download throws.
    EXPECT_NE(device->UploadDatabase(path), 0);
    device->CancelSensorDatabaseDonwload();
    EXPECT_TRUE(Eventually([&] { return BoardReceived("SdbDownloadCancel"); }));
}

TEST_F(DeviceSpinTest, TemperatureIsTheBoardsLastReading)
{
    config.timeouts.idleBeforeQuery = 0ms;
    // The configuration is handed over at construction, so the changed idle time needs a new
    // device in place of the one from the set-up.
    device = MakeDevice();
    board.SetAnswer("GetTemperature", "41.5");
    ConnectDevice();
    EXPECT_TRUE(Eventually([&] { return device->GetTemperature() == "41.5"; }));
}

} // namespace
} // namespace spintest
