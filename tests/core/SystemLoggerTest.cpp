/*
 * Takes the process-wide logger through opening, writing, filtering by level and closing, and
 * compares the text in the file and on stdout. The logger outlives a single test, so the fixture
 * puts it back into a known state afterwards. Tests that expect output capture stdout around the
 * writes and call finishLogger before they read the file, since closing can add a last line of its
 * own.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/system_logger.h"
#include "support/TempDir.h"

namespace {

class SystemLoggerTest : public ::testing::Test {
protected:
    // Runs before `dir` is destroyed, so the log file is closed while its folder still exists.
    void TearDown() override
    {
        // Leave the process-wide logger closed and at its default level for the next test.
        logger().finishLogger();
        logger().setLogLevel(LOG_DEBUG);
    }
    static SystemLogger& logger() { return SystemLogger::getInstance(); }
    qortest::TempDir dir;
};

// Matches a time such as 09:41:07.123. The seconds pattern also lets 60 through, which a leap
// second can produce.
const std::string TIME = "[0-9]{2}:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}";

} // namespace

// The echo to stdout depends on an open file as well: with none open, neither a message nor
// finishLogger prints anything.
TEST_F(SystemLoggerTest, NothingIsWrittenAnywhereWhileNoFileIsOpen)
{
    testing::internal::CaptureStdout();
    logger().writeLogFormat(LOG_ERROR, "lost %d", 1);
    logger().finishLogger();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(logger().isActive());
}

TEST_F(SystemLoggerTest, LinesGoToTheFileWithCarriageReturnAndToStdoutWithLineFeed)
{
    const std::string path = dir.file("log.txt");
    ASSERT_TRUE(logger().initLogger(path));
    ASSERT_TRUE(logger().isActive());
    testing::internal::CaptureStdout();
    logger().writeLogFormat(LOG_INFO, "value %d of %s", 42, "test");
    // The capture ends before finishLogger, so `echoed` holds the message alone, while the file
    // also gets the closing line. regex_match must cover the whole text, so an extra line in
    // either place fails the test.
    const std::string echoed = testing::internal::GetCapturedStdout();
    logger().finishLogger();

    const std::string written = qortest::ReadFile(path);
    EXPECT_TRUE(std::regex_match(written, std::regex(TIME + " \\[LOG_INFO\\]: value 42 of test\r" + TIME +
                                                     " \\[LOG_INFO\\]: Program terminated\r")))
        << written;
    EXPECT_TRUE(std::regex_match(echoed, std::regex(TIME + " \\[LOG_INFO\\]: value 42 of test\r\n"))) << echoed;
    EXPECT_FALSE(logger().isActive());
}

TEST_F(SystemLoggerTest, LongMessagesAreCutAt2047Characters)
{
    const std::string path = dir.file("log.txt");
    logger().initLogger(path);
    testing::internal::CaptureStdout();
    // Of the 3000 characters 2047 remain, followed by the usual carriage return. The time and
    // level in front do not count towards the cut.
    logger().writeLogFormat(LOG_WARN, "%s", std::string(3000, 'x').c_str());
    testing::internal::GetCapturedStdout();
    logger().setLogLevel(LOG_ERROR); // keep "Program terminated" out of the file
    logger().finishLogger();
    const std::string written = qortest::ReadFile(path);
    // find gives the position of the bracket, and 3 more skips "]: " to the first character of the
    // message.
    const auto start = written.find("]: ") + 3;
    EXPECT_EQ(written.substr(start), std::string(2047, 'x') + "\r");
}

TEST_F(SystemLoggerTest, LevelAboveTheMaximumIsDropped)
{
    const std::string path = dir.file("log.txt");
    logger().initLogger(path);
    // The level that is set still passes; the more detailed ones are dropped. The closing line has
    // level LOG_INFO, so it stays out of the file too. The searches below use lower case and so
    // cannot match a label such as LOG_INFO.
    logger().setLogLevel(LOG_WARN);
    testing::internal::CaptureStdout();
    logger().writeLogFormat(LOG_DEBUG, "debug");
    logger().writeLogFormat(LOG_INFO, "info");
    logger().writeLogFormat(LOG_WARN, "warn");
    testing::internal::GetCapturedStdout();
    logger().finishLogger();
    const std::string written = qortest::ReadFile(path);
    EXPECT_EQ(written.find("debug"), std::string::npos);
    EXPECT_EQ(written.find("info"), std::string::npos);
    EXPECT_NE(written.find("[LOG_WARN]: warn\r"), std::string::npos);
}

TEST_F(SystemLoggerTest, FailedOpenStaysSilentAndSecondOpenSwitchesFiles)
{
    // initLogger returns true even though the folder is missing, so its result does not tell
    // whether a file is open. isActive does.
    EXPECT_TRUE(logger().initLogger(dir.file("missing-folder/log.txt")));
    EXPECT_FALSE(logger().isActive());

    const std::string first = dir.file("first.txt");
    const std::string second = dir.file("second.txt");
    testing::internal::CaptureStdout();
    logger().initLogger(first);
    logger().writeLogFormat(LOG_INFO, "one");
    // Opened without finishLogger in between: the second call itself has to let go of the first
    // file, so that "two" lands in the second one alone.
    logger().initLogger(second);
    logger().writeLogFormat(LOG_INFO, "two");
    testing::internal::GetCapturedStdout();
    logger().setLogLevel(LOG_ERROR);
    logger().finishLogger();
    EXPECT_NE(qortest::ReadFile(first).find("one"), std::string::npos);
    EXPECT_EQ(qortest::ReadFile(first).find("two"), std::string::npos);
    EXPECT_EQ(qortest::ReadFile(second).find("one"), std::string::npos);
    EXPECT_NE(qortest::ReadFile(second).find("two"), std::string::npos);
}

TEST_F(SystemLoggerTest, TimeTextsHaveTheirFormats)
{
    EXPECT_TRUE(std::regex_match(SystemLogger::currentDateMsg(), std::regex(TIME)));
    EXPECT_TRUE(std::regex_match(SystemLogger::currentDateStr("%Y-%m-%d"), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
}
