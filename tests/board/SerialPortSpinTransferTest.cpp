/*
 * Exercises file and settings transfers between a SerialPortSpin link and a simulated board. Each
 * test starts connected, with a callback that collects progress values; it places content on disk
 * or on the board, sends a command, and compares the stored bytes, the received command lines and
 * the percentages. Injected faults show which failures return a bad status, which throw, and
 * whether the link survives. A transfer that breaks off can leave unread bytes behind, so the link
 * is stopped and the tests call Connected before going on.
 */
#include <future>

#include <boost/filesystem/operations.hpp>

#include "board/BoardLinkFixture.h"

using namespace boardtest;
using sim::BoardFault;
using sim::FakeNetworkBoard;

namespace {

// Bytes that are not all alike, so that a shifted or truncated copy is noticed.
std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The term i * 7 alone repeats every 256 bytes; i / 251 shifts the later blocks. Byte 0 is
        // 0, while byte 256 is (1792 + 1) & 0xFF = 1.
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// Connects before each test and records every reported percentage. The list grows across commands,
// so a test that checks a later transfer has to clear it first.
class BoardTransferTest : public BoardLinkTest {
protected:
    std::vector<unsigned short> progress;
    void SetUp() override
    {
        Connected().SetProgressCallback([this](unsigned short percent) { progress.push_back(percent); });
    }
};

} // namespace

TEST_F(BoardTransferTest, UploadsSendSizeLineAndChunksWithProgress)
{
    const struct {
        Command command;
        const char* name;
    } uploads[] = {
        {Command::SdbUpload, "SdbUpload"},
        {Command::FPGAConfigurationSpiUpdate, "FPGAConfigurationSpiUpdate"},
        {Command::WriteFactorySettings, "WriteFactorySettings"},
        {Command::WriteSystemSettings, "WriteSystemSettings"},
        {Command::WriteUserSettings, "WriteUserSettings"},
    };
    const std::string path = dir.file("upload.bin");
    const std::string content = Pattern(5000);
    qortest::WriteFile(path, content);
    for (const auto& row : uploads) {
        progress.clear();
        // Remembers how many lines the board already has, so that the check below sees only those
        // of this command.
        const std::size_t before = board.Received().size();
        EXPECT_EQ(link->SendSpecial(row.command, path).status, Status::Ok) << row.name;
        EXPECT_EQ(ReceivedFrom(before), std::vector<std::string>{std::string(row.name) + "=5000"});
        EXPECT_EQ(board.Stored(row.name), content) << row.name;
        // The values fit chunks of 2048 bytes, rounded down: 2048 of 5000 is 40, 4096 is 81, and
        // the short last chunk gives 100.
        EXPECT_EQ(progress, (std::vector<unsigned short>{40, 81, 100}));
    }
    // An empty file is still announced, with size 0, and reports a single 100 although there is no
    // chunk to count.
    qortest::WriteFile(path, "");
    progress.clear();
    EXPECT_EQ(link->SendSpecial(Command::WriteUserSettings, path).status, Status::Ok);
    EXPECT_EQ(board.Received().back(), "WriteUserSettings=0");
    EXPECT_EQ(progress, std::vector<unsigned short>{100});
}

TEST_F(BoardTransferTest, UploadOfAMissingFileSendsNothing)
{
    const std::string path = dir.file("missing.bin");
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::SdbUpload, path); }), "File not found: " + path);
    // A directory is treated like a missing file. Both are refused before anything is sent, which
    // is why the link keeps running.
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::WriteUserSettings, dir.path().string()); }),
              "File not found: " + dir.path().string());
    EXPECT_TRUE(board.Received().empty());
    EXPECT_TRUE(link->Running());
}

TEST_F(BoardTransferTest, UploadThatTheBoardCutsShortIsBad)
{
    const std::string path = dir.file("upload.bin");
    // At 2048 bytes a chunk this file takes 49 chunks, which leaves plenty unsent when the board
    // closes the connection.
    qortest::WriteFile(path, Pattern(100000));
    board.InjectFault("SdbUpload", BoardFault::CloseMidTransfer);
    EXPECT_EQ(link->SendSpecial(Command::SdbUpload, path).status, Status::Bad);
    EXPECT_FALSE(link->Running());
}

TEST_F(BoardTransferTest, DownloadsWriteTheFileWithProgress)
{
    const std::string content = Pattern(150000);
    board.SetStored("Sdb", content);
    board.SetStored("SystemSettings", "<system/>");
    const std::string path = dir.file("SDB.bin");
    EXPECT_EQ(link->SendSpecial(Command::SdbDownload, path).status, Status::Ok);
    EXPECT_EQ(qortest::ReadFile(path), content);
    // Downloads advance in blocks of 65536 bytes: 65536 of 150000 is 43, 131072 is 87, then 100.
    EXPECT_EQ(progress, (std::vector<unsigned short>{43, 87, 100}));
    EXPECT_EQ(link->SendSpecial(Command::ReadSystemSettings, path).status, Status::Ok);
    // The same path is reused on purpose: nine bytes must replace the 150000 from before, with no
    // old tail left.
    EXPECT_EQ(qortest::ReadFile(path), "<system/>");
    EXPECT_EQ(link->SendSpecial(Command::SdbDownloadCancel, "").status, Status::Ok); // still in step
}

