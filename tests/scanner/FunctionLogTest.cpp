/*
 * Checks when a scanner opens its function log and what the file is called. The control file must
 * be in place before the connect: without it no log opens, with it logging starts and a filename
 * line may name the file. After that, write commands switch the log and rename it. The logger is
 * one shared instance and default names land in the current directory, so each test works in a
 * folder of its own.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "ScannerFixture.h"
#include "settings/ScopedWorkingDirectory.h"

namespace qortest {
namespace {

namespace fs = boost::filesystem;

// Connects with the working directory in a folder of the test's own, where default log names land.
class FunctionLogTest : public ScannerTest {
protected:
    void WriteControlFile(const std::string& text) { WriteFile(DeviceInterface::DebugControlFile().string(), text); }

    // The files in the working folder whose names start with the prefix.
    std::vector<std::string> LogsStartingWith(const std::string& prefix)
    {
        std::vector<std::string> names;
        // Looks at direct entries only, not into subfolders, and in no set order, so callers check
        // the size before they use an element.
        for (const auto& entry : fs::directory_iterator(work.path())) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 can match only at the start, which makes this a starts-with
            // test.
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    TempDir work;
    // Has to stay below the folder member: members are built in this order, so the path exists by
    // now, and destroyed in reverse, so this one goes before the folder does.
    ScopedWorkingDirectory inWork{work.path()};
};

TEST_F(FunctionLogTest, ControlFileLocation)
{
    EXPECT_EQ(DeviceInterface::DebugControlFile(), controlDir.path() / "Mirelta3DDllDebug.txt");
    // An empty directory falls back to the folder of the running executable.
    DeviceInterface::SetDebugControlDirectory({});
    char exe[1024] = {};
    // readlink writes no terminating zero. The zeroed array and the size less one keep the text
    // terminated.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(DeviceInterface::DebugControlFile(), fs::path(exe).parent_path() / "Mirelta3DDllDebug.txt");
}

TEST_F(FunctionLogTest, WithoutControlFileNoLogIsOpened)
{
    void* handle = ConnectOffline();
    EXPECT_FALSE(SystemLogger::getInstance().isActive());
    EXPECT_EQ(Read(handle, "GetFunctionLoggingEnabled"), "0");
    EXPECT_TRUE(LogsStartingWith("Mirelta3DDll").empty());
}

TEST_F(FunctionLogTest, EmptyControlFileOpensTheDefaultLog)
{
    WriteControlFile("");
    void* handle = ConnectOffline();
    EXPECT_TRUE(SystemLogger::getInstance().isActive());
    EXPECT_EQ(Read(handle, "GetFunctionLoggingEnabled"), "1");
    const auto logs = LogsStartingWith("Mirelta3DDllOutputFile_");
    ASSERT_EQ(logs.size(), 1u);
    // The name carries the current minute, so only its length can be compared. The date in the
    // sample is arbitrary, as zero-padded fields make all such names equally long.
    EXPECT_EQ(logs[0].size(), std::string("Mirelta3DDllOutputFile_2026-03-07_09-05.log").size());
    EXPECT_EQ(Read(handle, "GetFunctionLogFilename"), logs[0]);
    // The disconnect closes the log, so it must come before the file is read for its closing line.
    EXPECT_EQ(scanner->Disconnect(handle), 0);
    EXPECT_FALSE(SystemLogger::getInstance().isActive());
    const std::string text = ReadFile(work.file(logs[0]));
    EXPECT_NE(text.find("offline mode started"), std::string::npos);
    EXPECT_NE(text.find("Program terminated"), std::string::npos);
}

TEST_F(FunctionLogTest, FilenameLinesOfTheControlFile)
{
    // The last filename line wins and other keys are passed over. A line without '=' serves as the
    // name itself, so the log is called "filename".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"other=1\nfilename=first.log\nfilename=second.log\n", "second.log"},
        {"filename\n", "filename"},
    };
    for (const auto& entry : cases) {
        WriteControlFile(entry.first);
        void* handle = ConnectOffline();
        EXPECT_EQ(Read(handle, "GetFunctionLogFilename"), entry.second);
        EXPECT_TRUE(fs::exists(work.file(entry.second))) << entry.second;
    }
    WriteControlFile("filename=\n");
    void* handle = ConnectOffline();
    // An empty value counts as no name and gives the default one.
    EXPECT_EQ(Read(handle, "GetFunctionLogFilename").rfind("Mirelta3DDllOutputFile_", 0), 0u);
}

TEST_F(FunctionLogTest, CommandsSwitchTheLogAndNameIt)
{
    void* handle = ConnectOffline();
    EXPECT_EQ(Write(handle, "SetFunctionLogFilename=" + work.file("named.log")), 0);
    EXPECT_FALSE(SystemLogger::getInstance().isActive()); // off: only stored
    EXPECT_EQ(Write(handle, "SetFunctionLoggingEnabled=1"), 0);
    EXPECT_TRUE(fs::exists(work.file("named.log")));
    EXPECT_EQ(Write(handle, "SetFunctionLoggingEnabled=0"), 0);
    EXPECT_FALSE(SystemLogger::getInstance().isActive());
    EXPECT_EQ(Read(handle, "GetFunctionLoggingEnabled"), "0");
    EXPECT_EQ(Write(handle, "SetFunctionLoggingEnabled=-1"), -12);

    // No name: the sensor's order and serial numbers name the file.
    EXPECT_EQ(Write(handle, "SetFunctionLogFilename="), 0);
    // Logging was switched off above, so this opens a new file under the name that now applies.
    EXPECT_EQ(Write(handle, "SetFunctionLoggingEnabled=1"), 0);
    const auto logs = LogsStartingWith("Mirelta3DDllOutputFile_QXRT408_12345_");
    EXPECT_EQ(logs.size(), 1u);
}

// The board's order and serial numbers name the default log only while they cannot lead the name
// out of the working folder; otherwise the log takes the plain default name there.
TEST_F(FunctionLogTest, BoardTextsThatWouldLeaveTheFolderDoNotNameTheLog)
{
    const fs::path inner = work.path() / "inner";
    // This folder gives the first text below a real way out. Appended to the prefix it makes
    // "Mirelta3DDllOutputFile_x/../../escaped", which enters the folder, climbs to inner and then
    // to the work folder. Without the folder the path could not be opened on Linux, and the check
    // for escaped files would prove nothing.
    fs::create_directories(inner / "Mirelta3DDllOutputFile_x");
    const ScopedWorkingDirectory inInner{inner};
    void* handle = ConnectOffline();
    const auto settings = scanner->Device()->GetSettings();
    for (const char* order : {"x/../../escaped", "x/..", "two\nlines"}) {
        SCOPED_TRACE(order);
        // Set while the log is off, since the name is made up when logging is switched on.
        settings->SetUserSetting("general", "ordernumber", order, true);
        EXPECT_EQ(Write(handle, "SetFunctionLoggingEnabled=1"), 0);
        EXPECT_TRUE(SystemLogger::getInstance().isActive());
        EXPECT_EQ(Write(handle, "SetFunctionLoggingEnabled=0"), 0);
    }
    // Searches the work folder, the parent of inner, where such a file would land.
    EXPECT_TRUE(LogsStartingWith("escaped").empty());
    // Every log is one of the plain default name (a minute may have passed between them).
    const std::string plain = "Mirelta3DDllOutputFile_2026-03-07_09-05.log";
    int logs = 0;
    // Recursive, so that a log put inside the prepared folder is found too and fails the parent
    // check.
    for (const auto& entry : fs::recursive_directory_iterator(inner)) {
        const std::string name = entry.path().filename().string();
        if (!fs::is_regular_file(entry.path()))
            continue;
        ++logs;
        EXPECT_EQ(entry.path().parent_path(), inner) << name;
        // The 2 is the first digit of the year; an order number in the name would stand in its
        // place.
        EXPECT_EQ(name.rfind("Mirelta3DDllOutputFile_2", 0), 0u) << name;
        EXPECT_EQ(name.size(), plain.size()) << name;
    }
    // Three logs opened within one minute share a name, so the count may be as low as 1. Zero
    // would mean that the loop checked nothing.
    EXPECT_GE(logs, 1);
}

} // namespace
} // namespace qortest
