// Saves put a whole file in place or leave the name as it was; bounded reads of regular files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include "core/RegularFile.h"
#include "core/SafeFileSave.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using qor::SaveResult;
using qortest::ReadFile;
using qortest::WriteFile;

// Every name below the folder, so that a left-over temporary file shows.
std::set<std::string> Entries(const qortest::TempDir& dir)
{
    // A sorted set makes the result independent of the order in which the file system lists the
    // folder.
    std::set<std::string> names;
    // The walk is recursive, so a file left inside a subfolder shows up too, as "folder/name".
    // Names are relative because the folder's own path differs from run to run.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path().string()))
        names.insert(entry.path().lexically_relative(dir.path().string()).string());
    return names;
}

// The writer lambda never looks at the stream's state. A failed write therefore has to be noticed
// by SaveStream itself and come back as its result.
SaveResult SaveText(const std::string& path, const std::string& text)
{
    return qor::SaveStream(path, std::ios::binary, [&](std::ofstream& out) { out << text; });
}

class SafeFileSave : public testing::Test {
protected:
    SafeFileSave()
    {
        // The tests begin with an existing file of mode 0640. That grants nothing to others, so a
        // save that gave the new file common default permissions such as 0644 would be noticed.
        WriteFile(target, "old content");
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }

    // Must stay above `target`: members are initialised in declaration order, and `target` is
    // built from `dir`.
    qortest::TempDir dir;
    const std::string target = dir.file("target.txt");
};

TEST_F(SafeFileSave, ReplacesTheFileWholeKeepingItsPermissionsAndLinks)
{
    ASSERT_EQ(SaveText(target, "new content"), SaveResult::Saved);
    EXPECT_EQ(ReadFile(target), "new content");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Saving under the link's name has to replace the file behind it. A plain rename onto
    // "link.txt" would turn the link into a regular file and leave "new content" in the target.
    fs::create_symlink(target, dir.file("link.txt"));
    ASSERT_EQ(SaveText(dir.file("link.txt"), "through the link"), SaveResult::Saved);
    EXPECT_TRUE(fs::is_symlink(dir.file("link.txt")));
    EXPECT_EQ(ReadFile(target), "through the link");

    // The temporary file keeps the extension, for writers that choose an encoding by it.
    std::string seen;
    // "image.png" does not exist yet, so this save also covers creating a new file. The callback
    // gets the name to write to, and its return value says whether the writing succeeded.
    ASSERT_EQ(qor::SaveThroughTemporary(dir.file("image.png"),
                                        [&](const std::string& temporary) {
                                            seen = temporary;
                                            WriteFile(temporary, "x");
                                            return true;
                                        }),
              SaveResult::Saved);
    EXPECT_EQ(fs::path(seen).extension(), ".png");
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"image.png", "link.txt", "target.txt"}));
}

// The write fails in three ways: the callback returns false, the writer throws, and the file
// system refuses the bytes. They run one after another on the same target, and the checks at the
// end cover them together.
TEST_F(SafeFileSave, AFailedWriteLeavesTheOldFileAndNoOther)
{
    EXPECT_EQ(qor::SaveThroughTemporary(target,
                                        [](const std::string& temporary) {
                                            WriteFile(temporary, "half");
                                            return false;
                                        }),
              SaveResult::WriteFailed);
    // The exception reaches the caller unchanged instead of becoming a SaveResult, and the text
    // already streamed must not reach the target.
    EXPECT_THROW(qor::SaveStream(target, std::ios::binary,
                                 [](std::ofstream& out) {
                                     out << "half";
                                     throw std::runtime_error("writer failed");
                                 }),
                 std::runtime_error);
    {
        // The text has 21 characters against a limit of 4. Short output can sit in the stream's
        // buffer until it is flushed or closed, so the error may appear only then. The block ends
        // the limit before the checks below.
        const qortest::FileSizeLimit limit(4);
        EXPECT_EQ(SaveText(target, "longer than the limit"), SaveResult::WriteFailed);
    }
    EXPECT_EQ(ReadFile(target), "old content");
    EXPECT_EQ(Entries(dir), std::set<std::string>{"target.txt"});
}

TEST_F(SafeFileSave, NamesThatCannotHoldAFileAreRefusedBeforeWriting)
{
    fs::create_directory(dir.file("folder"));
    // Without the fifo its path would be an ordinary free name and the save would succeed, so the
    // test stops here if it cannot be made.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::set<std::string> before = Entries(dir);
    // In order: an empty name, a missing parent, a regular file used as a folder, a folder without
    // and with a trailing slash, a fifo and a device.
    for (const std::string& path :
         {std::string(), dir.file("missing/file.txt"), target + "/file.txt", dir.file("folder"),
          dir.file("folder") + "/", dir.file("fifo"), std::string("/dev/null")}) {
        // Shows that the refusal comes before the callback, so a caller does no writing for a name
        // that cannot take the result.
        bool written = false;
        EXPECT_EQ(qor::SaveThroughTemporary(path,
                                            [&](const std::string&) {
                                                written = true;
                                                return true;
                                            }),
                  SaveResult::CannotOpen)
            << path;
        EXPECT_FALSE(written) << path;
    }
    EXPECT_EQ(Entries(dir), before);
    EXPECT_EQ(ReadFile(target), "old content");
}

TEST(RegularFileRead, ReadsRegularFilesUpToTheirBound)
{
    qortest::TempDir dir;
    WriteFile(dir.file("four"), "1234");
    WriteFile(dir.file("empty"), "");
    fs::create_directory(dir.file("folder"));
    // Opening a fifo for reading normally blocks until a writer appears, so a reader that did not
    // check the file type first could hang here.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::size_t bound;
        std::optional<std::string> content;
    } cases[] = {
        {dir.file("four"), 4, "1234"},       // exactly the bound
        {dir.file("four"), 3, std::nullopt}, // one byte more
        {dir.file("empty"), 0, ""},
        {dir.file("missing"), 10, std::nullopt},
        {dir.file("folder"), 10, std::nullopt},
        {dir.file("fifo"), 10, std::nullopt},
        {"/dev/zero", 10, std::nullopt},
    };
    // Too long a file gives no value at all, not a cut one: "1234" with bound 3 is nullopt, not
    // "123". An empty file is a success with an empty string, distinct from nullopt.
    for (const auto& each : cases)
        EXPECT_EQ(qor::ReadRegularFile(each.path, each.bound), each.content) << each.path << " " << each.bound;
}

} // namespace