// The cancel comes from another thread while the download holds the link; the download stops at
// its next chunk, keeps no file and answers as failed, and the link goes on serving commands.
TEST_F(BoardTransferTest, CancelEndsARunningDatabaseDownload)
{
    // Exactly four blocks, so the first one reports 25 percent and the callback can recognise it.
    board.SetStored("Sdb", Pattern(4 * 65536));
    board.SetLateReplyDelay(20ms);
    board.InjectFault("SdbDownload", BoardFault::SlowTransfer);
    std::promise<void> firstChunk;
    std::promise<void> cancelReturned;
    auto cancelled = cancelReturned.get_future();
    link->SetProgressCallback([&](unsigned short percent) {
        if (percent == 25) {
            firstChunk.set_value();
            // Holds the download inside its callback until the cancel has returned, which proves
            // that the cancel does not need the download to finish.
            cancelled.wait_for(5s); // a cancel that waits for this download fails the test, never hangs it
        }
    });
    const std::string path = dir.file("SDB.bin");
    // The async launch policy forces a separate thread; a deferred call would not start until
    // get() and the wait below would never end.
    auto download = std::async(std::launch::async, [&] { return link->SendSpecial(Command::SdbDownload, path); });
    firstChunk.get_future().wait();
    // Taken after the first block, so the download's own command line is already counted and left
    // out of the later comparison.
    const std::size_t before = board.Received().size();
    EXPECT_EQ(link->SendSpecial(Command::SdbDownloadCancel, "").status, Status::Ok);
    cancelReturned.set_value();
    EXPECT_EQ(download.get().status, Status::Bad);
    EXPECT_FALSE(boost::filesystem::exists(path));
    EXPECT_TRUE(link->Running());
    EXPECT_EQ(link->SendSpecial(Command::GetFirmwareVersion, "").answer, "1.4.2");
    EXPECT_EQ(ReceivedFrom(before), (std::vector<std::string>{"SdbDownloadCancel", "GetFirmwareVersion"}));

    // The callback must go before the next download: it would reach 25 percent again, and setting
    // the same promise twice throws.
    link->SetProgressCallback({});
    EXPECT_EQ(link->SendSpecial(Command::SdbDownload, path).status, Status::Ok) << "no cancel left behind";
    EXPECT_EQ(qortest::ReadFile(path), Pattern(4 * 65536));
}

TEST_F(BoardTransferTest, DownloadFaults)
{
    board.SetStored("Sdb", Pattern(150000));
    const std::string path = dir.file("SDB.bin");

    board.InjectFault("SdbDownload", BoardFault::CloseMidTransfer);
    // A connection lost in mid-transfer is a bad status, not an exception, and unlike a cancelled
    // download it leaves the partial file in place.
    EXPECT_EQ(link->SendSpecial(Command::SdbDownload, path).status, Status::Bad);
    EXPECT_FALSE(link->Running());
    EXPECT_LT(qortest::ReadFile(path).size(), 150000u); // keeps what arrived

    Connected();
    // The announced size is 2^40 bytes against a limit of 2^32. It is rejected from the
    // announcement alone, and the link is stopped.
    board.InjectFault("SdbDownload", BoardFault::OversizedSize);
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::SdbDownload, path); }),
              "The board announced 1099511627776 bytes, more than the 4294967296 allowed");
    EXPECT_FALSE(link->Running());

    Connected();
    board.InjectFault("SdbDownload", BoardFault::Garbage);
    // A size that is not a number surfaces as std::invalid_argument, so callers have to expect
    // more than the link's own exception type.
    EXPECT_THROW(link->SendSpecial(Command::SdbDownload, path), std::invalid_argument);
    EXPECT_FALSE(link->Running());

    Connected();
    const std::string unwritable = dir.file("no/such/folder/SDB.bin");
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::SdbDownload, unwritable); }),
              "Failed to write to " + unwritable);
    EXPECT_FALSE(link->Running()); // the announced data was left unread
    Connected();
    EXPECT_EQ(link->SendSpecial(Command::GetFirmwareVersion, "").answer, "1.4.2");
}

TEST_F(BoardTransferTest, SettingsContainersKeepTheirTexts)
{
    board.SetSettingsText(FakeNetworkBoard::kUserSettingsId, "<device><user/></device>");
    board.SetSettingsText(FakeNetworkBoard::kFactorySettingsId, "<device><factory/></device>");
    const std::string path = dir.file("user.xml");
    EXPECT_EQ(link->SendSpecial(Command::ReadUserSettings, path).status, Status::Ok);
    EXPECT_EQ(link->GetSensorSettingsBuffer(), "<device><user/></device>");
    EXPECT_EQ(qortest::ReadFile(path), "<device><user/></device>"); // the text alone
    // With an empty path the text goes to the buffer only. User and factory texts have separate
    // buffers, so this read must leave the user text alone.
    EXPECT_EQ(link->SendSpecial(Command::ReadFactorySettings, "").status, Status::Ok);
    EXPECT_EQ(link->GetFactorySettingsBuffer(), "<device><factory/></device>");
    EXPECT_EQ(link->GetSensorSettingsBuffer(), "<device><user/></device>");

    board.InjectFault("ReadFactorySettings", BoardFault::WrongContainerId);
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::ReadFactorySettings, ""); }), "Faulty settings.");
    // A rejected container must not overwrite the text from the last good read.
    EXPECT_EQ(link->GetFactorySettingsBuffer(), "<device><factory/></device>");
    EXPECT_FALSE(link->Running()); // its status line is not left for the next command

    for (const BoardFault fault : {BoardFault::OversizedSize, BoardFault::CloseMidTransfer}) {
        Connected();
        board.InjectFault("ReadUserSettings", fault);
        // Here a closed connection throws, whereas a file download answers the same fault with a
        // bad status.
        EXPECT_THROW(link->SendSpecial(Command::ReadUserSettings, ""), qor::ExceptionImpl);
        EXPECT_EQ(link->GetSensorSettingsBuffer(), "<device><user/></device>");
    }
}

TEST_F(BoardTransferTest, FlashVerification)
{
    const std::string image = Pattern(70000);
    const std::string path = dir.file("fpga.bit");
    qortest::WriteFile(path, image);
    EXPECT_EQ(link->SendSpecial(Command::FPGAConfigurationSpiUpdate, path).status, Status::Ok);
    // The simulated board keeps uploads and readable flash under different names, so the uploaded
    // image is copied across before it can be verified.
    board.SetStored("FPGA", board.Stored("FPGAConfigurationSpiUpdate"));
    progress.clear();
    EXPECT_EQ(link->SendSpecial(Command::FPGAConfigurationSpiVerify, path).status, Status::Ok);
    EXPECT_EQ(progress, (std::vector<unsigned short>{93, 100}));

    std::string changed = image;
    // Flips one bit in the very last byte. It lies in the second block, 65536 to 69999, so a
    // comparison that stopped after the first block would miss it.
    changed[69999] ^= 1;
    board.SetStored("FPGA", changed);
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::FPGAConfigurationSpiVerify, path); }), "\nFiles are not equal");
    Connected();
    // Dropping the first byte leaves 69999 bytes, and the size difference is reported instead of a
    // content difference.
    board.SetStored("FPGA", image.substr(1));
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::FPGAConfigurationSpiVerify, path); }),
              "Files sizes are not equal");
    Connected();
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::FPGAConfigurationSpiVerify, dir.file("none")); }),
              "File not found: " + dir.file("none"));
}

TEST_F(BoardTransferTest, DatabaseUploadErasesOnlyWithAFileAndStopsWhenTheEraseIsRefused)
{
    const std::string path = dir.file("SDB.bin");
    const std::string content = Pattern(3000);
    qortest::WriteFile(path, content);
    EXPECT_TRUE(link->UploadDatabaseToSensor(path));
    // The erase has to come before the upload, and the exact list also shows that connecting adds
    // no command lines of its own.
    EXPECT_EQ(board.Received(), (std::vector<std::string>{"SpiFlashEraseAll", "SdbUpload=3000"}));
    EXPECT_EQ(board.Stored("SdbUpload"), content);
    EXPECT_EQ(progress, (std::vector<unsigned short>{68, 100}));

    const std::string missing = dir.file("missing.bin");
    std::size_t before = board.Received().size();
    EXPECT_EQ(ErrorOf([&] { link->UploadDatabaseToSensor(missing); }), "File not found: " + missing);
    // The file is checked before the erase; otherwise a wrong path would cost the board its
    // database with nothing to replace it.
    EXPECT_TRUE(ReceivedFrom(before).empty()); // the flash was not erased

    for (const BoardFault fault : {BoardFault::Bad, BoardFault::HighTemperature, BoardFault::NoReply}) {
        Connected();
        before = board.Received().size();
        board.InjectFault("SpiFlashEraseAll", fault);
        // A refused or unanswered erase returns false rather than throwing, and the upload is not
        // attempted, as the single received line shows.
        EXPECT_FALSE(link->UploadDatabaseToSensor(path));
        EXPECT_EQ(ReceivedFrom(before), std::vector<std::string>{"SpiFlashEraseAll"});
    }

    // In this loop the erase succeeds and only the upload fails, so false can also mean that the
    // flash is already erased.
    for (const BoardFault fault : {BoardFault::Bad, BoardFault::NoReply, BoardFault::CloseMidTransfer}) {
        Connected();
        board.InjectFault("SdbUpload", fault);
        EXPECT_FALSE(link->UploadDatabaseToSensor(path));
    }
}
